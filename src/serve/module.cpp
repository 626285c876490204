// vorn_serve._relay: the private native half of vorn-serve. It opens the
// local bridge with the library's own transports and runs the relay with
// Python's interpreter lock released, so that Python only parses options,
// picks the bridge and handles signals.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "relay.hpp"
#include "vorn/device.hpp"
#include "vorn/interface.hpp"

// See src/python/bindings.hpp: loading under another interpreter must reach
// the version check instead of failing on this symbol.
#pragma weak _PyThreadState_UncheckedGet

namespace py = pybind11;

namespace {

// A local bridge that vorn-serve may serve.
struct Bridge {
    vorn::Device device;

    std::string identity() const { return device.transport()->identity(); }
    std::string serial() const { return device.serial(); }
};

// The system's reason goes into the text: vorn-serve reports it in one line.
void translate_caused_error(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const vorn::detail::CausedError& e) {
        std::string text = std::string(e.what()) + ": " + e.reason();
        if (!e.filename().empty()) text += ": " + e.filename();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
    }
}

}  // namespace

PYBIND11_MODULE(_relay, m) {
    py::register_exception_translator(translate_caused_error);
    using release = py::call_guard<py::gil_scoped_release>;

    py::class_<Bridge>(m, "Bridge")
        .def_property_readonly("identity", &Bridge::identity)
        .def("serial", &Bridge::serial, release());

    m.def(
        "open_port", [](std::string path, int baud) { return Bridge{vorn::UARTInterface::get_device(std::move(path), baud)}; },
        py::arg("path"), py::arg("baud"), release());
    m.def(
        "usb_bridges",
        [] {
            std::vector<Bridge> found;
            for (auto& dev : vorn::USBInterface::list_devices()) found.push_back(Bridge{std::move(dev)});
            return found;
        },
        release());

    py::class_<vorn::serve::Relay>(m, "Relay")
        .def(py::init([](const Bridge& bridge, std::string host, int port, int max_clients) {
                 return std::make_unique<vorn::serve::Relay>(bridge.device.transport(),
                                                             vorn::serve::Options{std::move(host), port, max_clients});
             }),
             py::arg("bridge"), py::arg("host"), py::arg("port"), py::arg("max_clients"), release())
        .def_property_readonly("address", &vorn::serve::Relay::address)
        .def_property_readonly("gone", &vorn::serve::Relay::gone)
        .def("wait", &vorn::serve::Relay::wait, py::arg("seconds"), release())
        .def("stop", &vorn::serve::Relay::stop, release());
}
