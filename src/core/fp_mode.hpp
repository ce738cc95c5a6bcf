#pragma once
// Flush-to-zero and denormals-are-zero for the duration of native work.
// Subnormal operands slow SSE/AVX arithmetic by two orders of magnitude, so
// the kernels run with both modes on; the caller's mode is restored on
// scope exit (return or exception), so nothing leaks into the rest of the
// process. Every parallel loop body (core/parallel.hpp) and every Python
// entry point holds one of these.
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace quorbin {

class ScopedFlushToZero {
public:
#if defined(__SSE__) || defined(__x86_64__)
    // Bit 15: flush-to-zero; bit 6: denormals-are-zero.
    static constexpr unsigned kBits = 0x8040;
    ScopedFlushToZero() : saved_(_mm_getcsr()) {
        if ((saved_ & kBits) != kBits) _mm_setcsr(saved_ | kBits);
    }
    ~ScopedFlushToZero() {
        if ((saved_ & kBits) != kBits) _mm_setcsr(saved_);
    }

private:
    unsigned saved_;
#else
    ScopedFlushToZero() {}
#endif
public:
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;
};

}  // namespace quorbin
