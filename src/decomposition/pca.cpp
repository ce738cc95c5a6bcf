#include "decomposition/pca.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/matrix_utils.hpp"

namespace quorbin {

namespace {

using Range = tbb::blocked_range<std::size_t>;

// Rows per centred block. The data are centred one block of rows at a time
// into a small buffer that feeds the BLAS call, so no centred copy of the
// whole matrix is ever made; about 4 MiB per block keeps each BLAS call
// large enough to run at full speed.
std::size_t block_rows(std::size_t n, std::size_t m) {
    constexpr std::size_t target_values = std::size_t(1) << 19;
    const std::size_t rows = std::max<std::size_t>(256, target_values / std::max<std::size_t>(m, 1));
    return std::min(n, rows);
}

// buf (rows x m, leading dimension rows) = rows r0 .. r0+rows-1 of the
// feature-major n x m matrix X, each feature minus its mean.
void centre_block(const double* X, std::size_t n, std::size_t m, const double* mean,
                  std::size_t r0, std::size_t rows, double* buf) {
    // A plain loop: the block is small next to the BLAS call that follows,
    // and task-pool workers still spinning after a parallel loop would take
    // cores from the BLAS threads.
    for (std::size_t f = 0; f < m; ++f) {
        const double* src = X + f * n + r0;
        double* dst = buf + f * rows;
        const double mu = mean[f];
        for (std::size_t i = 0; i < rows; ++i) dst[i] = src[i] - mu;
    }
}

}  // namespace

PCA::PCA(int n_components) : n_components(n_components) {}

std::vector<double> PCA::predict(const std::vector<double>& X, unsigned long n,
                                 unsigned long m) {
    return transform(X, n, m);
}

void PCA::fit(const std::vector<double>& X, unsigned long n, unsigned long m) {
    if (X.size() != n * m) throw std::invalid_argument("Input size does not match dimensions");
    fit_values(X.data(), n, m);
}

void PCA::fit_values(const double* x, unsigned long n, unsigned long m) {
    // Every check comes before any state changes, so a refused fit leaves the
    // previous model as it was.
    if (n_components < 0) throw std::invalid_argument("n_components must be >= 0");
    const std::size_t k = static_cast<std::size_t>(n_components);
    if (k > m) {
        throw std::invalid_argument("n_components (" + std::to_string(k) +
                                    ") must not exceed the number of features (" +
                                    std::to_string(m) + ")");
    }
    if (n < 2) {
        throw std::invalid_argument("PCA needs at least 2 samples to estimate a covariance, got " +
                                    std::to_string(n));
    }
    check_int32_sizes(n, m, 0);

    mean.resize(m);
    components.resize(m * k);
    explained_variance.assign(k, 0.0);
    total_variance = 0.0;
    initialized = true;
    if (m == 0) return;  // nothing to decompose; k is 0 as well

    // Feature means: one contiguous block of n values per feature.
    const double inv_n = 1.0 / static_cast<double>(n);
    tbb::parallel_for(Range(0, m, 1), [&](const Range& r) {
        for (std::size_t f = r.begin(); f != r.end(); ++f) {
            const double* col = x + f * n;
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += col[i];
            mean[f] = inv_n * sum;
        }
    });

    // Upper triangle of the sample covariance Xc^T Xc / (n - 1), accumulated
    // by symmetric rank-k updates over blocks of centred rows. It is formed
    // directly in A, which the eigensolver then overwrites with eigenvectors.
    const int mi = static_cast<int>(m);
    const double alpha = 1.0 / static_cast<double>(n - 1);
    std::vector<double> A(m * m, 0.0);
    {
        const std::size_t block = block_rows(n, m);
        std::vector<double> buf(block * m);
        for (std::size_t r0 = 0; r0 < n; r0 += block) {
            const std::size_t rows = std::min(block, n - r0);
            centre_block(x, n, m, mean.data(), r0, rows, buf.data());
            cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, mi, static_cast<int>(rows), alpha,
                        buf.data(), static_cast<int>(rows), r0 == 0 ? 0.0 : 1.0, A.data(), mi);
        }
    }

    // Non-finite data give a non-finite covariance, on which the eigensolver's
    // behaviour is not defined: report it as a failed decomposition.
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i <= j; ++i)
            if (!std::isfinite(A[j * m + i])) throw std::runtime_error("Eigen decomposition failed");

    std::vector<double> w(m, 0.0);
    if (LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', mi, A.data(), mi, w.data()) != 0)
        throw std::runtime_error("Eigen decomposition failed");

    // Column j of A is the eigenvector of the j-th smallest eigenvalue; keep
    // the last k columns in that (ascending) order.
    const double* top = A.data() + (m - k) * m;
    std::copy(w.end() - static_cast<std::ptrdiff_t>(k), w.end(), explained_variance.begin());
    double total = 0.0;
    for (double v : w) total += v;
    total_variance = total;
    tbb::parallel_for(Range(0, k, 1), [&](const Range& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c)
            std::memcpy(components.data() + c * m, top + c * m, m * sizeof(double));
    });
}

std::size_t PCA::output_width(unsigned long m) const {
    if (!initialized) throw std::invalid_argument("PCA must be fitted before transform");
    if (m != mean.size()) {
        throw std::invalid_argument("Feature dimension does not match the trained model: got " +
                                    std::to_string(m) + ", fitted on " +
                                    std::to_string(mean.size()));
    }
    const std::size_t k = static_cast<std::size_t>(n_components);
    if (components.size() != k * m) throw std::runtime_error("PCA model is inconsistent");
    return k;
}

std::vector<double> PCA::transform(const std::vector<double>& X, unsigned long n,
                                   unsigned long m) {
    const std::size_t k = output_width(m);
    if (X.size() != n * m) throw std::invalid_argument("Input size does not match dimensions");
    std::vector<double> R;
    reserve_large(R, n * k);
    R.resize(n * k);
    transform_into(X.data(), n, m, R.data(), false);
    return R;
}

void PCA::transform_into(const double* x, unsigned long n, unsigned long m, double* out,
                         bool sample_major) const {
    const std::size_t k = output_width(m);
    if (n == 0 || k == 0) return;
    check_int32_sizes(n, m, 0);

    // R = Xc * P, one block of rows at a time: P is the m x k matrix whose
    // column c is component c. Component-major output is R itself (leading
    // dimension n); sample-major output is its transpose, filled from a
    // small block result.
    const std::size_t block = block_rows(n, m);
    std::vector<double> buf(block * m);
    std::vector<double> part(sample_major ? block * k : 0);
    const int ki = static_cast<int>(k);
    const int mi = static_cast<int>(m);
    for (std::size_t r0 = 0; r0 < n; r0 += block) {
        const std::size_t rows = std::min(block, n - r0);
        const int ri = static_cast<int>(rows);
        centre_block(x, n, m, mean.data(), r0, rows, buf.data());
        if (!sample_major) {
            cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ri, ki, mi, 1.0, buf.data(), ri,
                        components.data(), mi, 0.0, out + r0, static_cast<int>(n));
            continue;
        }
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ri, ki, mi, 1.0, buf.data(), ri,
                    components.data(), mi, 0.0, part.data(), ri);
        double* dst = out + r0 * k;
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t c = 0; c < k; ++c) dst[i * k + c] = part[c * rows + i];
    }
}

std::vector<double> PCA::fit_transform(const std::vector<double>& X, unsigned long n,
                                       unsigned long m) {
    fit(X, n, m);
    return transform(X, n, m);
}

}  // namespace quorbin
