// Enumerations and record classes.
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vorn/device.hpp"
#include "vorn/types.hpp"

namespace vorn::python {

namespace {

// Every enumeration is bound alike: scoped (no export_values) and without
// py::arithmetic, so members compare equal only within their own enumeration.
template <typename E>
void bind_enum(py::module_& m, const char* name,
               std::initializer_list<std::pair<const char*, E>> members) {
    py::enum_<E> e(m, name);
    for (const auto& [member, value] : members) e.value(member, value);
}

// __repr__ from the record's stream insertion operator.
template <typename Record>
std::string text_form(const Record& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

}  // namespace

void bind_inst_id(py::module_& m) {
    bind_enum<InstID>(m, "InstID",
                      {{"METADATA", InstID::METADATA},
                       {"CAN", InstID::CAN},
                       {"I2C", InstID::I2C},
                       {"GPIO", InstID::GPIO},
                       {"PWM", InstID::PWM},
                       {"ADC", InstID::ADC},
                       {"DAC", InstID::DAC},
                       {"SPI", InstID::SPI},
                       {"UART", InstID::UART},
                       {"LIN", InstID::LIN}});
}

void bind_can_types(py::module_& m) {
    bind_enum<CANMode>(m, "CANMode",
                       {{"NORMAL", CANMode::NORMAL},
                        {"LOOPBACK", CANMode::LOOPBACK},
                        {"LISTENONLY", CANMode::LISTENONLY}});

    // Objects come only from Device.can_state.
    py::class_<CANState>(m, "CANState")
        .def_readwrite("state", &CANState::state)
        .def_readwrite("tx_err", &CANState::tx_err)
        .def_readwrite("rx_err", &CANState::rx_err);

    // Constructor order matters: an int second argument picks the remote
    // frame, a sequence the data frame.
    py::class_<CANMessage>(m, "CANMessage")
        .def(py::init<>())
        .def(py::init<int, int, bool, bool>(), py::arg("id"), py::arg("req_len"),
             py::arg("fd") = false, py::arg("brs") = false)
        .def(py::init<int, std::vector<uint8_t>, bool, bool>(), py::arg("id"), py::arg("data"),
             py::arg("fd") = false, py::arg("brs") = false)
        .def_readwrite("id", &CANMessage::id)
        .def_readwrite("ext", &CANMessage::ext)
        .def_readwrite("fd", &CANMessage::fd)
        .def_readwrite("brs", &CANMessage::brs)
        .def_readwrite("rtr", &CANMessage::rtr)
        .def_readwrite("data", &CANMessage::data)
        .def("__repr__", &text_form<CANMessage>);
}

void bind_peripheral_enums(py::module_& m) {
    bind_enum<I2CFreq>(m, "I2CFreq",
                       {{"STANDARD", I2CFreq::STANDARD},
                        {"FAST", I2CFreq::FAST},
                        {"FAST_PLUS", I2CFreq::FAST_PLUS},
                        {"HIGH", I2CFreq::HIGH},
                        {"ULTRA", I2CFreq::ULTRA}});
    bind_enum<GPIODir>(m, "GPIODir",
                       {{"INPUT", GPIODir::INPUT},
                        {"OUTPUT", GPIODir::OUTPUT},
                        {"OPEN_DRAIN", GPIODir::OPEN_DRAIN},
                        {"OPEN_SOURCE", GPIODir::OPEN_SOURCE}});
    bind_enum<GPIOPull>(m, "GPIOPull",
                        {{"NONE", GPIOPull::NONE},
                         {"UP", GPIOPull::UP},
                         {"DOWN", GPIOPull::DOWN},
                         {"BOTH", GPIOPull::BOTH}});
    bind_enum<UARTParity>(m, "UARTParity",
                          {{"NONE", UARTParity::NONE},
                           {"ODD", UARTParity::ODD},
                           {"EVEN", UARTParity::EVEN},
                           {"MARK", UARTParity::MARK},
                           {"SPACE", UARTParity::SPACE}});
    bind_enum<UARTStop>(m, "UARTStop",
                        {{"B0_5", UARTStop::B0_5},
                         {"B1", UARTStop::B1},
                         {"B1_5", UARTStop::B1_5},
                         {"B2", UARTStop::B2}});
    bind_enum<LINMode>(m, "LINMode",
                       {{"COMMANDER", LINMode::COMMANDER}, {"RESPONDER", LINMode::RESPONDER}});
    bind_enum<LINChecksum>(m, "LINChecksum",
                           {{"CLASSIC", LINChecksum::CLASSIC},
                            {"ENHANCED", LINChecksum::ENHANCED},
                            {"AUTO", LINChecksum::AUTO}});
}

void bind_lin_records(py::module_& m) {
    // Objects come only from Device.lin_status.
    py::class_<LINStatus>(m, "LINStatus")
        .def_readwrite("id", &LINStatus::id)
        .def_readwrite("success", &LINStatus::success)
        .def("__repr__", &text_form<LINStatus>);

    // Reading `type` gives an enumeration instance that refers into the record
    // (def_readwrite's reference_internal), so later assignments show through it.
    py::class_<LINMessage>(m, "LINMessage")
        .def(py::init<>())
        .def(py::init<int, std::vector<uint8_t>, LINChecksum>(), py::arg("id"), py::arg("data"),
             VORN_ENUM_ARG("type", LINChecksum, ENHANCED))
        .def_readwrite("id", &LINMessage::id)
        .def_readwrite("type", &LINMessage::type)
        .def_readwrite("data", &LINMessage::data)
        .def("__repr__", &text_form<LINMessage>);
}

}  // namespace vorn::python
