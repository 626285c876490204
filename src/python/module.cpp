// The extension module `vorn`.
#include <pybind11/pybind11.h>

#include "vorn/device.hpp"

namespace py = pybind11;

PYBIND11_MODULE(vorn, m) {
    py::enum_<vorn::InstID>(m, "InstID")
        .value("METADATA", vorn::InstID::METADATA)
        .value("CAN", vorn::InstID::CAN)
        .value("I2C", vorn::InstID::I2C)
        .value("GPIO", vorn::InstID::GPIO)
        .value("PWM", vorn::InstID::PWM)
        .value("ADC", vorn::InstID::ADC)
        .value("DAC", vorn::InstID::DAC)
        .value("SPI", vorn::InstID::SPI)
        .value("UART", vorn::InstID::UART)
        .value("LIN", vorn::InstID::LIN);
}
