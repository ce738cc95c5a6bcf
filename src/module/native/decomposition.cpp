// PCA values the front reports beyond the core's methods, the projection on
// the front's components, the randomized solver and the choice of the
// dimension.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/validation.hpp"
#include "decomposition/pca.hpp"
#include "decomposition/sparse_pca.hpp"
#include "module/common/array_adapters.hpp"
#include "module/common/sparse_adapter.hpp"
#include "module/native/native_module.hpp"

namespace quorbin {
namespace native {

namespace {

using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using FArray = py::array_t<double, py::array::f_style | py::array::forcecast>;

// The k directions of a projection of n samples of m features on the rows
// of P (k, m) after removing `mean` (m values), once both are checked and
// the (n, k) result is known to fit in memory.
std::size_t projection_width(std::size_t n, std::size_t m, const CArray& mean, const CArray& P) {
    if (mean.ndim() != 1 || static_cast<std::size_t>(mean.shape(0)) != m)
        throw std::invalid_argument("pca_project: mean must hold one value per feature");
    if (P.ndim() != 2 || static_cast<std::size_t>(P.shape(1)) != m)
        throw std::invalid_argument("pca_project: P must have one column per feature");
    const std::size_t k = static_cast<std::size_t>(P.shape(0));
    check_allocation(checked_mul(n, k, "PCA transform"), sizeof(double), "PCA transform");
    return k;
}

// (Z, finite) for a Fortran-ordered float64 X: Z (n, k), C-ordered, the
// coordinates (X - mean) P^T on the k rows of P (k, m), and whether every
// value was finite.
py::tuple pca_project(const adapters::InputArray& X, const CArray& mean, const CArray& P) {
    if (X.ndim() != 2) throw std::invalid_argument("transform: X must be a 2-dimensional array");
    const bool f_order = (X.flags() & py::array::f_style) != 0;
    if (!f_order && !(X.flags() & py::array::c_style))
        throw std::invalid_argument("transform: X must be C- or Fortran-contiguous");
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const std::size_t m = static_cast<std::size_t>(X.shape(1));
    const std::size_t k = projection_width(n, m, mean, P);
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    double* values = out.mutable_data();
    // The rows of the C-ordered P are the columns of an m x k column-major
    // matrix.
    const bool finite = bindings::without_gil([&] {
        if (f_order)
            return project_centred(MatrixView(X.data(), n, m), mean.data(), P.data(), k, values,
                                   true);
        return project_centred_rows(X.data(), n, m, mean.data(), P.data(), k, values);
    });
    return py::make_tuple(out, finite);
}

py::array_t<double> to_array(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// (Z, finite) for a CSR or CSC sparse X: Z (n, k) = (X - mean) P^T, X itself
// never centred.
py::tuple pca_project_sparse(const py::object& X, const CArray& mean, const CArray& P) {
    const adapters::SparseInput in = adapters::read_compressed(X, false);
    const std::size_t n = in.view.n;
    const std::size_t k = projection_width(n, in.view.m, mean, P);
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    double* values = out.mutable_data();
    const bool finite = bindings::without_gil(
        [&] { return sparse_project(in.view, mean.data(), P.data(), k, values); });
    return py::make_tuple(out, finite);
}

// (mean, eigenvalues ascending, eigenvectors (m, m) with column j for
// eigenvalue j) of the covariance of a CSR or CSC sparse X.
py::tuple pca_sparse_exact(const py::object& X) {
    const adapters::SparseInput in = adapters::read_compressed(X);
    const CovarianceEigen r =
        bindings::without_gil([&] { return sparse_covariance_eigen(in.view); });
    const auto m = static_cast<py::ssize_t>(in.view.m);
    // Column-major m x m is the transpose of a C-ordered array.
    py::array_t<double> vectors({m, m});
    std::copy(r.vectors.begin(), r.vectors.end(), vectors.mutable_data());
    return py::make_tuple(to_array(r.mean), to_array(r.values), vectors.attr("T"));
}

// (mean, components (k, m), singular_values, total_variance, scores (n, k)
// or None) of a randomized PCA of the C- or Fortran-ordered float64 X, read
// in its own memory order.
py::tuple pca_randomized(const adapters::InputArray& X, std::size_t k, const FArray& test_matrix,
                         int power_iterations, int normalizer, bool want_scores) {
    if (X.ndim() != 2) throw std::invalid_argument("fit: X must be a 2-dimensional array");
    const bool f_order = (X.flags() & py::array::f_style) != 0;
    if (!f_order && !(X.flags() & py::array::c_style))
        throw std::invalid_argument("fit: X must be C- or Fortran-contiguous");
    const DataMatrix view{X.data(), static_cast<std::size_t>(X.shape(0)),
                          static_cast<std::size_t>(X.shape(1)), !f_order};
    const std::size_t q = std::min(view.n, view.m);
    if (test_matrix.ndim() != 2 || static_cast<std::size_t>(test_matrix.shape(0)) != q)
        throw std::invalid_argument(
            "pca_randomized: the test matrix must have min(n_samples, n_features) rows");
    if (normalizer < 0 || normalizer > 2)
        throw std::invalid_argument("pca_randomized: unknown power iteration normalizer");
    const std::size_t l = static_cast<std::size_t>(test_matrix.shape(1));
    RandomizedPCA r = bindings::without_gil([&] {
        return randomized_pca(view, k, test_matrix.data(), l, power_iterations,
                              static_cast<PowerNormalizer>(normalizer), want_scores);
    });
    py::array_t<double> components({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(view.m)});
    std::copy(r.components.begin(), r.components.end(), components.mutable_data());
    py::object scores = py::none();
    if (want_scores) {
        py::array_t<double> z({static_cast<py::ssize_t>(view.n), static_cast<py::ssize_t>(k)});
        std::copy(r.scores.begin(), r.scores.end(), z.mutable_data());
        scores = z;
    }
    return py::make_tuple(to_array(r.mean), components, to_array(r.singular_values),
                          r.total_variance, scores);
}

std::size_t pca_mle_dimension(const CArray& spectrum, std::size_t n_samples) {
    if (spectrum.ndim() != 1)
        throw std::invalid_argument("pca_mle_dimension: the spectrum must be 1-dimensional");
    return mle_dimension(spectrum.data(), static_cast<std::size_t>(spectrum.shape(0)), n_samples);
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
    m.def("pca_project_sparse", &pca_project_sparse, py::arg("X"), py::arg("mean"), py::arg("P"),
          py::call_guard<bindings::NativeCall>(),
          "(Z, finite): the coordinates (X - mean) P^T (n, k) of a CSR or CSC sparse X on\n"
          "the k rows of P (k, m), X never centred, and whether every value was finite.");
    m.def("pca_sparse_exact", &pca_sparse_exact, py::arg("X"),
          py::call_guard<bindings::NativeCall>(),
          "(mean, eigenvalues, eigenvectors) of the covariance (divisor n - 1) of a CSR or\n"
          "CSC sparse X: eigenvalues ascending, eigenvectors (m, m) column j for value j.");
    m.def("pca_project", &pca_project, py::arg("X"), py::arg("mean"), py::arg("P"),
          py::call_guard<bindings::NativeCall>(),
          "(Z, finite) for a C- or Fortran-ordered float64 X, read in place: the coordinates\n"
          "(n, k) of X - mean\n"
          "on the rows of P (k, n_features), and whether every value was finite.");
    m.def("pca_randomized", &pca_randomized, py::arg("X"), py::arg("n_components"),
          py::arg("test_matrix"), py::arg("power_iterations"), py::arg("normalizer"),
          py::arg("want_scores"), py::call_guard<bindings::NativeCall>(),
          "(mean, components, singular_values, total_variance, scores or None): PCA of the\n"
          "C- or Fortran-ordered float64 X by randomized SVD from the Gaussian test matrix\n"
          "(min(n, m), l); normalizer 0 none, 1 LU, 2 QR; components sign-flipped.");
    m.def("pca_mle_dimension", &pca_mle_dimension, py::arg("spectrum"), py::arg("n_samples"),
          "Number of components chosen by Minka's evidence for a decreasing spectrum.");
}

}  // namespace native
}  // namespace quorbin
