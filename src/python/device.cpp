// Device with its metadata and peripheral methods, and the two factories.
//
// Every call keeps the interpreter lock for the whole exchange: nothing here
// releases it, so calls from different Python threads never overlap.
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vorn/device.hpp"
#include "vorn/interface.hpp"

namespace vorn::python {

namespace {

using py::arg;

// The library's can_read/lin_read report "nothing waiting" as -1; Python gets
// None instead, and the leading 16-bit value of a frame is dropped.
std::optional<CANMessage> can_read(const Device& dev, int idx) {
    CANMessage msg;
    if (dev.can_read(msg, idx) == -1) return std::nullopt;
    return msg;
}

std::optional<LINMessage> lin_read(const Device& dev, int id, int idx) {
    LINMessage msg;
    if (dev.lin_read(msg, id, idx) == -1) return std::nullopt;
    return msg;
}

}  // namespace

void bind_device(py::module_& m) {
    // No constructor: Device objects come only from the factories.
    py::class_<Device> dev(m, "Device");

    // Metadata: positional only, so no names are attached.
    dev.def("serial", &Device::serial)
        .def("num_inst", &Device::num_inst)
        .def("echo", &Device::echo)
        .def("req_max_size", &Device::req_max_size)
        .def("resp_max_size", &Device::resp_max_size)
        .def("custom", &Device::custom);

    const auto idx = arg("idx") = 0;

    dev.def("can_set_filter", &Device::can_set_filter, arg("id"), arg("id_mask"), idx)
        .def("can_set_rate", &Device::can_set_rate, arg("bitrate"), arg("bitrate_data"), idx)
        .def("can_set_mode", &Device::can_set_mode, arg("mode"), idx)
        .def("can_state", &Device::can_state, idx)
        .def("can_write", &Device::can_write, arg("msg"), idx)
        .def("can_read", &can_read, idx);

    dev.def("i2c_set_freq", &Device::i2c_set_freq, arg("preset"), idx)
        .def("i2c_write", &Device::i2c_write, arg("addr"), arg("data"), idx)
        .def("i2c_read", &Device::i2c_read, arg("addr"), arg("len"), idx)
        .def("i2c_transceive", &Device::i2c_transceive, arg("addr"), arg("data"),
             arg("read_len"), idx);

    dev.def("gpio_set_mode", &Device::gpio_set_mode, arg("idx"),
            VORN_ENUM_ARG("dir", GPIODir, INPUT), VORN_ENUM_ARG("pull", GPIOPull, NONE),
            arg("init_val") = false)
        .def("gpio_write", &Device::gpio_write, arg("idx"), arg("val"))
        .def("gpio_read", &Device::gpio_read, arg("idx"))
        // PWM, ADC and DAC take positional arguments only.
        .def("pwm_write", &Device::pwm_write)
        .def("adc_read", &Device::adc_read)
        .def("dac_write", &Device::dac_write);

    dev.def("spi_set_freq", &Device::spi_set_freq, arg("freq"), idx)
        .def("spi_set_mode", &Device::spi_set_mode, arg("mode"), idx)
        .def("spi_set_bitorder", &Device::spi_set_bitorder, arg("msb"), idx)
        .def("spi_write", &Device::spi_write, arg("data"), idx)
        .def("spi_read", &Device::spi_read, arg("len"), idx)
        .def("spi_transceive", &Device::spi_transceive, arg("data"), idx);

    dev.def("uart_set_config", &Device::uart_set_config, arg("baud") = 115200,
            arg("data_bits") = 8, VORN_ENUM_ARG("parity", UARTParity, NONE),
            VORN_ENUM_ARG("stop", UARTStop, B1), idx)
        .def("uart_write", &Device::uart_write, arg("data"), idx)
        .def("uart_read", &Device::uart_read, arg("len"), idx);

    dev.def("lin_set_mode", &Device::lin_set_mode, arg("mode"), idx)
        .def("lin_set_rate", &Device::lin_set_rate, arg("bitrate"), idx)
        .def("lin_set_filter", &Device::lin_set_filter, arg("id"), arg("len") = 0,
             VORN_ENUM_ARG("type", LINChecksum, AUTO), idx)
        .def("lin_mode", &Device::lin_mode, idx)
        .def("lin_status", &Device::lin_status, idx)
        .def("lin_write", &Device::lin_write, arg("msg"), idx)
        .def("lin_read", &lin_read, arg("id") = 255, idx);
}

void bind_factories(py::module_& m) {
    // Neither class has instances; each only carries its static factory,
    // whose arguments are positional only.
    py::class_<USBInterface>(m, "USBInterface").def_static("list_devices", &USBInterface::list_devices);
    py::class_<UARTInterface>(m, "UARTInterface").def_static("get_device", &UARTInterface::get_device);
}

}  // namespace vorn::python
