// Truncated PCA by randomized SVD, and the choice of the dimension by
// Minka's evidence.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blas.hpp"
#include "core/blas_threads.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "decomposition/pca.hpp"

namespace quorbin {

namespace {

// Overwrites the p x w column-major block Y (p >= w) with the Q factor of
// its QR factorisation: an orthonormal basis of its columns.
void orthonormalise(std::vector<double>& Y, int p, int w) {
    std::vector<double> tau(static_cast<std::size_t>(w));
    if (LAPACKE_dgeqrf(LAPACK_COL_MAJOR, p, w, Y.data(), p, tau.data()) != 0 ||
        LAPACKE_dorgqr(LAPACK_COL_MAJOR, p, w, w, Y.data(), p, tau.data()) != 0)
        throw std::runtime_error("QR factorisation failed");
}

// Overwrites Y (p x w, p >= w) with P L from its partially pivoted LU
// factorisation Y = P L U: the unit lower trapezoidal factor with its rows
// put back in Y's order. A singular U (a rank-deficient block) still gives a
// valid L.
void lu_normalise(std::vector<double>& Y, int p, int w) {
    std::vector<lapack_int> pivots(static_cast<std::size_t>(w));
    if (LAPACKE_dgetrf(LAPACK_COL_MAJOR, p, w, Y.data(), p, pivots.data()) < 0)
        throw std::runtime_error("LU factorisation failed");
    for (int j = 0; j < w; ++j) {
        double* col = Y.data() + static_cast<std::size_t>(j) * p;
        std::fill(col, col + j, 0.0);
        col[j] = 1.0;
    }
    // The interchanges in reverse order turn L into P L.
    if (LAPACKE_dlaswp(LAPACK_COL_MAJOR, w, Y.data(), p, 1, w, pivots.data(), -1) != 0)
        throw std::runtime_error("LU factorisation failed");
}

void normalise(std::vector<double>& Y, int p, int w, PowerNormalizer normalizer) {
    if (normalizer == PowerNormalizer::LU)
        lu_normalise(Y, p, w);
    else if (normalizer == PowerNormalizer::QR)
        orthonormalise(Y, p, w);
}

// out (n*m, X's layout) = X minus its feature means; mean and squares get
// each feature's mean and the sum of squares of its centred values. Fixed
// blocks of rows, whose partial sums are added in order, make the values
// independent of the thread count.
void centre_copy(const DataMatrix& X, double* out, std::vector<double>& mean,
                 std::vector<double>& squares) {
    const std::size_t n = X.n, m = X.m;
    mean.assign(m, 0.0);
    squares.assign(m, 0.0);
    if (!X.sample_major) {
        // Feature-major: each feature is one contiguous column.
        parallel_ranges(m, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t f = begin; f != end; ++f) {
                const double* col = X.data + f * n;
                double sum = 0.0;
                for (std::size_t i = 0; i < n; ++i) sum += col[i];
                const double mu = sum / static_cast<double>(n);
                double* dst = out + f * n;
                double ss = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double d = col[i] - mu;
                    dst[i] = d;
                    ss += d * d;
                }
                mean[f] = mu;
                squares[f] = ss;
            }
        });
        return;
    }
    // Sample-major: blocks of whole rows, summed feature-wise per block.
    constexpr std::size_t kValues = std::size_t(1) << 15;
    const std::size_t block = std::max<std::size_t>(16, kValues / std::max<std::size_t>(m, 1));
    const std::size_t blocks = (n + block - 1) / block;
    std::vector<double> partial(blocks * m, 0.0);
    auto sweep = [&](bool centre) {
        parallel_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
            for (std::size_t b = first; b != last; ++b) {
                double* acc = partial.data() + b * m;
                std::fill(acc, acc + m, 0.0);
                const std::size_t end = std::min(n, (b + 1) * block);
                for (std::size_t i = b * block; i < end; ++i) {
                    const double* row = X.data + i * m;
                    if (!centre) {
                        for (std::size_t f = 0; f < m; ++f) acc[f] += row[f];
                        continue;
                    }
                    double* dst = out + i * m;
                    for (std::size_t f = 0; f < m; ++f) {
                        const double d = row[f] - mean[f];
                        dst[f] = d;
                        acc[f] += d * d;
                    }
                }
            }
        });
    };
    sweep(false);
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t f = 0; f < m; ++f) mean[f] += partial[b * m + f];
    for (std::size_t f = 0; f < m; ++f) mean[f] /= static_cast<double>(n);
    sweep(true);
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t f = 0; f < m; ++f) squares[f] += partial[b * m + f];
}

}  // namespace

