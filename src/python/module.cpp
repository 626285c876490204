// The extension module `vorn`.
//
// PYBIND11_MODULE supplies the interpreter version check ("Python version
// mismatch: ..."), the single-phase module object without docstring, and the
// translation of errors raised during registration into ImportError.
#include "bindings.hpp"

PYBIND11_MODULE(vorn, m) {
    using namespace vorn::python;
    // Python attribute order follows this sequence; an enumeration used as a
    // default value must exist before the function that uses it.
    bind_inst_id(m);
    bind_can_types(m);
    bind_peripheral_enums(m);
    bind_lin_records(m);
    bind_device(m);
    bind_factories(m);
}
