/* The raw libusb client of the USB comparison: the same 16-byte echo exchange
 * as the library's (one bulk OUT of the frame, one bulk IN of resp_max + 4
 * bytes, 3000 ms time-outs) with nothing else around it.
 *
 *   usb_limit VID PID COUNT RESP_MAX
 *
 * Opens the first device with that vendor and product id, claims interface 0
 * (endpoints 0x01 and 0x81), warms up, runs COUNT exchanges and prints the
 * seconds they took. Runs under libumockdev-preload beside the simulator. */
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

static unsigned char req[8 + 16] = {0, 0, 0, 0, 2, 0, 16, 0, '0', '1', '2', '3', '4', '5', '6',
                                    '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
static unsigned char resp[65535 + 4];

static void exchange(libusb_device_handle *h, int in_len) {
    int n = 0;
    if (libusb_bulk_transfer(h, 0x01, req, sizeof req, &n, 3000) < 0 || n != (int)sizeof req) {
        fprintf(stderr, "usb_limit: OUT failed\n");
        exit(1);
    }
    if (libusb_bulk_transfer(h, 0x81, resp, in_len, &n, 3000) < 0 || n != 4 + 16 || resp[0] || resp[1]) {
        fprintf(stderr, "usb_limit: IN failed\n");
        exit(1);
    }
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: usb_limit VID PID COUNT RESP_MAX\n");
        return 2;
    }
    /* The same timer slack as the library's process: umockdev's preload
     * sleeps around every emulated ioctl, and the slack stretches that sleep. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int vid = (int)strtol(argv[1], NULL, 0), pid = (int)strtol(argv[2], NULL, 0);
    const long count = atol(argv[3]);
    const int in_len = atoi(argv[4]) + 4;
    if (libusb_init(NULL) < 0) return 2;
    libusb_device_handle *h = libusb_open_device_with_vid_pid(NULL, (uint16_t)vid, (uint16_t)pid);
    if (!h || libusb_claim_interface(h, 0) < 0) {
        fprintf(stderr, "usb_limit: cannot open and claim the device\n");
        return 2;
    }
    for (int i = 0; i < 20; ++i) exchange(h, in_len);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < count; ++i) exchange(h, in_len);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%.9f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(NULL);
    return 0;
}
