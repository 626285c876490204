// Internal to the extension module: the registration steps that module.cpp
// runs in order. Each step registers its Python types on `m`.
#pragma once

#include <pybind11/pybind11.h>

// pybind11 built for 3.12 calls _PyThreadState_UncheckedGet, which later
// interpreters lack. The interpreter loads extensions with RTLD_NOW, so a
// strong reference would make loading under them fail with "undefined symbol"
// before PyInit_vorn can run its version check and raise the proper
// ImportError. A weak reference resolves normally under 3.12 and is never
// called elsewhere, since the version check comes first.
#pragma weak _PyThreadState_UncheckedGet

// A keyword argument whose default is an enumeration member, shown in
// signatures as "Enum.MEMBER" instead of its repr ("<Enum.MEMBER: 0>").
#define VORN_ENUM_ARG(name, Enum, Member) \
    pybind11::arg_v(name, Enum::Member, #Enum "." #Member)

namespace vorn::python {

namespace py = pybind11;

void bind_inst_id(py::module_& m);
// CANMode, CANState, CANMessage.
void bind_can_types(py::module_& m);
// I2CFreq, GPIODir, GPIOPull, UARTParity, UARTStop, LINMode, LINChecksum.
void bind_peripheral_enums(py::module_& m);
// LINStatus, LINMessage; LINChecksum must already be registered.
void bind_lin_records(py::module_& m);
// Device; every enumeration used as a default must already be registered.
void bind_device(py::module_& m);
// USBInterface, UARTInterface.
void bind_factories(py::module_& m);

}  // namespace vorn::python
