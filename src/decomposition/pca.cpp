#include "decomposition/pca.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/blas.hpp"
#include "core/blas_threads.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"

namespace quorbin {

namespace {

// The data are centred one block of rows at a time into a small buffer that
// feeds a BLAS call, so no centred copy of the whole matrix is ever made.
// Rows of such a block: about `values` doubles of an n x m matrix, at least
// `least` rows and at most n.
std::size_t block_rows(std::size_t n, std::size_t m, std::size_t values, std::size_t least) {
    return std::min(n, std::max(least, values / std::max<std::size_t>(m, 1)));
}

// Block sizes. About 4 MiB (at least 256 rows) for a fit's single sum, whose
// every update is spread over OpenBLAS's threads and must be large enough to
// run at full speed. Blocks handled by one core are kept in its cache
// between the centring and the product that reads them: about 512 KiB for a
// fit's row range, 256 KiB for a transform (at least 64 rows).
constexpr std::size_t kThreadedBlockValues = std::size_t(1) << 19;
constexpr std::size_t kRangeBlockValues = std::size_t(1) << 16;
constexpr std::size_t kTransformBlockValues = std::size_t(1) << 15;

// Row ranges whose covariance sums are formed side by side in a fit: four
// when the data hold at least 32 rows per feature (the partial m x m
// matrices then take at most an eighth of the data's size), else one.
std::size_t covariance_parts(std::size_t n, std::size_t m) {
    return n >= 32 * m && n >= 4 * 64 ? 4 : 1;
}

// buf (rows x m, leading dimension rows) = rows r0 .. r0+rows-1 of the
// feature-major n x m matrix X, each feature minus its mean.
void centre_block(const double* X, std::size_t n, std::size_t m, const double* mean, std::size_t r0,
                  std::size_t rows, double* buf) {
    // A plain loop: in the fit the block is small next to the threaded BLAS
    // call that follows, and task-pool workers still spinning after a
    // parallel loop would take cores from the BLAS threads; the transform
    // calls it from its own parallel loop, one block per task.
    for (std::size_t f = 0; f < m; ++f) {
        const double* src = X + f * n + r0;
        double* dst = buf + f * rows;
        const double mu = mean[f];
        for (std::size_t i = 0; i < rows; ++i) dst[i] = src[i] - mu;
    }
}

}  // namespace

PCA::PCA(int n_components_) : n_components(n_components_) {}

std::vector<double> PCA::predict(const std::vector<double>& X, unsigned long n, unsigned long m) {
    return transform(X, n, m);
}

void PCA::fit(const std::vector<double>& X, unsigned long n, unsigned long m) {
    check_input_sizes(X.size(), n, n, m);
    fit_view(MatrixView(X.data(), n, m));
}

std::vector<double> PCA::transform(const std::vector<double>& X, unsigned long n, unsigned long m) {
    const MatrixView view(X.data(), n, m);
    output_width(view);
    check_input_sizes(X.size(), n, n, m);
    return transformed(view, false);
}

std::vector<double> PCA::fit_transform(const std::vector<double>& X, unsigned long n,
                                       unsigned long m) {
    fit(X, n, m);
    return transform(X, n, m);
}

std::vector<double> PCA::predict_view(MatrixView X) {
    return transform_view(X);
}

std::vector<double> PCA::transform_view(MatrixView X) {
    return transformed(X, true);
}

std::vector<double> PCA::fit_transform_view(MatrixView X) {
    fit_view(X);
    return transform_view(X);
}

std::vector<double> PCA::fit_predict_view(MatrixView X) {
    fit_view(X);
    // Component-major coordinates: the first n are those along component 0.
    std::vector<double> R = transformed(X, false);
    R.resize(std::min(R.size(), X.n));
    return R;
}

void PCA::fit_view(MatrixView X) {
    const std::size_t n = X.n, m = X.m;
    // Every check comes first, and the new model is built in locals: a fit
    // that fails at any point leaves the previous model as it was.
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
    check_allocation(checked_mul(m, m, "PCA covariance matrix"), sizeof(double),
                     "PCA covariance matrix");

    // The covariance's rank-k updates and the eigensolver.
    const double dm = static_cast<double>(m);
    SmallBlasScope blas(static_cast<double>(n) * dm * dm + 10.0 * dm * dm * dm);

    std::vector<double> new_mean(m, 0.0);
    std::vector<double> new_components(m * k, 0.0);
    std::vector<double> new_explained(k, 0.0);
    double new_total = 0.0;
    if (m > 0) {
        // Feature means: one contiguous block of n values per feature.
        const double inv_n = 1.0 / static_cast<double>(n);
        parallel_ranges(m, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t f = begin; f != end; ++f) {
                const double* col = X.column(f);
                double sum = 0.0;
                for (std::size_t i = 0; i < n; ++i) sum += col[i];
                new_mean[f] = inv_n * sum;
            }
        });

