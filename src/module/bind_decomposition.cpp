#include "decomposition/pca.hpp"
#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

void register_pca(py::module_& m) {
    estimator_class<PCA, UnsupervisedEstimatorBase, std::shared_ptr<PCA>> cls(m, "PCA");
    cls.def(py::init<int>());
    def_fit_x<PCA>(cls);
    def_transform<PCA>(cls);
    // Refits on its argument, then returns every sample's coordinate along
    // component 0.
    def_fit_predict<PCA>(cls, "predict");
    def_fit_transform<PCA>(cls);
    cls.def("get_n_components", &PCA::get_n_components);
    cls.def("get_mean", [](const PCA& self) { return self.get_mean(); });
    cls.def("get_components", [](const PCA& self) { return self.get_components(); });
    cls.def("check_initialize", &PCA::check_initialize);
}

}  // namespace bindings
}  // namespace quorbin
