#include "logistic/logistic_regression.hpp"
#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_logistic_regression(py::module_& m) {
    py::enum_<LogisticRegressionSolverType>(m, "LogisticRegressionSolverType")
        .value("LBFGS", LogisticRegressionSolverType::LBFGS)
        .value("NEWTON", LogisticRegressionSolverType::NEWTON)
        .value("CD", LogisticRegressionSolverType::CD)
        .export_values();

    // No Python base class and the default single-owner holder.
    estimator_class<LogisticRegression> cls(m, "LogisticRegression");
    cls.def(py::init<LogisticRegressionSolverType, double, double, int, double, double, double, int,
                     int>(),
            py::arg("solver") = LogisticRegressionSolverType::LBFGS, py::arg("lambda") = 1.0,
            py::arg("tol") = 1e-6, py::arg("maxIter") = 100, py::arg("ls_alpha_init") = 1.0,
            py::arg("ls_rho") = 0.5, py::arg("ls_c") = 1e-4, py::arg("history_size") = 10,
            py::arg("lbfgs_k") = 1);
    def_fit_xy<LogisticRegression>(cls);
    def_predict<LogisticRegression>(cls);
    // The native result is column-major (all class-0 probabilities first);
    // the adapter transposes it so that row i holds sample i.
    def_predict_proba<LogisticRegression>(cls);
    cls.def("get_weights", [](const LogisticRegression& self) { return self.get_weights(); });
    cls.def("get_bias", &LogisticRegression::get_bias);
}

}  // namespace bindings
}  // namespace quorbin
