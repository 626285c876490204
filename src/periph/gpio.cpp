// The commands of the simple peripherals: GPIO (periph_id 3), PWM (4), ADC (5)
// and DAC (6). These take the instance index first.
#include <cmath>
#include <limits>

#include "periph.hpp"
#include "vorn/device.hpp"
#include "vorn/protocol.hpp"

namespace vorn {

namespace {
enum GpioFn : uint16_t { GPIO_SET_MODE = 0, GPIO_WRITE = 1, GPIO_READ = 2 };
// PWM, ADC and DAC have one command each.
constexpr uint16_t only_fn = 0;

// Seconds to whole nanoseconds, halves rounded away from zero. Converting a
// double outside int32's range (or NaN) to int32 is undefined behaviour, so
// such products saturate to the nearest end of the range and NaN gives 0.
int32_t to_nanoseconds(double seconds) {
    using limits = std::numeric_limits<int32_t>;
    const double ns = std::round(seconds * 1e9);
    if (std::isnan(ns)) return 0;
    if (ns >= -static_cast<double>(limits::min())) return limits::max();
    if (ns < static_cast<double>(limits::min())) return limits::min();
    return static_cast<int32_t>(ns);
}
}  // namespace

void Device::gpio_set_mode(int idx, GPIODir dir, GPIOPull pull, bool init_val) const {
    expect_empty(exchange(InstID::GPIO, idx, GPIO_SET_MODE,
                          PayloadBuilder().u8(bits(dir)).u8(bits(pull)).flag(init_val).take()));
}

void Device::gpio_write(int idx, bool val) const {
    expect_empty(exchange(InstID::GPIO, idx, GPIO_WRITE, PayloadBuilder().flag(val).take()));
}

bool Device::gpio_read(int idx) const {
    auto p = exchange(InstID::GPIO, idx, GPIO_READ, {});
    expect_length(p, 1);
    return p[0] != 0;
}

void Device::pwm_write(int idx, double time_a, double time_b) const {
    expect_empty(exchange(InstID::PWM, idx, only_fn,
                          PayloadBuilder()
                              .u32(bits(to_nanoseconds(time_a)))
                              .u32(bits(to_nanoseconds(time_b)))
                              .take()));
}

int Device::adc_read(int idx) const {
    auto p = exchange(InstID::ADC, idx, only_fn, {});
    expect_length(p, 4);
    return static_cast<int32_t>(get_le32(p.data()));
}

void Device::dac_write(int idx, int val) const {
    expect_empty(exchange(InstID::DAC, idx, only_fn, PayloadBuilder().u32(bits(val)).take()));
}

}  // namespace vorn
