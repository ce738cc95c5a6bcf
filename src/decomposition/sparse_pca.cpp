/*
 * Gets principal components from an m x m covariance and projects data onto given directions. The
 * fit builds the raw Gram matrix and the column means, corrects the first with the second, and
 * lets LAPACK overwrite the covariance with its eigenvectors. The projection multiplies the
 * uncentred X and then takes one constant per direction off each row.
 */
#include "decomposition/sparse_pca.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/blas.hpp"
#include "core/matrix_utils.hpp"
#include "core/validation.hpp"
#include "sparse/sparse_ops.hpp"

namespace quorbin {

CovarianceEigen sparse_covariance_eigen(const CompressedView& X) {
    const std::size_t n = X.n, m = X.m;
    if (n < 2)
        throw std::invalid_argument("PCA needs at least 2 samples to estimate a covariance, got " +
                                    std::to_string(n));
    check_int32_sizes(n, m, 0);
    sparse::check_finite(X);
    // Holds the converted layout that one of the two views below reads, so it has to outlive both.
    const CompressedMatrix other = sparse::other_layout(X);
    const CompressedView rows = X.by_rows ? X : other.view();
    const CompressedView cols = X.by_rows ? other.view() : X;
    CovarianceEigen out;
    out.vectors = sparse::weighted_gram(rows, cols, nullptr);
    out.mean = sparse::column_sums(cols, nullptr);
    const double inv_n = 1.0 / static_cast<double>(n);
    for (double& v : out.mean) v *= inv_n;
    const double scale = 1.0 / static_cast<double>(n - 1);
    const double dn = static_cast<double>(n);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < m; ++i) {
            double& c = out.vectors[j * m + i];
            // For n = 2 and a column holding 1 and 3, the raw entry is 10 and the mean 2: (10 - 2
            // * 2 * 2) * 1 = 2, the sample variance.
            c = (c - dn * out.mean[i] * out.mean[j]) * scale;
        }
    // An overflow in the products or in the correction is caught before LAPACK gets the matrix.
    if (!all_finite(out.vectors.data(), m * m))
        throw std::runtime_error("Eigen decomposition failed");
    out.values.assign(m, 0.0);
    if (m > 0) {
        const int mi = static_cast<int>(m);
        if (LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', mi, out.vectors.data(), mi,
                           out.values.data()) != 0)
            throw std::runtime_error("Eigen decomposition failed");
    }
    return out;
}

bool sparse_project(const CompressedView& X, const double* mean, const double* P, std::size_t k,
                    double* out) {
    const std::size_t n = X.n, m = X.m;
    // P^T as the m x k row-major right-hand side, and mean^T P^T.
    std::vector<double> B(m * k);
    std::vector<double> offset(k, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
        const double* p = P + c * m;
        for (std::size_t f = 0; f < m; ++f) B[f * k + c] = p[f];
        // Since (x - mean) . p = x . p - mean . p, centring costs one number per direction, the
        // same for each row.
        offset[c] = ordered_dot(mean, p, m);
    }
    sparse::times_dense(X, B.data(), k, out);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < k; ++c) out[i * k + c] -= offset[c];
    return all_finite(out, n * k);
}

}  // namespace quorbin
