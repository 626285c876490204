/* Shared by the benchmark's pty peer and its C clients: frame layout and raw
 * line settings, so that both ends agree with the library's own framing. */
#ifndef BENCH_PTY_COMMON_H
#define BENCH_PTY_COMMON_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

enum { REQ_HEADER = 8, RESP_HEADER = 4, MAX_PAYLOAD = 65535 };

static inline void put16(uint8_t *p, unsigned v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline unsigned get16(const uint8_t *p) { return (unsigned)(p[0] | (p[1] << 8)); }

static inline void die(const char *what) {
    perror(what);
    exit(2);
}

/* Raw 8N1 with blocking reads that return as soon as one byte is in. */
static inline void make_raw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) die("tcgetattr");
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) die("tcsetattr");
}

static inline void write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            die("write");
        }
        p += w;
        n -= (size_t)w;
    }
}

#endif
