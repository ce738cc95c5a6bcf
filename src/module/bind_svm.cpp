/*
 * Exposes the SVM classifier to Python: its constructor, the array entry points, the parameters it
 * was built with and the state left by a fit. Most array calls go through the shared adapters,
 * while the random feature map is checked and laid out here because its result needs a transpose.
 * ClassificationBase must be registered first.
 */
#include <string>
#include <vector>

#include "module/bindings.hpp"
#include "svm/svm_classification.hpp"

namespace quorbin {
namespace bindings {

void register_svm_classification(py::module_& m) {
    estimator_class<SVMClassification, ClassificationBase, std::shared_ptr<SVMClassification>> cls(
        m, "SVMClassification");
    // The first four arguments have no default. The kernel is a plain string rather than an
    // enumeration, so argument conversion accepts any text and cannot reject an unknown name.
    cls.def(py::init<double, double, int, std::string, bool, double, double, int, bool>(),
            py::arg("C"), py::arg("tol"), py::arg("max_passes"), py::arg("kernel"),
            py::arg("gamma_scale") = true, py::arg("gamma") = 0.1, py::arg("coef0") = 0.0,
            py::arg("degree") = 3, py::arg("approx_kernel") = false);
    def_fit_xy<SVMClassification>(cls);
    def_predict<SVMClassification>(cls);
    // The native result is row-major n x 2: (P(-1), P(+1)) for each sample.
    def_predict_proba<SVMClassification>(cls);
    cls.def("predict_score", [](SVMClassification& self, const InputArray& X) {
        // The native call takes a flat vector with its row and column counts, so the lambda adapts
        // it to predict_with, which supplies those from X. The message is passed whole, so it does
        // not carry the operation's name as those built by read_matrix do.
        return adapters::predict_with(
            X, "X must be 2-dimensional",
            [&self](const std::vector<double>& values, unsigned long n, unsigned long mm) {
                return self.predict_score(values, n, mm);
            });
    });

    cls.def("getC", &SVMClassification::getC);
    cls.def("getTol", &SVMClassification::getTol);
    cls.def("getMaxPasses", &SVMClassification::getMaxPasses);
    cls.def("getKernel", [](const SVMClassification& self) { return self.getKernel(); });
    cls.def("getGamma", &SVMClassification::getGamma);
    cls.def("getCoef0", &SVMClassification::getCoef0);
    cls.def("getDegree", &SVMClassification::getDegree);
    cls.def("getApproxKernel", &SVMClassification::getApproxKernel);
    cls.def("check_initialize", &SVMClassification::check_initialize);

    // Fitted state, for inspection.
    cls.def("get_alphas", [](const SVMClassification& self) { return self.get_alphas(); });
    cls.def("get_bias", &SVMClassification::get_bias);
    cls.def("get_weights", [](const SVMClassification& self) { return self.get_weights(); });
    cls.def("get_n_sweeps", &SVMClassification::get_n_sweeps);
    cls.def("get_stop_reason",
            [](const SVMClassification& self) { return self.get_stop_reason(); });
    cls.def("get_rff_weights",
            [](const SVMClassification& self) { return self.get_rff_weights(); });
    cls.def("get_rff_offsets",
            [](const SVMClassification& self) { return self.get_rff_offsets(); });
    // The fitted random feature map applied to X: an (n, 100) array.
    cls.def("compute_approx_features", [](const SVMClassification& self, const InputArray& X) {
        const adapters::MatrixInput in = adapters::read_matrix(X, "compute_approx_features");
        // Both conditions are needed: a model fitted without approx_kernel has no map to apply,
        // and one built with it has none until fit. Testing this before the feature count gives an
        // unfitted model this message instead of a misleading mismatch.
        if (!self.getApproxKernel() || !self.is_fitted())
            throw std::invalid_argument(
                "compute_approx_features: no fitted random feature map (fit with "
                "approx_kernel=True)");
        // The map is tied to the feature count seen by fit: after a fit on 4 features, an X with 5
        // is refused before any native work starts.
        if (in.view.m != self.fitted_feature_count())
            throw std::invalid_argument("compute_approx_features: X has " +
                                        std::to_string(in.view.m) +
                                        " features, but the map was drawn for " +
                                        std::to_string(self.fitted_feature_count()));
        std::vector<double> Z;
        self.compute_approx_features(adapters::to_vector(in.view), Z, in.view.n, in.view.m);
        // Z holds the n values of each feature in turn; row i of the result is sample i.
        const std::size_t n = in.view.n, k = SVMClassification::kRandomFeatures;
        OutputArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
        double* dst = out.mutable_data();
        // Transposes from feature-major to row-major. With n = 3 and k = 100, feature 1 of sample
        // 2 is read from Z[1 * 3 + 2] = Z[5] and written to dst[2 * 100 + 1] = dst[201].
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < k; ++c) dst[i * k + c] = Z[c * n + i];
        return out;
    });
}

}  // namespace bindings
}  // namespace quorbin
