/*
 * Exposes the k-means estimator to Python, with fit, predict and transform calls going through the
 * shared array adapters. UnsupervisedEstimatorBase must be registered before this runs, because
 * pybind11 refuses a class whose base it does not know.
 */
#include "cluster/kmeans.hpp"
#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_kmeans(py::module_& m) {
    py::enum_<KMeansAlgorithm>(m, "KMeansAlgorithm")
        .value("STANDARD", KMeansAlgorithm::STANDARD)
        .value("ELKAN", KMeansAlgorithm::ELKAN)
        .value("HAMERLY", KMeansAlgorithm::HAMERLY)
        .export_values();

    estimator_class<KMeans, UnsupervisedEstimatorBase, std::shared_ptr<KMeans>> cls(m, "KMeans");
    // The default algorithm is converted to a Python object while this statement runs, so
    // KMeansAlgorithm has to be registered above it.
    cls.def(py::init<int, int, double, KMeansAlgorithm, bool>(), py::arg("n_clusters"),
            py::arg("max_iter"), py::arg("tol"), py::arg("algorithm") = KMeansAlgorithm::STANDARD,
            py::arg("use_kdtree") = false);
    def_fit_x<KMeans>(cls);
    def_predict<KMeans>(cls);
    // The native transform lays out sample i's k distances together.
    def_transform<KMeans>(cls);
    def_fit_predict<KMeans>(cls);
    def_fit_transform<KMeans>(cls);
    cls.def("get_centroids", [](const KMeans& self) { return self.get_centroids(); });
    cls.def("check_initialize", &KMeans::check_initialize);
}

}  // namespace bindings
}  // namespace quorbin
