// The fits of c_quorbin_core objects that the front runs as they are
// specified (least squares, ridge, an unweighted tree, PCA, the Platt and
// random-feature models of the SVM front): the same fit as the object's own
// method, with the interpreter lock released while it runs.
#include "core/estimator_base.hpp"
#include "module/common/array_adapters.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

namespace {

void fit_supervised(EstimatorBase& estimator, const adapters::InputArray& X,
                    const adapters::InputArray& y) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "fit");
    const adapters::TargetInput targets =
        adapters::read_targets(y, static_cast<unsigned long>(in.view.n));
    bindings::without_gil([&] { estimator.fit_view(in.view, targets.data); });
}

void fit_unsupervised(UnsupervisedEstimatorBase& estimator, const adapters::InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "fit");
    bindings::without_gil([&] { estimator.fit_view(in.view); });
}

}  // namespace

void register_fitting(py::module_& m) {
    m.def("fit", &fit_unsupervised, py::arg("estimator"), py::arg("X"),
          py::call_guard<bindings::NativeCall>(),
          "estimator.fit(X) of a c_quorbin_core estimator, with the interpreter lock\n"
          "released while it runs; fit(estimator, X, y) likewise for supervised ones.");
    m.def("fit", &fit_supervised, py::arg("estimator"), py::arg("X"), py::arg("y"),
          py::call_guard<bindings::NativeCall>());
}

}  // namespace native
}  // namespace quorbin
