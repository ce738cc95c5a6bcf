/*
 * Exposes the lasso and elastic net regressions to Python, each preceded by the enumeration of its
 * solver modes. The two enumerations share their member names but are unrelated types, so the
 * order in which the two functions run decides what the module-level names mean.
 */
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_lasso_regression(py::module_& m) {
    // Once the elastic net is registered too, a caller must write LassoSolverMode.ADMM here: the
    // bare module-level ADMM is then an ElasticNetSolverMode, which the lasso constructor rejects
    // with TypeError.
    py::enum_<LassoSolverMode>(m, "LassoSolverMode")
        .value("FISTA", LassoSolverMode::FISTA)
        .value("ADMM", LassoSolverMode::ADMM)
        .export_values();

    estimator_class<LassoRegression, RegressionBase, std::shared_ptr<LassoRegression>> cls(
        m, "LassoRegression");
    cls.def(py::init<double, int, double, LassoSolverMode, double, bool>(), py::arg("lambda"),
            py::arg("max_iter"), py::arg("tol"), py::arg("mode") = LassoSolverMode::FISTA,
            py::arg("admm_rho") = 1.0, py::arg("penalize_bias") = false);
    def_fit_xy<LassoRegression>(cls);
    def_predict<LassoRegression>(cls);
    cls.def("get_weights", [](const LassoRegression& self) { return self.get_weights(); });
    cls.def("get_bias", &LassoRegression::get_bias);
}

// Registered after the lasso, so the module-level FISTA and ADMM exported here
// replace the lasso's: they are the ElasticNetSolverMode members.
void register_elasticnet_regression(py::module_& m) {
    py::enum_<ElasticNetSolverMode>(m, "ElasticNetSolverMode")
        .value("FISTA", ElasticNetSolverMode::FISTA)
        .value("ADMM", ElasticNetSolverMode::ADMM)
        .export_values();

    estimator_class<ElasticnetRegression, RegressionBase, std::shared_ptr<ElasticnetRegression>>
        cls(m, "ElasticnetRegression");
    // Both penalties come first and have no default, so max_iter is the third argument here but
    // the second of the lasso: ElasticnetRegression(0.1, 0.2, 500, 1e-4) against
    // LassoRegression(0.1, 500, 1e-4).
    cls.def(py::init<double, double, int, double, ElasticNetSolverMode, double, bool>(),
            py::arg("lambda1"), py::arg("lambda2"), py::arg("max_iter"), py::arg("tol"),
            py::arg("mode") = ElasticNetSolverMode::FISTA, py::arg("admm_rho") = 1.0,
            py::arg("penalize_bias") = false);
    def_fit_xy<ElasticnetRegression>(cls);
    def_predict<ElasticnetRegression>(cls);
    cls.def("get_weights", [](const ElasticnetRegression& self) { return self.get_weights(); });
    cls.def("get_bias", &ElasticnetRegression::get_bias);
}

}  // namespace bindings
}  // namespace quorbin
