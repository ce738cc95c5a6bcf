// PCA values the front reports beyond the core's methods.
#include <vector>

#include "decomposition/pca.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

void register_decomposition(py::module_& m) {
    m.def(
        "pca_explained_variance",
        [](const PCA& pca) {
            const std::vector<double>& v = pca.get_explained_variance();
            return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
        },
        py::arg("pca"),
        "The covariance eigenvalue of each kept component of the last fit, in component\n"
        "order (ascending, like get_components); empty before the first fit.");
    m.def(
        "pca_total_variance", [](const PCA& pca) { return pca.get_total_variance(); },
        py::arg("pca"),
        "Total variance of the last fit's data (the sum of all covariance eigenvalues);\n"
        "0.0 before the first fit.");
}

}  // namespace native
}  // namespace quorbin
