// SPI commands.
#include "test_periph.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {
// This binds the SPI instance, so each case gives only the index, the command and the payload.
const auto spi_req = requests_for(InstID::SPI);
}

// The commands are 0 frequency, 1 mode and 2 bit order. The frequency goes in full as four
// little-endian bytes, so 1000000 = 0x0F4240 is 40 42 0F 00 and -2 is FE FF FF FF. The mode keeps
// only its low byte, so 259 = 0x103 goes as 03. Msb first sends 1 and lsb first sends 0.
TEST(Spi, Settings) {
    run_cases({
        {"frequency", call([](const Device& d) { d.spi_set_freq(1000000, 0); }),
         spi_req(0, 0, {0x40, 0x42, 0x0F, 0x00}), {}, "ok"},
        {"negative frequency in full", call([](const Device& d) { d.spi_set_freq(-2, 0); }),
         spi_req(0, 0, {0xFE, 0xFF, 0xFF, 0xFF}), {}, "ok"},
        {"mode 259 goes as 3", call([](const Device& d) { d.spi_set_mode(259, 0); }),
         spi_req(0, 1, {0x03}), {}, "ok"},
        {"lsb first", call([](const Device& d) { d.spi_set_bitorder(false, 2); }),
         spi_req(2, 2, {0x00}), {}, "ok"},
        {"msb first", call([](const Device& d) { d.spi_set_bitorder(true, 0); }),
         spi_req(0, 2, {0x01}), {}, "ok"},
        {"setting acknowledged with data", call([](const Device& d) { d.spi_set_mode(0, 0); }),
         spi_req(0, 1, {0}), {0}, bad_len},
    });
}

// Command 3 takes the bytes as the whole payload, so all 128 fit and 129 is too_long. Command 4
// sends a 16-bit length and needs exactly that many bytes back, measured against the full
// argument, so 65536 goes as 00 00, yet an empty answer is bad_len. Command 5's answer must match
// the sent length, an empty send included.
TEST(Spi, Data) {
    run_cases({
        {"write nothing", call([](const Device& d) { d.spi_write({}, 0); }), spi_req(0, 3, {}), {},
         "ok"},
        {"write 128", call([](const Device& d) { d.spi_write(ramp(128), 1); }),
         spi_req(1, 3, ramp(128)), {}, "ok"},
        {"write 129", call([](const Device& d) { d.spi_write(ramp(129), 1); }), {}, {}, too_long},
        {"write acknowledged with data", call([](const Device& d) { d.spi_write({1}, 0); }),
         spi_req(0, 3, {1}), {1}, bad_len},
        {"read 0", call([](const Device& d) { return d.spi_read(0, 0); }), spi_req(0, 4, {0, 0}),
         {}, "0 bytes"},
        {"read 2", call([](const Device& d) { return d.spi_read(2, 0); }), spi_req(0, 4, {2, 0}),
         {0xAA, 0x55}, "2 bytes 170 85"},
        {"read 2, got 1", call([](const Device& d) { return d.spi_read(2, 0); }),
         spi_req(0, 4, {2, 0}), {0xAA}, bad_len},
        {"read 65536 goes as 0", call([](const Device& d) { return d.spi_read(65536, 0); }),
         spi_req(0, 4, {0, 0}), {}, bad_len},
        {"transceive 3", call([](const Device& d) { return d.spi_transceive({1, 2, 3}, 0); }),
         spi_req(0, 5, {1, 2, 3}), {4, 5, 6}, "3 bytes 4 5 6"},
        {"transceive 3, got 2",
         call([](const Device& d) { return d.spi_transceive({1, 2, 3}, 0); }),
         spi_req(0, 5, {1, 2, 3}), {4, 5}, bad_len},
        {"transceive 3, got 4",
         call([](const Device& d) { return d.spi_transceive({1, 2, 3}, 0); }),
         spi_req(0, 5, {1, 2, 3}), {4, 5, 6, 7}, bad_len},
        {"transceive nothing", call([](const Device& d) { return d.spi_transceive({}, 0); }),
         spi_req(0, 5, {}), {}, "0 bytes"},
        {"transceive nothing, got 1", call([](const Device& d) { return d.spi_transceive({}, 0); }),
         spi_req(0, 5, {}), {1}, bad_len},
        {"transceive 128", call([](const Device& d) { return d.spi_transceive(Bytes(128, 1), 0); }),
         spi_req(0, 5, Bytes(128, 1)), Bytes(128, 2), show(Bytes(128, 2))},
        {"transceive 129", call([](const Device& d) { return d.spi_transceive(ramp(129), 0); }),
         {}, {}, too_long},
    });
}
