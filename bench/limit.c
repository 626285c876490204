/* The limit of this machine for one bridge exchange over a pty: a C client
 * that sends each request frame with one write() and takes the response with
 * as few read() calls as the kernel allows.
 *
 *   limit PORT COUNT SIZE [spi] [lib]
 *
 * Runs COUNT exchanges of a SIZE-byte custom (or SPI transceive) payload
 * after a short warm-up and prints the seconds the COUNT exchanges took.
 * With `lib` it makes the system calls the library's serial transport makes
 * instead (input flush, writev, poll, one read of all that has arrived), which
 * splits the library's distance from the limit into kernel and host parts. */
#define _GNU_SOURCE /* posix_openpt, cfmakeraw */
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>

#include "pty_common.h"

static uint8_t req[REQ_HEADER + MAX_PAYLOAD];
static uint8_t resp[RESP_HEADER + MAX_PAYLOAD];

static void check_response(size_t resp_len) {
    if (get16(resp) != 0 || get16(resp + 2) != resp_len - RESP_HEADER) {
        fprintf(stderr, "limit: bad response\n");
        exit(1);
    }
}

static void exchange(int fd, size_t req_len, size_t resp_len) {
    write_all(fd, req, req_len);
    size_t got = 0;
    while (got < resp_len) {
        ssize_t n = read(fd, resp + got, resp_len - got);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            die("read");
        }
        got += (size_t)n;
    }
    check_response(resp_len);
}

/* Sleeps in poll(), then takes whatever has arrived, until n bytes are in. */
static void read_polled(int fd, uint8_t *out, size_t room, size_t n) {
    size_t have = 0;
    int ready = 0;
    while (have < n) {
        if (!ready) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) die("poll");
        }
        ssize_t got = read(fd, out + have, room - have);
        ready = got > 0;
        if (got > 0) have += (size_t)got;
    }
}

/* The library's sequence on a non-blocking descriptor. */
static void exchange_like_lib(int fd, size_t req_len, size_t resp_len) {
    tcflush(fd, TCIFLUSH);
    struct iovec parts[2] = {{req, REQ_HEADER}, {req + REQ_HEADER, req_len - REQ_HEADER}};
    if (writev(fd, parts, req_len > REQ_HEADER ? 2 : 1) != (ssize_t)req_len) die("writev");
    read_polled(fd, resp, sizeof resp, resp_len);
    check_response(resp_len);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: limit PORT COUNT SIZE [spi] [lib]\n");
        return 2;
    }
    const long count = atol(argv[2]);
    const unsigned size = (unsigned)atoi(argv[3]);
    int spi = 0, lib = 0;
    for (int i = 4; i < argc; ++i) {
        spi |= !strcmp(argv[i], "spi");
        lib |= !strcmp(argv[i], "lib");
    }
    if (size > MAX_PAYLOAD) return 2;

    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) die("open");
    make_raw(fd);
    tcflush(fd, TCIOFLUSH);
    void (*run)(int, size_t, size_t) = exchange;
    if (lib) {
        struct termios t;
        tcgetattr(fd, &t);
        t.c_cc[VMIN] = 0;
        tcsetattr(fd, TCSANOW, &t);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        run = exchange_like_lib;
    }

    put16(req, spi ? 7 : 0);
    put16(req + 2, 0);
    put16(req + 4, 5); /* custom, or SPI transceive */
    put16(req + 6, size);
    for (unsigned i = 0; i < size; ++i) req[REQ_HEADER + i] = (uint8_t)(i * 7);

    for (int i = 0; i < 20; ++i) run(fd, REQ_HEADER + size, RESP_HEADER + size);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < count; ++i) run(fd, REQ_HEADER + size, RESP_HEADER + size);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%.9f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9);
    close(fd);
    return 0;
}
