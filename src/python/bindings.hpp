// Internal to the extension module: the registration steps that module.cpp
// runs in order. Each step registers its Python types on `m`.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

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

// Byte vectors cross into Python item by item, and payloads run to 64 KiB, so
// the usual shapes take a direct path: an exact list or tuple of exact ints,
// and an exact bytearray, in; a list of cached small ints out. Everything else
// (ranges, other sequences, subclasses, bools, objects with __index__) goes
// through pybind11's own sequence conversion, and so does any sequence the
// direct path cannot finish, from its start: which values are accepted, and
// the errors for the rest, stay exactly pybind11's.
// Declared here, before any binding uses the conversion, so that every
// translation unit of the module sees the same one.
namespace pybind11::detail {

template <>
struct type_caster<std::vector<uint8_t>> : list_caster<std::vector<uint8_t>, uint8_t> {
    using generic = list_caster<std::vector<uint8_t>, uint8_t>;

    bool load(handle src, bool convert) {
        PyObject* obj = src.ptr();
        if (obj != nullptr && PyByteArray_CheckExact(obj)) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
            value.assign(bytes, bytes + PyByteArray_GET_SIZE(obj));
            return true;
        }
        if (obj == nullptr || !(PyList_CheckExact(obj) || PyTuple_CheckExact(obj)))
            return generic::load(src, convert);
        // No Python code runs in this loop, so the sequence cannot change under it.
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        PyObject** items = PySequence_Fast_ITEMS(obj);
        value.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = items[i];
            if (!PyLong_CheckExact(item)) return generic::load(src, convert);
            const auto* number = reinterpret_cast<PyLongObject*>(item);
            // An int that is not compact is far outside 0..255.
            if (!PyUnstable_Long_IsCompact(number)) return false;
            const Py_ssize_t v = PyUnstable_Long_CompactValue(number);
            if (v < 0 || v > 255) return false;
            value[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v);
        }
        return true;
    }

    static handle cast(const std::vector<uint8_t>& src, return_value_policy, handle) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(src.size()));
        if (list == nullptr) return handle();  // MemoryError is set
        PyObject* const* ints = byte_values();
        for (std::size_t i = 0; i < src.size(); ++i)
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(ints[src[i]]));
        return list;
    }

private:
    // The int objects 0..255, looked up once: the interpreter caches them
    // (in 3.12 they are immortal), so this holds them for the process's life.
    static PyObject* const* byte_values() {
        static PyObject* const* const table = [] {
            static PyObject* ints[256];
            for (long v = 0; v < 256; ++v) ints[v] = PyLong_FromLong(v);
            return ints;
        }();
        return table;
    }
};

}  // namespace pybind11::detail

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
// Tracing and recording, when the environment asks for them; adds no names.
void install_exchange_observer();

}  // namespace vorn::python