RandomizedPCA randomized_pca(const DataMatrix& X, std::size_t k, const double* test_matrix,
                             std::size_t l, int power_iterations, PowerNormalizer normalizer,
                             bool want_scores) {
    const std::size_t n = X.n, m = X.m;
    if (n < 2) {
        throw std::invalid_argument("PCA needs at least 2 samples to estimate a covariance, got " +
                                    std::to_string(n));
    }
    if (k < 1 || k > std::min(n, m)) {
        throw std::invalid_argument(
            "n_components=" + std::to_string(k) +
            " must be between 1 and min(n_samples, n_features)=" + std::to_string(std::min(n, m)));
    }
    if (l < k) throw std::invalid_argument("the test matrix needs at least n_components columns");
    if (power_iterations < 0) throw std::invalid_argument("power_iterations must be >= 0");
    if (normalizer != PowerNormalizer::None && normalizer != PowerNormalizer::LU &&
        normalizer != PowerNormalizer::QR)
        throw std::invalid_argument("unknown power iteration normalizer");
    check_int32_sizes(n, m, 0);

    // M = Xc when n >= m, Xc^T otherwise: p >= q.
    const bool transposed = n < m;
    const std::size_t p = transposed ? m : n, q = transposed ? n : m;
    // Columns of the sketch: beyond q they add nothing to the range of M.
    const std::size_t w = std::min(l, q);
    check_allocation(checked_mul(n, m, "PCA centred data"), sizeof(double), "PCA centred data");
    check_allocation(checked_mul(p, w, "PCA range sketch"), 3 * sizeof(double), "PCA range sketch");

    const double products = 2.0 * power_iterations + 2.0;
    SmallBlasScope blas(2.0 * static_cast<double>(n) * static_cast<double>(m) *
                        static_cast<double>(w) * products);

    RandomizedPCA r;
    // The centred data, in X's layout, and each feature's sum of squares.
    std::vector<double> A;
    reserve_large(A, n * m);
    A.resize(n * m);
    std::vector<double> squares;
    centre_copy(X, A.data(), r.mean, squares);
    double total = 0.0;
    for (double v : squares) total += v;
    if (!std::isfinite(total))
        throw std::invalid_argument("PCA: X contains NaN or infinity, or overflows");
    r.total_variance = total / static_cast<double>(n - 1);

    const int ni = static_cast<int>(n), mi = static_cast<int>(m);
    const int pi = static_cast<int>(p), qi = static_cast<int>(q), wi = static_cast<int>(w);
    // Xc as BLAS sees it: n x m column-major (leading dimension n) for
    // feature-major data; its transpose, m x n column-major (leading
    // dimension m), for sample-major data.
    const bool rows = X.sample_major;
    const int lda = rows ? mi : ni;
    const CBLAS_TRANSPOSE plain = rows ? CblasTrans : CblasNoTrans;
    const CBLAS_TRANSPOSE flipped = rows ? CblasNoTrans : CblasTrans;
    // out = M B (B: q x c, out: p x c) or, with `adjoint`, out = M^T B (B:
    // p x c, out: q x c), all column-major.
    auto apply = [&](bool adjoint, const double* B, int c, double* out) {
        if (transposed == adjoint)  // Xc B
            cblas_dgemm(CblasColMajor, plain, CblasNoTrans, ni, c, mi, 1.0, A.data(), lda, B, mi,
                        0.0, out, ni);
        else  // Xc^T B
            cblas_dgemm(CblasColMajor, flipped, CblasNoTrans, mi, c, ni, 1.0, A.data(), lda, B, ni,
                        0.0, out, mi);
    };

    // The range finder: Q = G, power iterations Q <- M^T M Q (each product
    // renormalised), then an orthonormal basis of M Q.
    std::vector<double> Q(test_matrix, test_matrix + q * w);
    std::vector<double> Y(p * w);
    for (int it = 0; it < power_iterations; ++it) {
        poll_interrupt();
        apply(false, Q.data(), wi, Y.data());
        normalise(Y, pi, wi, normalizer);
        apply(true, Y.data(), wi, Q.data());
        normalise(Q, qi, wi, normalizer);
    }
    poll_interrupt();
    apply(false, Q.data(), wi, Y.data());
    orthonormalise(Y, pi, wi);

    // B = Y^T M (w x q), formed as its transpose M^T Y, and its SVD
    // B = Uh S Vt.
    apply(true, Y.data(), wi, Q.data());
    std::vector<double> B(w * q);
    for (std::size_t j = 0; j < w; ++j)
        for (std::size_t i = 0; i < q; ++i) B[i * w + j] = Q[j * q + i];
    std::vector<double> s(w), Uh(w * w), Vt(w * q);
    if (LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'S', wi, qi, B.data(), wi, s.data(), Uh.data(), wi,
                       Vt.data(), wi) != 0)
        throw std::runtime_error("SVD did not converge");

    // The left factor U = Y Uh (p x k) of M = U S V^T.
    std::vector<double> U;
    const int ki = static_cast<int>(k);
    if (transposed || want_scores) {
        U.resize(p * k);
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, pi, ki, wi, 1.0, Y.data(), pi,
                    Uh.data(), wi, 0.0, U.data(), pi);
    }
    // Xc = M = U S V^T: components are the rows of V^T and the scores U S;
    // Xc = M^T = V S U^T: components are the columns of U, the scores V S.
    r.components.resize(k * m);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t f = 0; f < m; ++f)
            r.components[c * m + f] = transposed ? U[c * p + f] : Vt[f * w + c];
    r.singular_values.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k));
    if (want_scores) {
        r.scores.resize(n * k);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < k; ++c)
                r.scores[i * k + c] = s[c] * (transposed ? Vt[i * w + c] : U[c * p + i]);
    }
    // Deterministic signs: each component's entry of largest magnitude is
    // positive.
    for (std::size_t c = 0; c < k; ++c) {
        double* row = r.components.data() + c * m;
        std::size_t peak = 0;
        for (std::size_t f = 1; f < m; ++f)
            if (std::abs(row[f]) > std::abs(row[peak])) peak = f;
        if (row[peak] < 0) {
            for (std::size_t f = 0; f < m; ++f) row[f] = -row[f];
            if (want_scores)
                for (std::size_t i = 0; i < n; ++i) r.scores[i * k + c] = -r.scores[i * k + c];
        }
    }
    return r;
}

