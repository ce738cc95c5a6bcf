// Iteration counts of the iteratively fitted linear models, which the core
// classes record but c_quorbin_core does not report, and the decision values
// of a logistic model.
#include <stdexcept>
#include <vector>

#include "core/matrix_utils.hpp"
#include "core/validation.hpp"
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "linear/linear_predict.hpp"
#include "logistic/logistic_regression.hpp"
#include "module/common/array_adapters.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

namespace {

// X w + b of a fitted logistic model: the decision value of every sample.
adapters::OutputArray logistic_decision(const LogisticRegression& model,
                                        const adapters::InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "decision_function");
    const std::vector<double>& w = model.get_weights();
    if (w.empty()) throw std::invalid_argument("LogisticRegression is not fitted: call fit first");
    check_feature_count(in.view.m, w.size());
    check_int32_sizes(in.view.n, in.view.m);
    const std::vector<double> scores = linear_predict(in.view, w, model.get_bias());
    return adapters::vector_1d(scores, scores.size());
}

}  // namespace

void register_linear(py::module_& m) {
    m.def("logistic_decision", &logistic_decision, py::arg("estimator"), py::arg("X"),
          py::call_guard<bindings::NativeCall>(),
          "Decision values X w + b (shape (n,)) of a fitted LogisticRegression; NaN or\n"
          "infinity in X show in the result.");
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
