#pragma once
// Cooperative interruption of long fits. The binding layer installs a hook
// that asks the interpreter for pending signals (Ctrl-C); the core stays
// free of Python and only polls it between iterations, trees or restarts,
// on the calling thread, never inside a parallel loop body.
#include <chrono>
#include <stdexcept>

namespace quorbin {

// Thrown by poll_interrupt when the hook reports a pending interrupt. The
// hook has already recorded the Python error; the binding layer rethrows it.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// Returns true when the current call should stop. Must be cheap.
using InterruptHook = bool (*)();

void set_interrupt_hook(InterruptHook hook);

// Throws Interrupted when the hook says so; a no-op without a hook. Call
// only from the thread that entered the native call.
void poll_interrupt();

// poll_interrupt at most once per interval of wall time: a call in between
// reads the monotonic clock and returns. For checks placed in loops whose
// steps can be cheap, and for work that runs with the interpreter lock
// released, where the hook takes the lock back for each check. The first
// check comes one interval after construction. Same threading rule as
// poll_interrupt.
class ThrottledPoll {
public:
    static constexpr std::chrono::milliseconds kInterval{50};

    ThrottledPoll() : next_(std::chrono::steady_clock::now() + kInterval) {}
    void operator()() {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + kInterval;
        poll_interrupt();
    }

private:
    std::chrono::steady_clock::time_point next_;
};

}  // namespace quorbin
