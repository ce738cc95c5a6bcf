/*
 * Holds one process-wide hook in an atomic pointer; a poll loads it once, so the null test and the
 * call see the same hook.
 */
#include "core/interrupt.hpp"

#include <atomic>

namespace quorbin {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) {
    g_hook.store(hook, std::memory_order_release);
}

void poll_interrupt() {
    const InterruptHook hook = g_hook.load(std::memory_order_acquire);
    if (hook != nullptr && hook()) throw Interrupted();
}

}  // namespace quorbin
