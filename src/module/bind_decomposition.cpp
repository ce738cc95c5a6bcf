#include <stdexcept>

#include "decomposition/pca.hpp"
#include "module/bindings.hpp"

namespace quorbin {
namespace bindings {

namespace {

// A C- or Fortran-contiguous array holds its n*m values as one block, which
// the copying entry points would copy as it lies and read feature-major; PCA
// reads such a block in place instead, saving a full copy of X per call.
// Other views, and arrays with no rows, go through the copying entry points.
bool readable_in_place(const InputArray& X) {
    const int flags = X.flags();
    return X.ndim() == 2 && X.shape(0) > 0 &&
           ((flags & py::array::c_style) || (flags & py::array::f_style));
}

void check_2d(const InputArray& X, const char* operation) {
    if (X.ndim() != 2)
        throw std::runtime_error(std::string(operation) + ": X must be a 2-dimensional array");
}

void fit_in_place(PCA& self, const InputArray& X) {
    self.fit_values(X.data(), static_cast<unsigned long>(X.shape(0)),
                    static_cast<unsigned long>(X.shape(1)));
}

// Row i of the result is sample i, column c its coordinate along component c.
OutputArray transform_in_place(const PCA& self, const InputArray& X) {
    const auto n = static_cast<unsigned long>(X.shape(0));
    const auto m = static_cast<unsigned long>(X.shape(1));
    const std::size_t k = self.output_width(m);
    OutputArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    self.transform_into(X.data(), n, m, out.mutable_data(), true);
    return out;
}

}  // namespace

void register_pca(py::module_& m) {
    py::class_<PCA, UnsupervisedEstimatorBase, std::shared_ptr<PCA>> cls(m, "PCA");
    cls.def(py::init<int>());
    cls.def("fit", [](PCA& self, const InputArray& X) {
        check_2d(X, "fit");
        if (readable_in_place(X)) return fit_in_place(self, X);
        adapters::fit(self, X);
    });
    // The native result lists all samples along component 0 first; the
    // Python arrays are per sample (row i is sample i).
    cls.def("transform", [](PCA& self, const InputArray& X) {
        check_2d(X, "transform");
        if (readable_in_place(X)) return transform_in_place(self, X);
        return adapters::transform(self, X, Layout::OutputMajor);
    });
    // Refits on its argument, then returns every sample's coordinate along
    // component 0.
    def_fit_predict<PCA>(cls, "predict");
    cls.def("fit_transform", [](PCA& self, const InputArray& X) {
        check_2d(X, "fit_transform");
        if (!readable_in_place(X)) return adapters::fit_transform(self, X, Layout::OutputMajor);
        fit_in_place(self, X);
        return transform_in_place(self, X);
    });
    cls.def("get_n_components", &PCA::get_n_components);
    cls.def("get_mean", [](const PCA& self) { return self.get_mean(); });
    cls.def("get_components", [](const PCA& self) { return self.get_components(); });
    cls.def("check_initialize", &PCA::check_initialize);
}

}  // namespace bindings
}  // namespace quorbin