namespace {

// Log-evidence of a rank-`rank` probabilistic PCA model for the decreasing
// covariance spectrum of `count` values from n_samples samples (T. P.
// Minka, "Automatic choice of dimensionality for PCA", NIPS 2000).
double rank_evidence(const double* spectrum, std::size_t count, std::size_t rank,
                     double n_samples) {
    constexpr double eps = 1e-15;
    const double pi = 3.14159265358979323846;
    const double features = static_cast<double>(count);
    const double rk = static_cast<double>(rank);
    if (spectrum[rank - 1] < eps) return -std::numeric_limits<double>::infinity();
    double pu = -rk * std::log(2.0);
    for (std::size_t i = 1; i <= rank; ++i) {
        const double half = (features - static_cast<double>(i) + 1.0) / 2.0;
        pu += std::lgamma(half) - std::log(pi) * half;
    }
    double pl = 0.0;
    for (std::size_t i = 0; i < rank; ++i) pl += std::log(spectrum[i]);
    pl = -pl * n_samples / 2.0;
    double rest = 0.0;
    for (std::size_t i = rank; i < count; ++i) rest += spectrum[i];
    const double v = std::max(eps, rest / (features - rk));
    const double pv = -std::log(v) * n_samples * (features - rk) / 2.0;
    const double dof = features * rk - rk * (rk + 1.0) / 2.0;
    const double pp = std::log(2.0 * pi) * (dof + rk) / 2.0;
    double pa = 0.0;
    const double log_n = std::log(n_samples);
    for (std::size_t i = 0; i < rank; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            const double sj = j < rank ? spectrum[j] : v;
            pa += std::log((spectrum[i] - spectrum[j]) * (1.0 / sj - 1.0 / spectrum[i])) + log_n;
        }
    }
    return pu + pl + pv + pp - pa / 2.0 - rk * log_n / 2.0;
}

}  // namespace

std::size_t mle_dimension(const double* spectrum, std::size_t count, std::size_t n_samples) {
    // The rank of largest evidence from 1 to count - 1 (0 when there is no
    // candidate); an undefined evidence (NaN) is taken as the largest, the
    // first one winning, as NumPy's argmax takes it.
    std::size_t best = 0;
    double best_value = -std::numeric_limits<double>::infinity();
    const double ns = static_cast<double>(n_samples);
    for (std::size_t rank = 1; rank < count; ++rank) {
        const double value = rank_evidence(spectrum, count, rank, ns);
        if (std::isnan(value)) return rank;
        if (value > best_value) {
            best_value = value;
            best = rank;
        }
    }
    return best;
}

}  // namespace quorbin
