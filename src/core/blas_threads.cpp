#include "core/blas_threads.hpp"

#include <atomic>
#include <mutex>

#include <tbb/global_control.h>

#include "core/blas.hpp"

namespace quorbin {
namespace {

// Number of parallel loops in progress. The transitions 0 -> 1 and 1 -> 0
// change OpenBLAS's setting under `transition`; every other entry and exit
// only moves the count, without a lock.
std::atomic<int> active_loops{0};
std::mutex transition;
int saved_threads = 1;  // OpenBLAS's count before the outermost loop

}  // namespace

SerialBlasScope::SerialBlasScope() {
    int depth = active_loops.load(std::memory_order_acquire);
    while (depth > 0) {
        if (active_loops.compare_exchange_weak(depth, depth + 1, std::memory_order_acq_rel)) return;
    }
    std::lock_guard<std::mutex> lock(transition);
    if (active_loops.load(std::memory_order_acquire) == 0) {
        saved_threads = openblas_get_num_threads();
        // Limited to one thread, oneTBB runs the loop on the caller alone:
        // its BLAS calls may then have OpenBLAS's threads to themselves.
        const bool pooled =
            tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
        if (!pooled) saved_threads = 1;
        if (saved_threads > 1) openblas_set_num_threads(1);
    }
    active_loops.fetch_add(1, std::memory_order_acq_rel);
}

SerialBlasScope::~SerialBlasScope() {
    int depth = active_loops.load(std::memory_order_acquire);
    while (depth > 1) {
        if (active_loops.compare_exchange_weak(depth, depth - 1, std::memory_order_acq_rel)) return;
    }
    std::lock_guard<std::mutex> lock(transition);
    if (active_loops.fetch_sub(1, std::memory_order_acq_rel) == 1 && saved_threads > 1)
        openblas_set_num_threads(saved_threads);
}

int blas_thread_count() {
    return openblas_get_num_threads();
}

}  // namespace quorbin
