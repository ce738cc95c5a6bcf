#pragma once
// What every Python entry point of both extensions shares beyond array
// conversion: the floating-point guard held for the duration of a native
// call, and the translation of a cooperative interrupt into the pending
// Python KeyboardInterrupt.
#include <pybind11/pybind11.h>

#include <optional>

#include <tbb/task_arena.h>

#include "core/blas_threads.hpp"
#include "core/fp_mode.hpp"

namespace quorbin {
namespace bindings {

namespace py = pybind11;

// The thread count the calling thread asked for the native calls it makes,
// 0 when it asked for none (every call uses the process-wide pool). Kept per
// thread: a limit set by one Python thread never applies to another's calls.
int call_thread_limit();

// Sets the calling thread's limit (0 or less: none) and returns the previous.
int exchange_call_thread_limit(int limit);

// Use as py::call_guard<NativeCall>() on methods that run native work:
// flush-to-zero on the calling thread for the call only.
using NativeCall = ScopedFlushToZero;

// Runs work() with the interpreter lock released, so that other Python
// threads run meanwhile: for native work that touches no Python object
// (arrays are read and allocated before, results wrapped after). Polls for
// interrupts inside it take the lock back briefly (see the hook below).
// The c_quorbin_core classes keep the lock through their calls; the
// private extension's entry points release it this way.
//
// When the calling thread has set a per-call thread limit (an estimator's
// n_jobs, see exchange_call_thread_limit), the work runs in a oneTBB arena
// of that many slots, the calling thread included: its parallel loops use
// at most that many threads, while calls from other threads keep the
// process-wide pool. OpenBLAS has only a process-wide thread count; when
// the limit is below it, BLAS calls are held to one thread for the call, as
// inside our parallel loops (a limit is never exceeded, at the price of
// serial BLAS for limits between one and OpenBLAS's count).
template <class Work>
auto without_gil(Work&& work) -> decltype(work()) {
    py::gil_scoped_release release;
    const int limit = call_thread_limit();
    if (limit <= 0) return work();
    std::optional<SerialBlasScope> serial_blas;
    if (limit < blas_thread_count()) serial_blas.emplace();
    tbb::task_arena arena(limit, 1);
    return arena.execute(work);
}

// Installs the interrupt hook (pending signals on the calling thread) and
// the exception translator for quorbin::Interrupted and AllocationTooLarge.
// Called once by each extension's module initialiser.
void install_call_support(py::module_& m);

}  // namespace bindings
}  // namespace quorbin
