// The process-level controls of the native runtime: the floating-point
// mode (for tests that check nothing leaks) and the format version of the
// serialised estimator states.
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

void register_runtime(py::module_& m) {
    m.def("flush_to_zero_enabled", []() {
#if defined(__SSE__) || defined(__x86_64__)
        return (_mm_getcsr() & 0x8040u) != 0;
#else
        return false;
#endif
    }, "True when flush-to-zero or denormals-are-zero is on for the calling thread.");
}

}  // namespace native
}  // namespace quorbin
