// The contents of c_quorbin_core, for one instruction-set level: the module's
// entry point (src/module/loader/) checks the interpreter version ("Python
// version mismatch: ...") and creates the module, then calls
// quorbin_fill_core here. The classes and enumerations are registered in a
// fixed order, each enumeration just before the first class whose
// constructor uses it.
//
// Loading changes nothing in the process's floating-point state: every
// method that runs native work holds flush-to-zero for its own duration
// only (NativeCall, added by estimator_class to each method).
#include "module/bindings.hpp"
#include "module/common/call_guard.hpp"
#include "module/loader/level_entry.hpp"

QUORBIN_LEVEL_ENTRY(quorbin_fill_core, m) {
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
    install_pickle_policy(m);
}
