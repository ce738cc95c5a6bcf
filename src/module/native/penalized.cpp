// The lasso and the elastic net as scikit-learn fits them: an intercept that
// no penalty touches, found by centring the columns of X and y. The core
// classes centre implicitly (inside their Gram matrix and products), so the
// caller's X is read in place, never copied or written.
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "module/common/array_adapters.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

namespace {

template <class Model>
void fit_centred(Model& model, const adapters::InputArray& X, const adapters::InputArray& y) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "fit");
    const adapters::TargetInput targets =
        adapters::read_targets(y, static_cast<unsigned long>(in.view.n));
    model.fit_centred(in.view, targets.data);
}

}  // namespace

void register_penalized(py::module_& m) {
    m.def("penalized_fit_centred", &fit_centred<LassoRegression>, py::arg("estimator"),
          py::arg("X"), py::arg("y"), py::call_guard<bindings::NativeCall>(),
          "Fits the estimator with an unpenalised intercept: X (n, m) and y are centred\n"
          "implicitly (X, read feature-major as fit reads it, is neither copied nor written),\n"
          "and get_bias() then returns the intercept of the uncentred data. Column or target\n"
          "sums that overflow raise OverflowError; other errors as fit.");
    m.def("penalized_fit_centred", &fit_centred<ElasticnetRegression>, py::arg("estimator"),
          py::arg("X"), py::arg("y"), py::call_guard<bindings::NativeCall>());
}

}  // namespace native
}  // namespace quorbin
