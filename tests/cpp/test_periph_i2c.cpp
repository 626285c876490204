// I2C commands.
#include "test_periph.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {
// This binds the I2C instance, so each case gives only the index, the command and the payload.
const auto i2c_req = requests_for(InstID::I2C);
}

// Command 0 takes the speed as one byte: FAST_PLUS goes as 0x02 and ULTRA as 0x04. A non-empty
// answer is bad_len.
TEST(I2c, SetFreq) {
    run_cases({
        {"fast plus", call([](const Device& d) { d.i2c_set_freq(I2CFreq::FAST_PLUS, 0); }),
         i2c_req(0, 0, {0x02}), {}, "ok"},
        {"acknowledged with data", call([](const Device& d) { d.i2c_set_freq(I2CFreq::ULTRA, 1); }),
         i2c_req(1, 0, {0x04}), {0}, bad_len},
    });
}

// With the default req_max_size of 128 the address leaves room for 126 data
// bytes, and address plus read length for 124.
TEST(I2c, Write) {
    // Command 1 sends the 16-bit address little-endian ahead of the data, so 0x1234 goes as 34 12.
    // Address -1 gives FF FF, and index 65537 gives 1. The 127-byte case lists no request and no
    // answer, only too_long.
    run_cases({
        {"no data: address alone", call([](const Device& d) { d.i2c_write(0x1234, {}, 0); }),
         i2c_req(0, 1, {0x34, 0x12}), {}, "ok"},
        {"addr -1 and idx 65537 take their low 16 bits",
         call([](const Device& d) { d.i2c_write(-1, {0xA5}, 65537); }),
         i2c_req(1, 1, {0xFF, 0xFF, 0xA5}), {}, "ok"},
        {"126 bytes", call([](const Device& d) { d.i2c_write(0x50, ramp(126), 0); }),
         i2c_req(0, 1, concat({0x50, 0}, ramp(126))), {}, "ok"},
        {"127 bytes", call([](const Device& d) { d.i2c_write(0x50, ramp(127), 0); }), {}, {},
         too_long},
        {"acknowledged with data", call([](const Device& d) { d.i2c_write(0x50, {1}, 0); }),
         i2c_req(0, 1, {0x50, 0, 1}), {1}, bad_len},
    });
}

// Command 2 sends the address and then the read length, both 16-bit little-endian. The answer must
// hold exactly the length asked for, measured against the full argument. So 65537 goes out as 1,
// yet a single byte still falls short. Address 0x12345 and index 0x10002 keep their low 16 bits,
// sent as 45 23 and index 2, and the answer byte 0xEE prints as 238.
TEST(I2c, Read) {
    run_cases({
        {"4 bytes", call([](const Device& d) { return d.i2c_read(0x50, 4, 0); }),
         i2c_req(0, 2, {0x50, 0, 4, 0}), {9, 8, 7, 6}, "4 bytes 9 8 7 6"},
        {"3 of 4 bytes", call([](const Device& d) { return d.i2c_read(0x50, 4, 0); }),
         i2c_req(0, 2, {0x50, 0, 4, 0}), {9, 8, 7}, bad_len},
        {"5 of 4 bytes", call([](const Device& d) { return d.i2c_read(0x50, 4, 0); }),
         i2c_req(0, 2, {0x50, 0, 4, 0}), {9, 8, 7, 6, 5}, bad_len},
        {"length 0", call([](const Device& d) { return d.i2c_read(0x50, 0, 0); }),
         i2c_req(0, 2, {0x50, 0, 0, 0}), {}, "0 bytes"},
        {"length 0 answered with a byte",
         call([](const Device& d) { return d.i2c_read(0x50, 0, 0); }),
         i2c_req(0, 2, {0x50, 0, 0, 0}), {1}, bad_len},
        // 65536 goes as 0, but an empty answer still falls short of it.
        {"length 65536", call([](const Device& d) { return d.i2c_read(0x50, 65536, 0); }),
         i2c_req(0, 2, {0x50, 0, 0, 0}), {}, bad_len},
        {"length 65537 goes as 1", call([](const Device& d) { return d.i2c_read(0x50, 65537, 0); }),
         i2c_req(0, 2, {0x50, 0, 1, 0}), {1}, bad_len},
        {"addr and idx low bits",
         call([](const Device& d) { return d.i2c_read(0x12345, 1, 0x10002); }),
         i2c_req(2, 2, {0x45, 0x23, 1, 0}), {0xEE}, "1 bytes 238"},
    });
}

// Command 3 sends the address, then the read length, then the write data. Its answer must match
// the read length exactly, so one byte against two is bad_len. A read length of 65536 goes as 00
// 00, yet an empty answer is still bad_len.
TEST(I2c, Transceive) {
    run_cases({
        {"length before data",
         call([](const Device& d) { return d.i2c_transceive(0x50, {0xA0, 0xA1}, 3, 1); }),
         i2c_req(1, 3, {0x50, 0, 3, 0, 0xA0, 0xA1}), {1, 2, 3}, "3 bytes 1 2 3"},
        {"no data: address and length alone",
         call([](const Device& d) { return d.i2c_transceive(0x50, {}, 1, 0); }),
         i2c_req(0, 3, {0x50, 0, 1, 0}), {5}, "1 bytes 5"},
        {"124 bytes", call([](const Device& d) { return d.i2c_transceive(0x50, ramp(124), 0, 0); }),
         i2c_req(0, 3, concat({0x50, 0, 0, 0}, ramp(124))), {}, "0 bytes"},
        {"125 bytes", call([](const Device& d) { return d.i2c_transceive(0x50, ramp(125), 0, 0); }),
         {}, {}, too_long},
        {"short answer", call([](const Device& d) { return d.i2c_transceive(0x50, {1}, 2, 0); }),
         i2c_req(0, 3, {0x50, 0, 2, 0, 1}), {1}, bad_len},
        {"read length 65536",
         call([](const Device& d) { return d.i2c_transceive(0x50, {1}, 65536, 0); }),
         i2c_req(0, 3, {0x50, 0, 0, 0, 1}), {}, bad_len},
    });
}
