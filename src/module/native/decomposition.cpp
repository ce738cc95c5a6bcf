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
            return std::make_pair(py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data()),
                                  pca.get_total_variance());
        },
        py::arg("pca"),
        "(explained_variance, total_variance) of the last fit: the covariance eigenvalue of\n"
        "each kept component in component order (ascending, like get_components), and the\n"
        "sum of all eigenvalues; empty and 0.0 before the first fit.");
}

}  // namespace native
}  // namespace quorbin
