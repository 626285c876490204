// Commands of the device's own UART ports.
#include "test_periph.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {
// This binds the UART instance, so each case gives only the index, the command and the payload.
const auto uart_req = requests_for(InstID::UART);
}

// Command 0 sends the baud rate as four little-endian bytes, then data bits, parity and stop bits
// as one byte each. 115200 = 0x01C200 goes as 00 C2 01 00, and 9600 = 0x2580 as 80 25 00 00. NONE
// and EVEN go as 0 and 2, B1 and B1_5 as 1 and 2, and data bits 0x107 as 07.
TEST(Uart, SetConfig) {
    run_cases({
        {"115200 8N1",
         call([](const Device& d) {
             d.uart_set_config(115200, 8, UARTParity::NONE, UARTStop::B1, 0);
         }),
         uart_req(0, 0, {0x00, 0xC2, 0x01, 0x00, 0x08, 0x00, 0x01}), {}, "ok"},
        {"even parity, 1.5 stop bits; data bits as their low byte",
         call([](const Device& d) {
             d.uart_set_config(9600, 0x107, UARTParity::EVEN, UARTStop::B1_5, 3);
         }),
         uart_req(3, 0, {0x80, 0x25, 0x00, 0x00, 0x07, 0x02, 0x02}), {}, "ok"},
        {"acknowledged with data",
         call([](const Device& d) { d.uart_set_config(0, 8, UARTParity::NONE, UARTStop::B1, 0); }),
         uart_req(0, 0, {0, 0, 0, 0, 8, 0, 1}), {0}, bad_len},
    });
}

// Command 1 takes the data as the whole payload, so 128 bytes fit and 129 are too_long. Any data
// in the answer is bad_len.
TEST(Uart, Write) {
    run_cases({
        {"nothing",
         call([](const Device& d) { d.uart_write({}, 0); }), uart_req(0, 1, {}), {}, "ok"},
        {"128 bytes", call([](const Device& d) { d.uart_write(ramp(128), 1); }),
         uart_req(1, 1, ramp(128)), {}, "ok"},
        {"129 bytes", call([](const Device& d) { d.uart_write(ramp(129), 1); }), {}, {}, too_long},
        {"acknowledged with data", call([](const Device& d) { d.uart_write({1}, 0); }),
         uart_req(0, 1, {1}), {1}, bad_len},
    });
}

// A shorter answer is normal; only a longer one is wrong, measured against the
// full length rather than the 16 bits sent.
TEST(Uart, Read) {
    // Command 2 sends the length as 16 bits, so 65536 goes as 00 00. Asking for 0 allows no byte
    // back, while asking for 65536 lets a 100-byte answer through.
    run_cases({
        {"16, nothing received", call([](const Device& d) { return d.uart_read(16, 0); }),
         uart_req(0, 2, {16, 0}), {}, "0 bytes"},
        {"16, some received", call([](const Device& d) { return d.uart_read(16, 0); }),
         uart_req(0, 2, {16, 0}), {1, 2, 3}, "3 bytes 1 2 3"},
        {"16, 16 received", call([](const Device& d) { return d.uart_read(16, 0); }),
         uart_req(0, 2, {16, 0}), ramp(16), show(ramp(16))},
        {"16, 17 received", call([](const Device& d) { return d.uart_read(16, 0); }),
         uart_req(0, 2, {16, 0}), ramp(17), bad_len},
        {"0, nothing received", call([](const Device& d) { return d.uart_read(0, 2); }),
         uart_req(2, 2, {0, 0}), {}, "0 bytes"},
        {"0, one received", call([](const Device& d) { return d.uart_read(0, 2); }),
         uart_req(2, 2, {0, 0}), {1}, bad_len},
        {"65536 goes as 0 and takes a long answer",
         call([](const Device& d) { return d.uart_read(65536, 0); }), uart_req(0, 2, {0, 0}),
         ramp(100), show(ramp(100))},
    });
}
