#pragma once
// OpenBLAS and oneTBB each keep a pool of threads sized to the machine.
// Inside one of our parallel loops every core already runs a oneTBB worker,
// so a BLAS call made from a loop body must not fan out over OpenBLAS's pool
// as well: that would put two busy threads on each core, trading places and
// evicting each other's caches. While any of our parallel loops runs,
// OpenBLAS is held to one thread, and the count it had is given back when
// the outermost loop ends; BLAS calls made outside loops keep every thread,
// and so do calls from loops while oneTBB is limited to a single thread.
//
// OpenBLAS's thread count is one process-wide setting (the installed
// version has no per-thread one), so the hold is process-wide and counted:
// nested loops (a forest's trees, each running its own split-search loops,
// on worker threads) only add to the count.
#include <optional>

namespace quorbin {

class SerialBlasScope {
public:
    SerialBlasScope();
    ~SerialBlasScope();
    SerialBlasScope(const SerialBlasScope&) = delete;
    SerialBlasScope& operator=(const SerialBlasScope&) = delete;
};

// Holds OpenBLAS to one thread for the scope when the BLAS and LAPACK work
// in it (flops) is too small to gain from more. OpenBLAS splits a call
// statically among its threads and waits for all of them: for a small call,
// waking the pool costs more than it saves, and on a loaded machine a thread
// that is not scheduled at once stalls the call for a whole time slice (a
// 64-feature PCA fit took 8 ms instead of 0.6 ms that way).
class SmallBlasScope {
public:
    // About a millisecond of work on one core.
    static constexpr double kThreadedFlops = 2e7;
    explicit SmallBlasScope(double flops) {
        if (flops < kThreadedFlops) hold_.emplace();
    }

private:
    std::optional<SerialBlasScope> hold_;
};

// Flops of a Cholesky factorisation of order p and its solve with one
// right-hand side (p^3 / 3 + 2 p^2), the most that the small dense systems
// of the least squares solvers take; for SmallBlasScope.
inline double small_solve_flops(int p) {
    const double order = static_cast<double>(p);
    return order * order * order / 3.0 + 2.0 * order * order;
}

// The number of threads OpenBLAS would use for a call made now.
int blas_thread_count();

}  // namespace quorbin
