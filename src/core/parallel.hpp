#pragma once
// The parallel loops of the library, in one place. Every body runs with
// flush-to-zero on (core/fp_mode.hpp) and restores the worker's mode after,
// so oneTBB's threads carry no floating-point state out of our loops. While
// a loop runs, BLAS calls from its bodies run on one thread each
// (core/blas_threads.hpp): the loop already occupies every core.
#include <cstddef>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/blas_threads.hpp"
#include "core/fp_mode.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quorbin {

// The thread that entered a parallel loop and the CPU it ran on then.
struct LoopOrigin {
#if defined(__linux__)
    pthread_t thread{};
#endif
    int cpu = -1;
};
LoopOrigin loop_origin();

// Called by each chunk of a loop: a pool thread that finds itself on the CPU
// where the loop's caller runs moves to another CPU that its affinity mask
// allows, and the mask is left as it was. After the cores have been idle for
// a few milliseconds, Linux may wake a pool thread on the CPU of the thread
// that wakes it (on a two-CPU virtual machine it did so every time after 5
// ms of idle); the two then share one core until the load balancer
// separates them, which can take as long as a whole short loop (a
// 200,000 x 50 least-squares fit took 13 ms instead of 9). Costs one CPU
// query per chunk otherwise.
void leave_callers_cpu(const LoopOrigin& origin);

// body(begin, end) over [0, count) in chunks of at least `grain` indices.
template <class Body>
void parallel_ranges(std::size_t count, std::size_t grain, Body&& body) {
    if (count == 0) return;
    SerialBlasScope serial_blas;
    const LoopOrigin origin = loop_origin();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain ? grain : 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          leave_callers_cpu(origin);
                          ScopedFlushToZero ftz;
                          body(r.begin(), r.end());
                      });
}

// body(begin, end) over [0, count) split into fixed blocks of `block`
// indices (the last may be shorter): one task per block, so per-block
// scratch sized for `block` rows is always enough.
template <class Body>
void parallel_blocks(std::size_t count, std::size_t block, Body&& body) {
    if (count == 0) return;
    if (block == 0) block = 1;
    const std::size_t blocks = (count + block - 1) / block;
    SerialBlasScope serial_blas;
    const LoopOrigin origin = loop_origin();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          leave_callers_cpu(origin);
                          ScopedFlushToZero ftz;
                          for (std::size_t b = r.begin(); b != r.end(); ++b) {
                              const std::size_t begin = b * block;
                              const std::size_t end = begin + block < count ? begin + block : count;
                              body(begin, end);
                          }
                      });
}

// Reduction of chunk(begin, end, partial) -> partial over [0, count),
// partials combined by join(a, b).
template <class T, class Chunk, class Join>
T parallel_sum(std::size_t count, std::size_t grain, T identity, Chunk&& chunk, Join&& join) {
    if (count == 0) return identity;
    SerialBlasScope serial_blas;
    const LoopOrigin origin = loop_origin();
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, count, grain ? grain : 1), identity,
        [&](const tbb::blocked_range<std::size_t>& r, T partial) {
            leave_callers_cpu(origin);
            ScopedFlushToZero ftz;
            return chunk(r.begin(), r.end(), std::move(partial));
        },
        join);
}

}  // namespace quorbin