        // Upper triangle of the sample covariance Xc^T Xc / (n - 1),
        // accumulated by symmetric rank-k updates over blocks of centred
        // rows. It is formed in A, which the eigensolver then overwrites
        // with eigenvectors.
        const int mi = static_cast<int>(m);
        const double alpha = 1.0 / static_cast<double>(n - 1);
        std::vector<double> A(m * m, 0.0);
        const std::size_t parts = covariance_parts(n, m);
        if (parts == 1) {
            // Few rows next to the features: one sum, each update spread over
            // OpenBLAS's threads.
            const std::size_t block = block_rows(n, m, kThreadedBlockValues, 256);
            std::vector<double> buf(block * m);
            for (std::size_t r0 = 0; r0 < n; r0 += block) {
                const std::size_t rows = std::min(block, n - r0);
                centre_block(X.data, n, m, new_mean.data(), r0, rows, buf.data());
                cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, mi, static_cast<int>(rows),
                            alpha, buf.data(), static_cast<int>(rows), r0 == 0 ? 0.0 : 1.0,
                            A.data(), mi);
            }
        } else {
            // A fixed number of contiguous row ranges, each summed on its own
            // (centring and single-threaded updates, the ranges in parallel)
            // into its own matrix; the partial matrices are then added in
            // range order. The split does not depend on the thread count, so
            // neither does the result.
            std::vector<double> partial((parts - 1) * m * m);
            const std::size_t block = block_rows(n, m, kRangeBlockValues, 64);
            parallel_ranges(parts, 1, [&](std::size_t first, std::size_t last) {
                std::vector<double> buf(block * m);
                for (std::size_t part = first; part != last; ++part) {
                    double* S = part == 0 ? A.data() : partial.data() + (part - 1) * m * m;
                    const std::size_t begin = n * part / parts, end = n * (part + 1) / parts;
                    for (std::size_t r0 = begin; r0 < end; r0 += block) {
                        const std::size_t rows = std::min(block, end - r0);
                        centre_block(X.data, n, m, new_mean.data(), r0, rows, buf.data());
                        cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, mi,
                                    static_cast<int>(rows), alpha, buf.data(),
                                    static_cast<int>(rows), r0 == begin ? 0.0 : 1.0, S, mi);
                    }
                }
            });
            // The upper triangles of the partial matrices, column by column
            // in parallel.
            parallel_ranges(m, 1, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t part = 1; part < parts; ++part) {
                    const double* S = partial.data() + (part - 1) * m * m;
                    for (std::size_t j = c0; j != c1; ++j)
                        for (std::size_t i = 0; i <= j; ++i) A[j * m + i] += S[j * m + i];
                }
            });
        }

        // Non-finite data (or a covariance that overflows) give a
        // non-finite matrix, on which the eigensolver's behaviour is not
        // defined: report it as a failed decomposition.
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i <= j; ++i)
                if (!std::isfinite(A[j * m + i]))
                    throw std::runtime_error("Eigen decomposition failed");

        std::vector<double> w(m, 0.0);
        if (LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', mi, A.data(), mi, w.data()) != 0)
            throw std::runtime_error("Eigen decomposition failed");

        // Column j of A is the eigenvector of the j-th smallest eigenvalue;
        // keep the last k columns in that (ascending) order.
        if (k > 0)
            std::memcpy(new_components.data(), A.data() + (m - k) * m, k * m * sizeof(double));
        std::copy(w.end() - static_cast<std::ptrdiff_t>(k), w.end(), new_explained.begin());
        for (double v : w) new_total += v;
    }
    mean = std::move(new_mean);
    components = std::move(new_components);
    explained_variance = std::move(new_explained);
    total_variance = new_total;
    initialized = true;
}

std::size_t PCA::output_width(const MatrixView& X) const {
    if (!initialized) throw std::invalid_argument("PCA must be fitted before transform");
    if (X.m != mean.size()) {
        throw std::invalid_argument("Feature dimension does not match the trained model: got " +
                                    std::to_string(X.m) + ", fitted on " +
                                    std::to_string(mean.size()));
    }
    return static_cast<std::size_t>(n_components);
}

