// Module entry point: PYBIND11_MODULE checks the interpreter version
// ("Python version mismatch: ...") and creates the module; the classes and
// enumerations are then registered in a fixed order, each enumeration just
// before the first class whose constructor uses it.
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "module/bindings.hpp"
#include "module/common/call_guard.hpp"

namespace {

// Flush-to-zero (bit 15) and denormals-are-zero (bit 6) for the thread that
// loads the module, set as a load-time initialiser.
struct FlushDenormalsToZero {
    FlushDenormalsToZero() {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
    }
};
const FlushDenormalsToZero flush_denormals_to_zero;

}  // namespace

PYBIND11_MODULE(c_quorbin_core, m) {
    using namespace quorbin::bindings;
    m.doc() = "Quorbin core module with multiple ML algorithms";
    install_call_support(m);
    register_estimator_bases(m);
    register_linear_regression(m);
    register_ridge_regression(m);
    register_lasso_regression(m);
    register_elasticnet_regression(m);
    register_logistic_regression(m);
    register_decision_tree(m);
    register_random_forest(m);
    register_svm_classification(m);
    register_pca(m);
    register_kmeans(m);
}
