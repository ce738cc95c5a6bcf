#pragma once
// What every Python entry point of both extensions shares beyond array
// conversion: the floating-point guard held for the duration of a native
// call, and the translation of a cooperative interrupt into the pending
// Python KeyboardInterrupt.
#include <pybind11/pybind11.h>

#include "core/fp_mode.hpp"

namespace quorbin {
namespace bindings {

namespace py = pybind11;

// Use as py::call_guard<NativeCall>() on methods that run native work:
// flush-to-zero on the calling thread for the call only.
using NativeCall = ScopedFlushToZero;

// Runs work() with the interpreter lock released, so that other Python
// threads run meanwhile: for native work that touches no Python object
// (arrays are read and allocated before, results wrapped after). Polls for
// interrupts inside it take the lock back briefly (see the hook below).
// The c_quorbin_core classes keep the lock through their calls; the
// private extension's entry points release it this way.
template <class Work>
auto without_gil(Work&& work) -> decltype(work()) {
    py::gil_scoped_release release;
    return work();
}

// Installs the interrupt hook (pending signals on the calling thread) and
// the exception translator for quorbin::Interrupted and AllocationTooLarge.
// Called once by each extension's module initialiser.
void install_call_support(py::module_& m);

}  // namespace bindings
}  // namespace quorbin
