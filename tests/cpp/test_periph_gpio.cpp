// GPIO, PWM, ADC and DAC commands.
#include <cmath>
#include <limits>

#include "test_periph.hpp"

using namespace vorn;
using namespace vorn::test;

// Pin commands go to instance 3 with the pin as the index. Mode is command 0 with direction, pull
// and level bytes, so OPEN_DRAIN, UP and true give 02 01 01. Write is command 1 with one level
// byte, and read is command 2 with an empty payload. A setter accepts only an empty answer. A read
// takes exactly one byte back, and any nonzero value, 0x02 included, reads as true.
TEST(Gpio, Commands) {
    run_cases({
        {"set mode",
         call([](const Device& d) { d.gpio_set_mode(3, GPIODir::OPEN_DRAIN, GPIOPull::UP, true); }),
         request_frame(3, 3, 0, {0x02, 0x01, 0x01}), {}, "ok"},
        {"set mode, low level",
         call([](const Device& d) { d.gpio_set_mode(0, GPIODir::INPUT, GPIOPull::BOTH, false); }),
         request_frame(3, 0, 0, {0x00, 0x03, 0x00}), {}, "ok"},
        {"set mode acknowledged with data",
         call([](const Device& d) { d.gpio_set_mode(0, GPIODir::OUTPUT, GPIOPull::NONE, false); }),
         request_frame(3, 0, 0, {1, 0, 0}), {0}, bad_len},
        {"write low", call([](const Device& d) { d.gpio_write(0, false); }),
         request_frame(3, 0, 1, {0x00}), {}, "ok"},
        {"write high; idx 65536 goes as 0",
         call([](const Device& d) { d.gpio_write(65536, true); }),
         request_frame(3, 0, 1, {0x01}), {}, "ok"},
        {"read nonzero", call([](const Device& d) { return d.gpio_read(2); }),
         request_frame(3, 2, 2, {}), {0x02}, "true"},
        {"read zero", call([](const Device& d) { return d.gpio_read(2); }),
         request_frame(3, 2, 2, {}), {0x00}, "false"},
        {"read empty", call([](const Device& d) { return d.gpio_read(0); }),
         request_frame(3, 0, 2, {}), {}, bad_len},
        {"read 2 bytes", call([](const Device& d) { return d.gpio_read(0); }),
         request_frame(3, 0, 2, {}), {1, 1}, bad_len},
    });
}

// The ADC value comes back as exactly four little-endian bytes read as a signed 32-bit number. So
// 02 01 00 00 gives 0x0102 = 258, and four 0xFF bytes give -1. Three or five bytes are bad_len.
TEST(Adc, Read) {
    run_cases({
        {"-1", call([](const Device& d) { return d.adc_read(0); }), request_frame(5, 0, 0, {}),
         {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
        {"258", call([](const Device& d) { return d.adc_read(4); }), request_frame(5, 4, 0, {}),
         {0x02, 0x01, 0x00, 0x00}, "258"},
        {"3 bytes", call([](const Device& d) { return d.adc_read(0); }), request_frame(5, 0, 0, {}),
         {1, 2, 3}, bad_len},
        {"5 bytes", call([](const Device& d) { return d.adc_read(0); }), request_frame(5, 0, 0, {}),
         {1, 2, 3, 4, 5}, bad_len},
    });
}

// The DAC value goes out as four little-endian bytes in two's complement. So -1 becomes four 0xFF
// bytes and 258 becomes 02 01 00 00, and any data in the answer is bad_len.
TEST(Dac, Write) {
    run_cases({
        {"-1", call([](const Device& d) { d.dac_write(1, -1); }),
         request_frame(6, 1, 0, {0xFF, 0xFF, 0xFF, 0xFF}), {}, "ok"},
        {"258", call([](const Device& d) { d.dac_write(0, 258); }),
         request_frame(6, 0, 0, {0x02, 0x01, 0, 0}), {}, "ok"},
        {"acknowledged with data", call([](const Device& d) { d.dac_write(0, 0); }),
         request_frame(6, 0, 0, Bytes(4)), {0}, bad_len},
    });
}

// Both durations are given in seconds and go out as little-endian 32-bit nanosecond counts, the
// first argument first. 0.0005 s is 500000 = 0x0007A120, sent as 20 A1 07 00, and 0.001 s is
// 1000000 = 0x000F4240, sent as 40 42 0F 00.
TEST(Pwm, Write) {
    run_cases({
        {"two durations in order", call([](const Device& d) { d.pwm_write(0, 0.0005, 0.001); }),
         request_frame(4, 0, 0, {0x20, 0xA1, 0x07, 0x00, 0x40, 0x42, 0x0F, 0x00}), {}, "ok"},
        {"acknowledged with data", call([](const Device& d) { d.pwm_write(1, 0, 0); }),
         request_frame(4, 1, 0, Bytes(8)), {0}, bad_len},
    });
}

// Seconds to nanoseconds: halves away from zero, and products beyond int32
// saturate (NaN gives 0) rather than wrap or hit an undefined conversion.
TEST(Pwm, ScalingToNanoseconds) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Each pair is seconds and the nanoseconds expected. 2.147483647 s is exactly the int32
    // maximum and -2.147483648 s exactly the minimum, so one nanosecond beyond either end
    // saturates to that end.
    const std::vector<std::pair<double, int32_t>> cases = {
        {2.5e-9, 3},
        {-2.5e-9, -3},
        {1.4e-9, 1},
        {-1.4e-9, -1},
        {0.0, 0},
        {-0.0, 0},
        {2.147483647, 2147483647},
        {-2.147483648, std::numeric_limits<int32_t>::min()},
        {2.147483648, std::numeric_limits<int32_t>::max()},
        {-2.147483649, std::numeric_limits<int32_t>::min()},
        {1e300, std::numeric_limits<int32_t>::max()},
        {-1e300, std::numeric_limits<int32_t>::min()},
        {inf, std::numeric_limits<int32_t>::max()},
        {-inf, std::numeric_limits<int32_t>::min()},
        {std::nan(""), 0},
    };
    for (const auto& [seconds, ns] : cases) {
        // Each case gets a fresh device, so sent.at(0) is the frame of this case alone.
        ScriptedDevice d;
        d.iface->answer({});
        // The second duration, 1e-9 s, is one nanosecond, which matches the 1 expected at offset
        // 4.
        d.dev.pwm_write(0, seconds, 1e-9);
        Bytes expected(8);
        // The cast writes a negative count as its two's-complement bytes, so -3 appears as FD FF
        // FF FF.
        put_le32(expected.data(), static_cast<uint32_t>(ns));
        put_le32(expected.data() + 4, 1);
        EXPECT_EQ(d.iface->sent.at(0), request_frame(4, 0, 0, expected)) << seconds;
    }
}
