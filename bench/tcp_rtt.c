/* One bare TCP round trip over loopback, the network's share of a remote
 * exchange: a 24-byte request out and a 20-byte answer back between two
 * processes, with TCP_NODELAY as vorn's socket layer and vorn-serve set it.
 *
 *   tcp_rtt COUNT
 *
 * Prints the seconds that COUNT round trips took. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A request is an 8-byte header plus 16 payload bytes (24), an answer a 4-byte header plus 16
   (20); only the sizes matter, as buf carries zeros. */
enum { REQUEST = 8 + 16, ANSWER = 4 + 16 };

static void die(const char *what) {
    perror(what);
    exit(1);
}

/* Disables Nagle's algorithm so each small write leaves at once; the setsockopt result is ignored. */
static void nodelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

/* Loops until exactly n bytes are in; end of stream or any error but EINTR exits the process. */
static void read_all(int fd, char *buf, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buf, n);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            die("read");
        }
        buf += got;
        n -= (size_t)got;
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tcp_rtt COUNT\n");
        return 2;
    }
    long count = atol(argv[1]);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    /* Port 0 lets the kernel pick a free port, which getsockname writes back into addr for the
       parent's connect. */
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr *)&addr, &len) != 0)
        die("listen");
    /* Forked after listen, so the parent's connect is queued in the backlog even before the child
       accepts. */
    pid_t child = fork();
    if (child < 0) die("fork");
    char buf[REQUEST] = {0};
    /* The child echoes forever and ends only through die or the parent's SIGKILL. */
    if (child == 0) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) die("accept");
        nodelay(fd);
        for (;;) {
            read_all(fd, buf, REQUEST);
            if (write(fd, buf, ANSWER) != ANSWER) die("write");
        }
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) die("connect");
    nodelay(fd);
    struct timespec t0, t1;
    /* Pass 0 is a 20-trip warm-up; pass 1 resets t0 and t1, so only the COUNT trips are timed. */
    for (int warm = 0; warm < 2; ++warm) {
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (long i = 0; i < (warm ? count : 20); ++i) {
            if (write(fd, buf, REQUEST) != REQUEST) die("write");
            read_all(fd, buf, ANSWER);
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
    }
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    printf("%.9f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}
