#include "decomposition/pca.hpp"
#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

namespace {

// Row i of the result is sample i, column c its coordinate along component c.
// PCA reads contiguous input in place (adapters::with_matrix), so no copy of X
// is made; an X with no rows gives the (0, m) shape of the other transforms.
OutputArray transform_values(const PCA& self, const double* X, unsigned long n,
                             unsigned long m) {
    const std::size_t k = self.output_width(m);
    const std::size_t cols = n == 0 ? m : k;
    OutputArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(cols)});
    if (n > 0) self.transform_into(X, n, m, out.mutable_data(), true);
    return out;
}

}  // namespace

void register_pca(py::module_& m) {
    py::class_<PCA, UnsupervisedEstimatorBase, std::shared_ptr<PCA>> cls(m, "PCA");
    cls.def(py::init<int>());
    cls.def("fit", [](PCA& self, const InputArray& X) {
        adapters::with_matrix(X, "fit", [&](const double* data, unsigned long n,
                                            unsigned long m) { self.fit_values(data, n, m); });
    });
    cls.def("transform", [](PCA& self, const InputArray& X) {
        return adapters::with_matrix(X, "transform",
                                     [&](const double* data, unsigned long n, unsigned long m) {
                                         return transform_values(self, data, n, m);
                                     });
    });
    // Refits on its argument, then returns every sample's coordinate along
    // component 0.
    def_fit_predict<PCA>(cls, "predict");
    cls.def("fit_transform", [](PCA& self, const InputArray& X) {
        return adapters::with_matrix(X, "fit_transform",
                                     [&](const double* data, unsigned long n, unsigned long m) {
                                         self.fit_values(data, n, m);
                                         return transform_values(self, data, n, m);
                                     });
    });
    cls.def("get_n_components", &PCA::get_n_components);
    cls.def("get_mean", [](const PCA& self) { return self.get_mean(); });
    cls.def("get_components", [](const PCA& self) { return self.get_components(); });
    cls.def("check_initialize", &PCA::check_initialize);
}

}  // namespace bindings
}  // namespace quorbin