std::vector<double> PCA::transformed(const MatrixView& X, bool sample_major) const {
    const std::size_t k = output_width(X);
    std::vector<double> R;
    reserve_large(R, checked_mul(X.n, k, "PCA transform"));
    R.resize(X.n * k);
    transform_into(X, R.data(), sample_major);
    return R;
}

void PCA::transform_into(const MatrixView& X, double* out, bool sample_major) const {
    const std::size_t k = output_width(X);
    project_into(X, components.data(), k, out, sample_major);
}

bool PCA::project_into(const MatrixView& X, const double* directions, std::size_t k, double* out,
                       bool sample_major) const {
    return project_centred(X, mean.data(), directions, k, out, sample_major);
}

bool project_centred(const MatrixView& X, const double* mean, const double* directions,
                     std::size_t k, double* out, bool sample_major) {
    const std::size_t n = X.n, m = X.m;
    if (n == 0 || k == 0) return true;
    check_int32_sizes(n, m, 0);
    // R = Xc * P, blocks of rows in parallel. Each block is centred into the
    // task's buffer and multiplied there by one single-threaded BLAS call
    // (the loop holds every core), so the centring runs on all cores too.
    // Component-major output is R itself (leading dimension n); sample-major
    // output is its transpose, filled from a small block result. Each block's
    // values are checked while they are in cache.
    const std::size_t block = block_rows(n, m, kTransformBlockValues, 64);
    const std::size_t blocks = (n + block - 1) / block;
    const int ki = static_cast<int>(k);
    const int mi = static_cast<int>(m);
    std::atomic<bool> finite{true};
    parallel_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
        std::vector<double> buf(block * m);
        std::vector<double> part(sample_major ? block * k : 0);
        bool clean = true;
        for (std::size_t b = first; b != last; ++b) {
            const std::size_t r0 = b * block;
            const std::size_t rows = std::min(block, n - r0);
            const int ri = static_cast<int>(rows);
            centre_block(X.data, n, m, mean, r0, rows, buf.data());
            if (!sample_major) {
                cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ri, ki, mi, 1.0, buf.data(),
                            ri, directions, mi, 0.0, out + r0, static_cast<int>(n));
                for (std::size_t c = 0; c < k; ++c)
                    clean = clean && block_all_finite(out + c * n + r0, rows);
                continue;
            }
            cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ri, ki, mi, 1.0, buf.data(), ri,
                        directions, mi, 0.0, part.data(), ri);
            clean = clean && block_all_finite(part.data(), rows * k);
            double* dst = out + r0 * k;
            for (std::size_t i = 0; i < rows; ++i)
                for (std::size_t c = 0; c < k; ++c) dst[i * k + c] = part[c * rows + i];
        }
        if (!clean) finite.store(false, std::memory_order_relaxed);
    });
    return finite.load();
}

bool project_centred_rows(const double* X, std::size_t n, std::size_t m, const double* mean,
                          const double* directions, std::size_t k, double* out) {
    if (n == 0 || k == 0) return true;
    check_int32_sizes(n, m, 0);
    // A block of rows of X is contiguous: centred into the task's buffer
    // (an m x rows column-major matrix), then out's rows for the block
    // (a k x rows column-major matrix, leading dimension k) are
    // directions^T * buffer, one single-threaded BLAS call per block.
    const std::size_t block = block_rows(n, m, kTransformBlockValues, 64);
    const std::size_t blocks = (n + block - 1) / block;
    const int ki = static_cast<int>(k);
    const int mi = static_cast<int>(m);
    std::atomic<bool> finite{true};
    parallel_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
        std::vector<double> buf(block * m);
        bool clean = true;
        for (std::size_t b = first; b != last; ++b) {
            const std::size_t r0 = b * block;
            const std::size_t rows = std::min(block, n - r0);
            const double* src = X + r0 * m;
            for (std::size_t i = 0; i < rows; ++i)
                for (std::size_t f = 0; f < m; ++f) buf[i * m + f] = src[i * m + f] - mean[f];
            double* dst = out + r0 * k;
            cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, ki, static_cast<int>(rows), mi,
                        1.0, directions, mi, buf.data(), mi, 0.0, dst, ki);
            clean = clean && block_all_finite(dst, rows * k);
        }
        if (!clean) finite.store(false, std::memory_order_relaxed);
    });
    return finite.load();
}

}  // namespace quorbin
