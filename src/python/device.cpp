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
    // Default-constructed, then filled by Device::can_read; it reaches Python only when that call
    // does not return -1.
    CANMessage msg;
    if (dev.can_read(msg, idx) == -1) return std::nullopt;
    return msg;
}

// Same shape as can_read above; the id to ask for is passed through unchanged, and the binding's
// default of 255 applies when Python omits it.
std::optional<LINMessage> lin_read(const Device& dev, int id, int idx) {
    LINMessage msg;
    if (dev.lin_read(msg, id, idx) == -1) return std::nullopt;
    return msg;
}

}  // namespace

// Methods are grouped by peripheral kind; the enumeration defaults made with VORN_ENUM_ARG are
// converted to Python objects as soon as each argument object is built, before def runs, which is
// why their types must be registered first.
void bind_device(py::module_& m) {
    // No constructor: Device objects come only from the factories.
    py::class_<Device> dev(m, "Device",
                           "One bridge, from USBInterface.list_devices() or UARTInterface.get_device().\n"
                           "Each method is one exchange with the bridge; failures raise RuntimeError\n"
                           "(\"bad response N\" when the bridge refuses, \"unexpected payload length\", transport errors).");

    // Metadata: positional only, so no names are attached.
    dev.def("serial", &Device::serial, "The bridge's serial identification text.")
        .def("num_inst", &Device::num_inst,
             "How many instances of a peripheral kind (an InstID member) the bridge has, 0-65535;\n"
             "they are addressed as idx 0 to count - 1.")
        .def("echo", &Device::echo,
             "Send a text (str, bytes or bytearray) and return the bridge's echo of it as str.\n"
             "Raises RuntimeError \"data too long\" beyond req_max_size() bytes.")
        .def("req_max_size", &Device::req_max_size,
             "Ask the bridge for the largest request payload it accepts, in bytes (0-65535).")
        .def("resp_max_size", &Device::resp_max_size,
             "Ask the bridge for the largest response payload it sends, in bytes (0-65535).")
        .def("custom", &Device::custom,
             "Send free-form bytes (ints 0-255; a list, tuple, bytearray or range, not bytes)\n"
             "and return the bridge's answer as a list of ints. \"data too long\" beyond req_max_size().");

    // One keyword argument object, reused by every method that ends with it: it defaults to 0, so
    // dev.can_state() reads controller 0, and dev.can_state(1) or dev.can_state(idx=1) reads
    // controller 1.
    const auto idx = arg("idx") = 0;

    // can_read is bound to the local wrapper, not to Device::can_read, so the wrapper's const
    // Device& parameter becomes self and the msg out-parameter does not appear in the Python
    // signature.
    dev.def("can_set_filter", &Device::can_set_filter, arg("id"), arg("id_mask"), idx,
            "Accept only frames whose id matches `id` in the bits set in `id_mask` (0 accepts all).\n"
            "Both are signed 32-bit: give a mask with the top bit set as a negative number.")
        .def("can_set_rate", &Device::can_set_rate, arg("bitrate"), arg("bitrate_data"), idx,
             "Set controller idx's nominal bit rate and its CAN FD data-phase bit rate, in bit/s.")
        .def("can_set_mode", &Device::can_set_mode, arg("mode"), idx,
             "Put controller idx in a CANMode (a member, not an int: NORMAL, LOOPBACK, LISTENONLY).")
        .def("can_state", &Device::can_state, idx,
             "Read controller idx's state byte and error counters, as a CANState.")
        .def("can_write", &Device::can_write, arg("msg"), idx,
             "Send a CANMessage on controller idx.\n"
             "Raises RuntimeError \"data too long\" for more than 64 data bytes; nothing is sent then.")
        .def("can_read", &can_read, idx,
             "The next frame that controller idx received, as a CANMessage, or None when none is waiting.");

    // Every I2C method takes addr first and idx last, so i2c_transceive(0x50, [0], 2) writes one
    // byte to target 0x50 on controller 0 and reads two bytes back.
    dev.def("i2c_set_freq", &Device::i2c_set_freq, arg("preset"), idx,
            "Set I2C controller idx's bus speed class (an I2CFreq member).")
        .def("i2c_write", &Device::i2c_write, arg("addr"), arg("data"), idx,
             "Write data (ints 0-255, not bytes) to the target at addr (no read/write bit).\n"
             "A target that does not answer gives \"bad response N\"; \"data too long\" beyond req_max_size().")
        .def("i2c_read", &Device::i2c_read, arg("addr"), arg("len"), idx,
             "Read len bytes from the target at addr; returns a list of exactly len ints.")
        .def("i2c_transceive", &Device::i2c_transceive, arg("addr"), arg("data"), arg("read_len"), idx,
             "Write data to the target at addr, then read read_len bytes from it, in one request;\n"
             "returns a list of exactly read_len ints.");

    dev.def("gpio_set_mode", &Device::gpio_set_mode, arg("idx"),
            VORN_ENUM_ARG("dir", GPIODir, INPUT), VORN_ENUM_ARG("pull", GPIOPull, NONE),
            arg("init_val") = false,
            "Configure GPIO line idx: direction and driver (GPIODir), pull resistors (GPIOPull)\n"
            "and the level it starts at (True for high).")
        .def("gpio_write", &Device::gpio_write, arg("idx"), arg("val"),
             "Drive GPIO line idx high (True) or low (False).")
        .def("gpio_read", &Device::gpio_read, arg("idx"), "The level of GPIO line idx: True for high.")
        // PWM, ADC and DAC take positional arguments only.
        .def("pwm_write", &Device::pwm_write,
             "Set PWM output idx's two timing values; arguments (idx, time_a, time_b), positional,\n"
             "times in seconds (sent in nanoseconds, so each must stay below about 2.147 s).")
        .def("adc_read", &Device::adc_read,
             "One reading of ADC idx (positional), in the converter's raw units (signed 32-bit).")
        .def("dac_write", &Device::dac_write,
             "Set DAC idx's output; arguments (idx, value), positional, value in the converter's raw units.");

    // spi_read and spi_transceive return exactly the lengths checked in spi.cpp: len bytes for a
    // read, and one byte per byte sent for a transceive, e.g. four bytes out give a list of four.
    dev.def("spi_set_freq", &Device::spi_set_freq, arg("freq"), idx,
            "Set SPI controller idx's clock frequency, in Hz.")
        .def("spi_set_mode", &Device::spi_set_mode, arg("mode"), idx,
             "Set SPI controller idx's mode, 0-3 (clock polarity and phase).")
        .def("spi_set_bitorder", &Device::spi_set_bitorder, arg("msb"), idx,
             "Shift most significant bit first (True) or least significant bit first (False).")
        .def("spi_write", &Device::spi_write, arg("data"), idx,
             "Clock out data (ints 0-255, not bytes), ignoring what comes in.\n"
             "Raises RuntimeError \"data too long\" beyond req_max_size().")
        .def("spi_read", &Device::spi_read, arg("len"), idx,
             "Clock in len bytes; returns a list of exactly len ints.")
        .def("spi_transceive", &Device::spi_transceive, arg("data"), idx,
             "Full duplex: clock out data and return the bytes clocked in meanwhile, one per byte sent.");

    // Every argument has a default, so uart_set_config() alone sets port 0 to 115200 bit/s, 8 data
    // bits, no parity and 1 stop bit; uart_read may return fewer than len ints, since uart.cpp
    // accepts any answer up to len.
    dev.def("uart_set_config", &Device::uart_set_config, arg("baud") = 115200,
            arg("data_bits") = 8, VORN_ENUM_ARG("parity", UARTParity, NONE),
            VORN_ENUM_ARG("stop", UARTStop, B1), idx,
            "Configure the bridge's own UART port idx: baud rate (bit/s), data bits, parity, stop bits.")
        .def("uart_write", &Device::uart_write, arg("data"), idx,
             "Send data (ints 0-255, not bytes) out of the bridge's UART port idx.\n"
             "Raises RuntimeError \"data too long\" beyond req_max_size().")
        .def("uart_read", &Device::uart_read, arg("len"), idx,
             "Fetch what UART port idx has received, at most len bytes; returns 0 to len ints.");

    // lin_set_filter defaults len to 0 and type to LINChecksum.AUTO, so lin_set_filter(0x21) names
    // only the id; lin_read, like can_read, goes through the local wrapper and returns None when
    // the instance reports -1.
    dev.def("lin_set_mode", &Device::lin_set_mode, arg("mode"), idx,
            "Make LIN instance idx a COMMANDER or a RESPONDER (a LINMode member).")
        .def("lin_set_rate", &Device::lin_set_rate, arg("bitrate"), idx,
             "Set LIN instance idx's bit rate, in bit/s (e.g. 19200).")
        .def("lin_set_filter", &Device::lin_set_filter, arg("id"), arg("len") = 0,
             VORN_ENUM_ARG("type", LINChecksum, AUTO), idx,
             "Tell instance idx what to expect for frame id: len data bytes and its checksum model.")
        .def("lin_mode", &Device::lin_mode, idx, "LIN instance idx's current role, a LINMode member.")
        .def("lin_status", &Device::lin_status, idx,
             "The outcome of instance idx's last frame, as a LINStatus.")
        .def("lin_write", &Device::lin_write, arg("msg"), idx,
             "Send a LINMessage on LIN instance idx.\n"
             "Raises RuntimeError \"data too long\" for more than 8 data bytes; nothing is sent then.")
        .def("lin_read", &lin_read, arg("id") = 255, idx,
             "Ask LIN instance idx for frame id; returns a LINMessage, or None when no frame came.");
}

// Neither class gets a py::init, so Python cannot construct them; list_devices returns a vector of
// Device that pybind11's stl conversion turns into a list of Device objects.
void bind_factories(py::module_& m) {
    // Neither class has instances; each only carries its static factory,
    // whose arguments are positional only.
    py::class_<USBInterface>(m, "USBInterface", "Finds bridges on USB; see list_devices().")
        .def_static("list_devices", &USBInterface::list_devices,
                    "One Device per \"VORN USB\" interface found on USB; an empty list when there is none.\n"
                    "Raises RuntimeError \"libusb failed init\" when libusb cannot start.");
    // The __cause__ described in this docstring is set by the exception translator that module.cpp
    // registers, not by anything in this binding.
    py::class_<UARTInterface>(m, "UARTInterface", "Opens a bridge on a serial port; see get_device().")
        .def_static("get_device", &UARTInterface::get_device,
                    "Open a serial port exclusively and return its Device; arguments (port, baud), positional:\n"
                    "a path such as /dev/ttyACM0 (or COM3) and the rate in bit/s.\n"
                    "Raises RuntimeError \"couldn't open COM port\" with the system's reason in __cause__.");
}

}  // namespace vorn::python
