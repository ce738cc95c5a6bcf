// Iteration counts of the iteratively fitted linear models, which the core
// classes record but c_quorbin_core does not report.
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "logistic/logistic_regression.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

void register_linear(py::module_& m) {
    m.def(
        "penalized_n_iter", [](const LassoRegression& e) { return e.get_n_iter(); },
        py::arg("estimator"),
        "Solver (FISTA or ADMM) iterations of the last successful fit (0 before).");
    m.def(
        "penalized_n_iter", [](const ElasticnetRegression& e) { return e.get_n_iter(); },
        py::arg("estimator"));
    m.def(
        "logistic_n_iter", [](const LogisticRegression& e) { return e.get_n_iter(); },
        py::arg("estimator"),
        "Minimiser (L-BFGS or Newton) iterations of the last successful fit (0 before).");
}

}  // namespace native
}  // namespace quorbin
