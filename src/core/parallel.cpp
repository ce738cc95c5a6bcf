#include "core/parallel.hpp"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace quorbin {

#if defined(__linux__)

LoopOrigin loop_origin() {
    return {pthread_self(), sched_getcpu()};
}

void leave_callers_cpu(const LoopOrigin& origin) {
    if (origin.cpu < 0 || pthread_equal(pthread_self(), origin.thread)) return;
    if (sched_getcpu() != origin.cpu) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    if (!CPU_ISSET(origin.cpu, &allowed) || CPU_COUNT(&allowed) < 2) return;
    // Leaving the CPU out of the thread's mask moves the thread off it at
    // once; the mask it had is then given back, and the thread stays where
    // it was moved until the scheduler moves it again.
    cpu_set_t others = allowed;
    CPU_CLR(origin.cpu, &others);
    if (sched_setaffinity(0, sizeof others, &others) != 0) return;
    sched_setaffinity(0, sizeof allowed, &allowed);
}

#else

LoopOrigin loop_origin() {
    return {};
}

void leave_callers_cpu(const LoopOrigin&) {}

#endif

}  // namespace quorbin
