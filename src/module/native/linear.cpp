// Predictions of the least-squares models together with whether they came out
// finite, iteration counts of the iteratively fitted linear models, which the
// core classes record but c_quorbin_core does not report, and the decision
// values of a core logistic model.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/blas.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "linear/linear_predict.hpp"
#include "logistic/logistic_regression.hpp"
#include "module/common/array_adapters.hpp"
#include "module/common/sparse_adapter.hpp"
#include "module/native/native_module.hpp"
#include "module/native/prediction.hpp"
#include "sparse/sparse_ops.hpp"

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

// X w + b of a linear model with weights w (m values) and bias b, for a C- or
// Fortran-ordered float64 X (n, m), with whether every value was finite.
py::tuple linear_predict_checked(const adapters::InputArray& X,
                                 const py::array_t<double, py::array::c_style>& weights,
                                 double bias) {
    const Samples samples = read_samples(X);
    if (weights.ndim() != 1) throw std::invalid_argument("predict: weights must be 1-dimensional");
    check_feature_count(samples.m, static_cast<std::size_t>(weights.shape(0)));
    check_int32_sizes(samples.n, samples.m);
    py::array_t<double> result(static_cast<py::ssize_t>(samples.n));
    if (samples.n == 0) return py::make_tuple(result, true);
    double* values = result.mutable_data();
    const double* w = weights.data();
    const bool finite = bindings::without_gil(
        [&] { return decision_values(samples, w, bias, values, [](std::size_t, std::size_t) {}); });
    return py::make_tuple(result, finite);
}

// X w + b for a CSR or CSC sparse X (n, m).
py::array_t<double> sparse_linear_predict(const py::object& X,
                                          const py::array_t<double, py::array::c_style>& weights,
                                          double bias) {
    const adapters::SparseInput in = adapters::read_compressed(X);
    if (weights.ndim() != 1) throw std::invalid_argument("predict: weights must be 1-dimensional");
    check_feature_count(in.view.m, static_cast<std::size_t>(weights.shape(0)));
    py::array_t<double> result(static_cast<py::ssize_t>(in.view.n));
    double* values = result.mutable_data();
    const double* w = weights.data();
    bindings::without_gil([&] {
        sparse::times_dense(in.view, w, 1, values);
        for (std::size_t i = 0; i < in.view.n; ++i) values[i] += bias;
    });
    return result;
}

}  // namespace

void register_linear(py::module_& m) {
    m.def("sparse_linear_predict", &sparse_linear_predict, py::arg("X"), py::arg("weights"),
          py::arg("bias"), py::call_guard<bindings::NativeCall>(),
          "X w + b (shape (n,)) for a CSR or CSC sparse X (n, m), m weights w and the bias b.");
    m.def("linear_predict", &linear_predict_checked, py::arg("X"), py::arg("weights"),
          py::arg("bias"), py::call_guard<bindings::NativeCall>(),
          "(values, finite) for a C- or Fortran-ordered float64 X (n, m): X w + b (shape\n"
          "(n,)) for m weights w and the bias b, and whether every value was finite.");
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
