/*
 * Exposes linear and ridge regression to Python, each with a constructor, fit, predict and getters
 * for weights and bias. RegressionBase must already be registered, and its shared_ptr holder has
 * to be matched here, since pybind11 checks that a class and its base agree.
 */
#include "linear/linear_regression.hpp"
#include "linear/ridge_regression.hpp"
#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_linear_regression(py::module_& m) {
    py::enum_<LinearDecompositionMode>(m, "LinearDecompositionMode")
        .value("LU", LinearDecompositionMode::LU)
        .value("QR", LinearDecompositionMode::QR)
        .value("SVD", LinearDecompositionMode::SVD)
        .export_values();

    estimator_class<LinearRegression, RegressionBase, std::shared_ptr<LinearRegression>> cls(
        m, "LinearRegression");
    cls.def(py::init<LinearDecompositionMode>(), py::arg("mode") = LinearDecompositionMode::LU);
    def_fit_xy<LinearRegression>(cls);
    def_predict<LinearRegression>(cls);
    cls.def("get_weights", [](const LinearRegression& self) { return self.get_weights(); });
    cls.def("get_bias", &LinearRegression::get_bias);
}

void register_ridge_regression(py::module_& m) {
    estimator_class<RidgeRegression, RegressionBase, std::shared_ptr<RidgeRegression>> cls(
        m, "RidgeRegression");
    // lambda is a reserved word in Python, so RidgeRegression(lambda=0.5) is a syntax error;
    // callers pass the value by position or as **{"lambda": 0.5}.
    cls.def(py::init<double, bool>(), py::arg("lambda"), py::arg("penalize_bias") = false);
    def_fit_xy<RidgeRegression>(cls);
    def_predict<RidgeRegression>(cls);
    cls.def("get_weights", [](const RidgeRegression& self) { return self.get_weights(); });
    cls.def("get_bias", &RidgeRegression::get_bias);
}

}  // namespace bindings
}  // namespace quorbin
