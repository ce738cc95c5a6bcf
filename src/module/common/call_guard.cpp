#include "module/common/call_guard.hpp"

#include "core/interrupt.hpp"
#include "core/validation.hpp"

namespace quorbin {
namespace bindings {

namespace {

thread_local int calling_thread_limit = 0;

// The identity of the interpreter's main thread, the only thread on which
// Python runs signal handlers.
unsigned long main_thread_ident = 0;

// Runs the interpreter's signal handlers; a pending Ctrl-C leaves
// KeyboardInterrupt set and reports true. Called on the thread that entered
// the native call, which holds the interpreter lock, or released it for the
// work (without_gil) and takes it back here for the check.
bool python_signals_pending() {
    // Elsewhere PyErr_CheckSignals has nothing to do, and taking the lock
    // back only to learn that would make a fit wait for the lock at every
    // check while other threads run Python: a grid search of logistic fits
    // on two Dask workers (fits in the task thread, beside each worker's
    // event loop) took 9.5 s that way, against 6.8 s without.
    if (PyThread_get_thread_ident() != main_thread_ident) return false;
    if (PyGILState_Check()) return PyErr_CheckSignals() != 0;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool pending = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return pending;
}

}  // namespace

int call_thread_limit() {
    return calling_thread_limit;
}

int exchange_call_thread_limit(int limit) {
    const int previous = calling_thread_limit;
    calling_thread_limit = limit > 0 ? limit : 0;
    return previous;
}

void install_call_support(py::module_& /*m*/) {
    main_thread_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    set_interrupt_hook(&python_signals_pending);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Interrupted&) {
            // The handler already set the Python error (KeyboardInterrupt,
            // or whatever a custom handler raised).
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        } catch (const AllocationTooLarge& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const py::reference_cast_error&) {
            // An argument that must be a native object is not one: None,
            // or an object made by Cls.__new__(Cls) whose constructor
            // never ran (the bindings take every object by reference).
            PyErr_SetString(PyExc_TypeError,
                            "the object is not initialised: its constructor never ran "
                            "(or None was passed where an object is required)");
        }
    });
}

}  // namespace bindings
}  // namespace quorbin
