// The extension module `vorn`.
//
// PYBIND11_MODULE supplies the interpreter version check ("Python version
// mismatch: ..."), the single-phase module object without docstring, and the
// translation of errors raised during registration into ImportError.
#include "bindings.hpp"
#include "errors.hpp"

namespace {

// A failure with a reason from the system stays a RuntimeError with its fixed
// text; the reason becomes its __cause__, an OSError (FileNotFoundError,
// PermissionError, ... as Python maps the errno) naming the port.
void translate_caused_error(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const vorn::detail::CausedError& e) {
        PyObject* cause = e.filename().empty()
                              ? PyObject_CallFunction(PyExc_OSError, "(is)", e.os_errno(), e.reason().c_str())
                              : PyObject_CallFunction(PyExc_OSError, "(iss)", e.os_errno(), e.reason().c_str(),
                                                      e.filename().c_str());
        if (cause == nullptr) {
            // Only a broken reason text gets here: the message alone still goes out.
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause)), cause);
        Py_DECREF(cause);
        pybind11::raise_from(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

PYBIND11_MODULE(vorn, m) {
    using namespace vorn::python;
    pybind11::register_exception_translator(translate_caused_error);
    // Python attribute order follows this sequence; an enumeration used as a
    // default value must exist before the function that uses it.
    bind_inst_id(m);
    bind_can_types(m);
    bind_peripheral_enums(m);
    bind_lin_records(m);
    bind_device(m);
    bind_factories(m);
    install_exchange_observer();
}
