// Enumerations and record classes.
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vorn/device.hpp"
#include "vorn/types.hpp"

namespace vorn::python {

namespace {

// Every enumeration is bound alike: scoped (no export_values) and without
// py::arithmetic, so members compare equal only within their own enumeration.
// pybind11 appends the "Members:" list, with each member's own line, to `doc`.
template <typename E>
struct Member {
    // The Python attribute name of the member; pybind11 rejects a second member with the same
    // name, and an error raised during registration turns the import into an ImportError.
    const char* name;
    // The C++ enumerator the Python member wraps.
    E value;
    // Optional per-member text; members written as {name, value} leave it null and appear in the
    // Members list with their name only.
    const char* doc = nullptr;
};

// Members arrive as a braced list of Member<E> and are added in list order, which is also the
// order of the generated Members list.
template <typename E>
void bind_enum(py::module_& m, const char* name, const char* doc,
               std::initializer_list<Member<E>> members) {
    // Constructing the enum_ registers the type on m at once; the local object can go out of scope
    // afterwards because the module keeps the type.
    py::enum_<E> e(m, name, doc);
    for (const auto& member : members) e.value(member.name, member.value, member.doc);
}

// __repr__ from the record's stream insertion operator.
template <typename Record>
std::string text_form(const Record& r) {
    // Requires an operator<< for Record; whatever text it writes becomes repr() verbatim.
    std::ostringstream os;
    os << r;
    return os.str();
}

}  // namespace

// Called first by module.cpp; the member names given here, such as InstID.CAN, are the Python
// spellings that Device.num_inst accepts.
void bind_inst_id(py::module_& m) {
    bind_enum<InstID>(m, "InstID",
                      "A peripheral kind of the bridge, as Device.num_inst() takes it.",
                      {{"METADATA", InstID::METADATA, "identification, echo, size limits, custom data"},
                       {"CAN", InstID::CAN},
                       {"I2C", InstID::I2C},
                       {"GPIO", InstID::GPIO},
                       {"PWM", InstID::PWM},
                       {"ADC", InstID::ADC},
                       {"DAC", InstID::DAC},
                       {"SPI", InstID::SPI},
                       {"UART", InstID::UART, "the bridge's own serial ports"},
                       {"LIN", InstID::LIN}});
}

// pybind11 tries the CANMessage constructors in registration order: CANMessage(0x123, 8) matches
// the (id, req_len) overload and builds a remote frame, while CANMessage(0x123, [1, 2]) fails the
// int conversion and falls through to the data-frame overload.
void bind_can_types(py::module_& m) {
    // can_set_mode rejects a plain int: without py::arithmetic or an implicit conversion, only a
    // CANMode member converts.
    bind_enum<CANMode>(m, "CANMode", "Operating mode of a CAN controller, for Device.can_set_mode().",
                       {{"NORMAL", CANMode::NORMAL, "send and receive on the bus"},
                        {"LOOPBACK", CANMode::LOOPBACK, "frames sent come back to this controller"},
                        {"LISTENONLY", CANMode::LISTENONLY, "receive only, never acknowledge or send"}});

    // Objects come only from Device.can_state.
    py::class_<CANState>(m, "CANState",
                         "A CAN controller's state and error counters, as Device.can_state() reads them.")
        .def_readwrite("state", &CANState::state, "The controller's state byte (0-255), as the bridge reports it.")
        .def_readwrite("tx_err", &CANState::tx_err, "Transmit error counter (0-255).")
        .def_readwrite("rx_err", &CANState::rx_err, "Receive error counter (0-255).");

    // Constructor order matters: an int second argument picks the remote
    // frame, a sequence the data frame.
    py::class_<CANMessage>(m, "CANMessage",
                           "A CAN or CAN FD frame: CANMessage(id, data) is a data frame, "
                           "CANMessage(id, req_len) a remote frame.\n"
                           "`ext` is set for ids above 0x7FF; repr() shows every field in hex.")
        .def(py::init<>(), "An empty classic data frame with id 0.")
        .def(py::init<int, int, bool, bool>(), py::arg("id"), py::arg("req_len"),
             py::arg("fd") = false, py::arg("brs") = false,
             "A remote frame asking for req_len bytes (rtr set, data req_len zeros).\n"
             "Raises ValueError \"vector too long\" for a negative req_len.")
        .def(py::init<int, std::vector<uint8_t>, bool, bool>(), py::arg("id"), py::arg("data"),
             py::arg("fd") = false, py::arg("brs") = false,
             "A data frame carrying data (ints 0-255: list, tuple, bytearray, range; not bytes).\n"
             "fd makes it a CAN FD frame, brs switches to the data bit rate for its payload.")
        .def_readwrite("id", &CANMessage::id,
                       "Identifier, signed 32-bit (11-bit standard or 29-bit extended).")
        .def_readwrite("ext", &CANMessage::ext,
                       "True for an extended (29-bit) identifier; not recomputed when id changes.")
        .def_readwrite("fd", &CANMessage::fd, "True for a CAN FD frame.")
        .def_readwrite("brs", &CANMessage::brs, "Bit rate switch: the FD payload goes at the data bit rate.")
        .def_readwrite("rtr", &CANMessage::rtr, "True for a remote frame, which carries no data on the bus.")
        .def_readwrite("data", &CANMessage::data,
                       "The payload as a new list of ints 0-255 (0-64 bytes); assign a sequence to replace it.")
        .def("__repr__", &text_form<CANMessage>, "The frame with every field in hex, e.g. CANMessage(id=0x123,...).");
}

// Registers seven enumerations in one step; module.cpp runs it third, before the record and Device
// bindings that take their members as defaults.
void bind_peripheral_enums(py::module_& m) {
    // Members stand for speed classes; the kHz and MHz figures appear only in their doc texts, so
    // changing a text changes no behaviour.
    bind_enum<I2CFreq>(m, "I2CFreq",
                       "Bus speed class of an I2C controller, for Device.i2c_set_freq(); "
                       "the bridge sets the clock.",
                       {{"STANDARD", I2CFreq::STANDARD, "standard mode, 100 kHz"},
                        {"FAST", I2CFreq::FAST, "fast mode, 400 kHz"},
                        {"FAST_PLUS", I2CFreq::FAST_PLUS, "fast mode plus, 1 MHz"},
                        {"HIGH", I2CFreq::HIGH, "high-speed mode, 3.4 MHz"},
                        {"ULTRA", I2CFreq::ULTRA, "ultra-fast mode, 5 MHz"}});
    // INPUT is the default direction of Device.gpio_set_mode, so a line configured without dir
    // stays undriven.
    bind_enum<GPIODir>(m, "GPIODir", "Direction and driver of a GPIO line, for Device.gpio_set_mode().",
                       {{"INPUT", GPIODir::INPUT, "not driven"},
                        {"OUTPUT", GPIODir::OUTPUT, "push-pull output"},
                        {"OPEN_DRAIN", GPIODir::OPEN_DRAIN, "drives low only"},
                        {"OPEN_SOURCE", GPIODir::OPEN_SOURCE, "drives high only"}});
    // NONE is gpio_set_mode's default pull; these members carry no per-member text.
    bind_enum<GPIOPull>(m, "GPIOPull", "Pull resistors of a GPIO line, for Device.gpio_set_mode().",
                        {{"NONE", GPIOPull::NONE},
                         {"UP", GPIOPull::UP},
                         {"DOWN", GPIOPull::DOWN},
                         {"BOTH", GPIOPull::BOTH}});
    // GPIOPull and UARTParity both have a NONE member; with no export_values each stays reachable
    // only as GPIOPull.NONE or UARTParity.NONE, so the two never collide in the module namespace.
    bind_enum<UARTParity>(m, "UARTParity", "Parity of a bridge UART port, for Device.uart_set_config().",
                          {{"NONE", UARTParity::NONE},
                           {"ODD", UARTParity::ODD},
                           {"EVEN", UARTParity::EVEN},
                           {"MARK", UARTParity::MARK, "parity bit always 1"},
                           {"SPACE", UARTParity::SPACE, "parity bit always 0"}});
    // Member names start with B because a Python identifier cannot begin with a digit or contain a
    // dot; B1 is uart_set_config's default.
    bind_enum<UARTStop>(m, "UARTStop", "Stop bits of a bridge UART port, for Device.uart_set_config().",
                        {{"B0_5", UARTStop::B0_5, "0.5 stop bits"},
                         {"B1", UARTStop::B1, "1 stop bit"},
                         {"B1_5", UARTStop::B1_5, "1.5 stop bits"},
                         {"B2", UARTStop::B2, "2 stop bits"}});
    // Used both as lin_set_mode's argument and as lin_mode's return value.
    bind_enum<LINMode>(m, "LINMode", "Role of a LIN instance, for Device.lin_set_mode().",
                       {{"COMMANDER", LINMode::COMMANDER, "sends headers and reads the responses"},
                        {"RESPONDER", LINMode::RESPONDER, "answers headers from its table of responses"}});
    // Must be registered before bind_lin_records, whose LINMessage constructor defaults type to
    // ENHANCED, and before bind_device, whose lin_set_filter defaults type to AUTO.
    bind_enum<LINChecksum>(m, "LINChecksum", "Checksum model of a LIN frame.",
                           {{"CLASSIC", LINChecksum::CLASSIC, "over the data bytes (LIN 1.x)"},
                            {"ENHANCED", LINChecksum::ENHANCED, "over the protected id and the data (LIN 2.x)"},
                            {"AUTO", LINChecksum::AUTO, "either, as received (filters only)"}});
}

// LINMessage() with no arguments gives id 0 and CLASSIC, while LINMessage(0x21, [1]) takes
// ENHANCED by default, so its repr reads LINMessage(id=0x21,type=enhanced,data={0x1,}).
void bind_lin_records(py::module_& m) {
    // Objects come only from Device.lin_status.
    py::class_<LINStatus>(m, "LINStatus", "The outcome of the last LIN frame, as Device.lin_status() reads it.")
        .def_readwrite("id", &LINStatus::id, "Identifier of the frame the status is about (0-255).")
        .def_readwrite("success", &LINStatus::success, "True when the bridge reported no error.")
        .def("__repr__", &text_form<LINStatus>, "e.g. LINStatus(id=0x21,success=true).");

    // Reading `type` gives an enumeration instance that refers into the record
    // (def_readwrite's reference_internal), so later assignments show through it.
    py::class_<LINMessage>(m, "LINMessage", "A LIN frame: identifier, checksum model and 0-8 data bytes.")
        .def(py::init<>(), "An empty frame with id 0 and the CLASSIC checksum.")
        .def(py::init<int, std::vector<uint8_t>, LINChecksum>(), py::arg("id"), py::arg("data"),
             VORN_ENUM_ARG("type", LINChecksum, ENHANCED),
             "A frame with id (0-63), data (ints 0-255, up to 8; not bytes) and checksum model type.")
        .def_readwrite("id", &LINMessage::id, "Frame identifier (LIN identifiers run 0-63).")
        .def_readwrite("type", &LINMessage::type, "Checksum model, a LINChecksum member.")
        .def_readwrite("data", &LINMessage::data,
                       "The payload as a new list of ints 0-255 (0-8 bytes); assign a sequence to replace it.")
        .def("__repr__", &text_form<LINMessage>, "e.g. LINMessage(id=0x21,type=enhanced,data={0x1,}).");
}

}  // namespace vorn::python
