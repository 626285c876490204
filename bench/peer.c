/* The device end of the benchmark: a pseudo-terminal whose master side
 * answers bridge frames natively, so the host side is all that is measured.
 *
 *   peer [--limit N] [--delay-ms N] [--drop]
 *
 * Prints the slave path on the first line of stdout. Answers serial, num_inst,
 * the two size limits (N, default 65535), echo, custom and SPI transceive (the
 * last three return the request payload), and CAN: every can_read gets a new
 * frame (id 0x123, a 32-bit count in its first 4 bytes), as a bus that is
 * always busy, and the setters and can_write succeed; anything else gets
 * retcode -1.
 * --delay-ms holds echo/custom/transceive answers that long; --drop never
 * sends them. Serves until killed. */
#define _GNU_SOURCE /* posix_openpt, cfmakeraw */
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include "pty_common.h"

enum { META = 0, CAN = 1, SPI = 7 };
enum { FN_SERIAL = 0, FN_NUM_INST = 1, FN_ECHO = 2, FN_REQ_MAX = 3, FN_RESP_MAX = 4, FN_CUSTOM = 5 };
enum { SPI_TRANSCEIVE = 5 };
enum { CAN_STATE = 3, CAN_READ = 5 };

static uint8_t in[2 * (REQ_HEADER + MAX_PAYLOAD)];
static uint8_t out[RESP_HEADER + MAX_PAYLOAD];

int main(int argc, char **argv) {
    unsigned limit = MAX_PAYLOAD;
    long delay_ms = 0;
    int drop = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--limit") && i + 1 < argc) limit = (unsigned)atoi(argv[++i]);
        else if (!strcmp(argv[i], "--delay-ms") && i + 1 < argc) delay_ms = atol(argv[++i]);
        else if (!strcmp(argv[i], "--drop")) drop = 1;
        else {
            fprintf(stderr, "usage: peer [--limit N] [--delay-ms N] [--drop]\n");
            return 2;
        }
    }

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) die("posix_openpt");
    const char *path = ptsname(master);
    if (!path) die("ptsname");
    /* Kept open so that the master never sees a hang-up between clients, and
     * raw from the start so no byte is translated before a client opens. */
    int keeper = open(path, O_RDWR | O_NOCTTY);
    if (keeper < 0) die("open slave");
    make_raw(keeper);
    printf("%s\n", path);
    fflush(stdout);

    size_t have = 0;
    uint32_t can_count = 0;
    for (;;) {
        ssize_t n = read(master, in + have, sizeof in - have);
        if (n < 0) {
            if (errno == EINTR || errno == EIO) continue;
            die("read");
        }
        have += (size_t)n;
        size_t at = 0;
        while (have - at >= REQ_HEADER) {
            const uint8_t *req = in + at;
            const unsigned len = get16(req + 6);
            if (have - at < REQ_HEADER + len) break;
            const unsigned kind = get16(req), fn = get16(req + 4);
            const uint8_t *payload = req + REQ_HEADER;
            int status = 0, slow = 0;
            unsigned out_len = 0;
            if (kind == META && fn == FN_SERIAL) {
                out_len = 10;
                memcpy(out + RESP_HEADER, "BENCH-PEER", out_len);
            } else if (kind == META && fn == FN_NUM_INST) {
                out_len = 2;
                put16(out + RESP_HEADER, 1);
            } else if (kind == META && (fn == FN_REQ_MAX || fn == FN_RESP_MAX)) {
                out_len = 2;
                put16(out + RESP_HEADER, limit);
            } else if (kind == CAN && fn == CAN_READ) {
                uint8_t *f = out + RESP_HEADER;
                put16(f, can_count & 0xffff);
                f[2] = 0x23, f[3] = 0x01, f[4] = f[5] = 0;          /* id 0x123 */
                f[6] = f[7] = f[8] = f[9] = 0;                      /* ext fd brs rtr */
                f[10] = 8;
                put16(f + 11, can_count & 0xffff);
                put16(f + 13, can_count >> 16);
                memcpy(f + 15, "VORN", 4);
                out_len = 19;
                ++can_count;
            } else if (kind == CAN && fn == CAN_STATE) {
                out_len = 3;
                memset(out + RESP_HEADER, 0, 3);
            } else if (kind == CAN) {
                out_len = 0;
            } else if ((kind == META && (fn == FN_ECHO || fn == FN_CUSTOM)) ||
                       (kind == SPI && fn == SPI_TRANSCEIVE)) {
                out_len = len;
                memcpy(out + RESP_HEADER, payload, len);
                slow = 1;
            } else {
                status = -1;
            }
            at += REQ_HEADER + len;
            if (slow && drop) continue;
            if (slow && delay_ms > 0) {
                struct timespec ts = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
                nanosleep(&ts, NULL);
            }
            put16(out, (unsigned)status);
            put16(out + 2, out_len);
            write_all(master, out, RESP_HEADER + out_len);
        }
        memmove(in, in + at, have - at);
        have -= at;
    }
}
