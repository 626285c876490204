// Tracing and session recording for any program: when VORN_TRACE or
// VORN_RECORD is set at import, every exchange goes to the companion package
// vorn_trace, which formats and writes it. Nothing here is a name of `vorn`.
#include <chrono>
#include <cstdlib>
#include <string>

#include "bindings.hpp"
#include "vorn/interface.hpp"
#include "vorn/observer.hpp"

namespace vorn::python {

namespace {

bool set_in_environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

py::bytes as_bytes(const std::vector<uint8_t>& v) {
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

// Hands each exchange to a Python callable. The call happens inside the
// exchange's own Python call, so the interpreter lock is normally held
// already; whatever the callable raises is reported and dropped, never
// passed on as the exchange's result.
class PythonObserver final : public ExchangeObserver {
public:
    explicit PythonObserver(py::object callback) : callback_(callback.release().ptr()) {}

    void on_exchange(const Exchange& ex) noexcept override {
        py::gil_scoped_acquire gil;
        try {
            const RequestHeader& h = ex.request.header;
            const std::string where = ex.transport.identity();
            // A port path is bytes to the system; Python decodes it as it does file names.
            auto transport = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeFSDefaultAndSize(where.data(), static_cast<Py_ssize_t>(where.size())));
            if (!transport) throw py::error_already_set();
            const double started =
                std::chrono::duration<double>(ex.started.time_since_epoch()).count();
            const double took = std::chrono::duration<double>(ex.took).count();
            py::object retcode = py::none(), answer = py::none(), error = py::none();
            if (ex.response != nullptr) {
                retcode = py::int_(ex.response->header.retcode);
                answer = as_bytes(ex.response->payload);
            } else {
                error = py::str(ex.error);
            }
            const py::handle callback(callback_);
            callback(transport, h.periph_id, h.periph_idx, h.periph_fn,
                     as_bytes(ex.request.payload), retcode, answer, error, started, took);
        } catch (py::error_already_set& e) {
            // A Ctrl-C that landed in the callback is raised again once the
            // exchange has returned; anything else is shown as unraisable.
            if (e.matches(PyExc_KeyboardInterrupt))
                PyErr_SetInterrupt();
            else
                e.discard_as_unraisable("vorn exchange observer");
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(nullptr);
        }
    }

private:
    PyObject* callback_;  // kept for the process's life, as the observer is
};

}  // namespace

void install_exchange_observer() {
    if (!set_in_environment("VORN_TRACE") && !set_in_environment("VORN_RECORD")) return;
    // Reads both variables itself; an unusable file name fails the import here.
    py::object callback = py::module_::import("vorn_trace.observer").attr("from_environment")();
    if (callback.is_none()) return;
    set_exchange_observer(new PythonObserver(callback));
    // Exchanges made while the interpreter shuts down are not traced.
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] {
            // Removal waits for a call in progress, which may be waiting
            // for the interpreter lock in another thread.
            py::gil_scoped_release unlocked;
            set_exchange_observer(nullptr);
        }));
}

}  // namespace vorn::python
