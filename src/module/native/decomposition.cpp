// PCA values the front reports beyond the core's methods, and the transform
// in the front's component order and signs.
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "core/validation.hpp"
#include "decomposition/pca.hpp"
#include "module/common/array_adapters.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

namespace {

// (Z, finite) for a Fortran-ordered float64 X: Z (n, k), C-ordered, the
// coordinates of X on the components taken from the largest variance down,
// column c multiplied by signs[c]; and whether every value was finite.
py::tuple pca_transform(
    const PCA& pca, const adapters::InputArray& X,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& signs) {
    if (X.ndim() != 2) throw std::invalid_argument("transform: X must be a 2-dimensional array");
    if (!(X.flags() & py::array::f_style))
        throw std::invalid_argument("transform: X must be Fortran-contiguous");
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const std::size_t m = static_cast<std::size_t>(X.shape(1));
    const MatrixView view(X.data(), n, m);
    const std::size_t k = pca.output_width(view);
    if (signs.ndim() != 1 || static_cast<std::size_t>(signs.shape(0)) != k)
        throw std::invalid_argument("pca_transform: signs must hold one value per component");
    check_allocation(checked_mul(n, k, "PCA transform"), sizeof(double), "PCA transform");
    // Column c of P: component k-1-c (the components are kept in ascending
    // order of variance) times signs[c]; a sign flip is exact, so each value
    // is the core transform's up to its order and sign.
    const std::vector<double>& components = pca.get_components();
    std::vector<double> P(m * k);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t f = 0; f < m; ++f)
            P[c * m + f] = signs.data()[c] * components[(k - 1 - c) * m + f];
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    double* values = out.mutable_data();
    const bool finite =
        bindings::without_gil([&] { return pca.project_into(view, P.data(), k, values, true); });
    return py::make_tuple(out, finite);
}

}  // namespace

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
    m.def("pca_transform", &pca_transform, py::arg("pca"), py::arg("X"), py::arg("signs"),
          py::call_guard<bindings::NativeCall>(),
          "(Z, finite) for a Fortran-ordered float64 X: the coordinates (n, k) of X on the\n"
          "components from the largest variance down, column c times signs[c], and whether\n"
          "every value was finite.");
}

}  // namespace native
}  // namespace quorbin
