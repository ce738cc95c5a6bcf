#include "linear/weighted_fits.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/blas.hpp"
#include "core/blas_threads.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "linear/nonnegative_least_squares.hpp"
#include "linear/normal_equations.hpp"
#include "linear/penalized_solvers.hpp"
#include "sparse/sparse_ops.hpp"

namespace quorbin {
namespace weighted {

namespace {

using std::size_t;

// Rows per block of the weighted, centred copy that feeds the rank-k updates:
// about 4 MB of buffer, and at least a few hundred rows per update.
size_t block_rows(size_t n, size_t cols) {
    const size_t target = (size_t{1} << 19) / std::max<size_t>(cols, 1);
    return std::min(n, std::max<size_t>(target, 256));
}

[[noreturn]] void means_overflow() {
    throw std::overflow_error("the feature means overflow; X holds values too large to centre");
}

[[noreturn]] void target_overflow() {
    throw std::overflow_error("the target mean overflows; y holds values too large to centre");
}

[[noreturn]] void moments_overflow() {
    throw std::overflow_error(
        "the weighted sums of squares overflow; X or y holds values too large to fit");
}

// Weighted sums of every column of X (column j: sum_i w_i x_ij) and of y.
void weighted_sums(const MatrixView& X, const double* y, const double* w, std::vector<double>& sums,
                   double& y_sum) {
    const size_t n = X.n, m = X.m;
    sums.assign(m, 0.0);
    parallel_ranges(m, 16, [&](size_t first, size_t last) {
        for (size_t j = first; j != last; ++j)
            sums[j] = w ? ordered_dot(X.column(j), w, n) : ordered_sum(X.column(j), n);
    });
    y_sum = w ? ordered_dot(y, w, n) : ordered_sum(y, n);
}

// sqrt(w_i) (A_i - shift) for the rows [i0, i0 + b) of the n-row column a,
// into out.
void scaled_rows(const double* a, const double* root_w, size_t i0, size_t b, double shift,
                 double* out) {
    if (root_w) {
        for (size_t r = 0; r < b; ++r) out[r] = root_w[i0 + r] * (a[i0 + r] - shift);
    } else {
        for (size_t r = 0; r < b; ++r) out[r] = a[i0 + r] - shift;
    }
}

// Copies the lower triangle of the k x k matrix S (leading dimension k) into
// its upper one.
void mirror_lower(std::vector<double>& S, size_t k) {
    for (size_t j = 0; j < k; ++j)
        for (size_t i = j + 1; i < k; ++i) S[i * k + j] = S[j * k + i];
}

double soft(double v, double t) {
    if (v > t) return v - t;
    if (v < -t) return v + t;
    return 0.0;
}

// The proximal step of t |v|, restricted to v >= 0 when `positive` is set.
double prox(double v, double t, bool positive) {
    if (positive) return v > t ? v - t : 0.0;
    return soft(v, t);
}

// The coordinate order of coordinate descent: 0, 1, ..., m - 1 in turn, or
// uniform draws from a splitmix64 stream (Steele, Lea and Flood, "Fast
// splittable pseudorandom number generators", 2014) when random.
class CoordinateOrder {
public:
    CoordinateOrder(const PenalizedSettings& s, size_t m)
        : random_(s.random_order), state_(s.seed), m_(m) {}
    size_t operator()(size_t step) {
        if (!random_) return step;
        state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t x = state_;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        // Lemire's multiply-shift maps the 64 bits onto [0, m).
        return static_cast<size_t>((static_cast<unsigned __int128>(x) * m_) >> 64);
    }

private:
    bool random_;
    std::uint64_t state_;
    size_t m_;
};

bool any_nonzero(const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double x) { return x != 0.0; });
}

// y = S x for the symmetric k x k matrix S stored in full.
void gram_product(const std::vector<double>& S, size_t k, const double* x, double* y) {
    if (k == 0) return;
    const int K = static_cast<int>(k);
    cblas_dsymv(CblasColMajor, CblasLower, K, 1.0, S.data(), K, x, 1, 0.0, y, 1);
}

// The weighted, centred copy sqrt(W)(X - 1 mu^T) (n x m, feature-major) and
// sqrt(W)(y - ybar), for the factorisations that need the matrix itself.
std::vector<double> scaled_copy(const MatrixView& X, const double* y, const double* w,
                                const Moments& mo, std::vector<double>& yc, size_t y_rows) {
    const size_t n = X.n, m = X.m;
    check_allocation(checked_mul(n, m, "least-squares copy"), sizeof(double),
                     "least-squares copy of X");
    std::vector<double> root;
    if (w) {
        root.resize(n);
        for (size_t i = 0; i < n; ++i) root[i] = std::sqrt(w[i]);
    }
    const double* rw = w ? root.data() : nullptr;
    std::vector<double> A(n * m);
    parallel_ranges(m, 4, [&](size_t first, size_t last) {
        for (size_t j = first; j != last; ++j)
            scaled_rows(X.column(j), rw, 0, n, mo.x_mean[j], A.data() + j * n);
    });
    yc.assign(std::max(y_rows, n), 0.0);
    scaled_rows(y, rw, 0, n, mo.y_mean, yc.data());
    return A;
}

// A centred column keeping less than this share of its raw sum of squares
// would have lost more than six digits to cancellation.
constexpr double kCancellation = 1e-6;

// The moments from B = [X | 1 | y]^T W [X | 1 | y] (upper triangle, q x q,
// q = m + 2): centring subtracts s mu^T from the products, s the weighted
// sums. False, with mo unusable, when B is not finite or the centring would
// cancel most digits of a column of X or of y.
bool centred_from_products(const std::vector<double>& B, bool centre, Moments& mo) {
    const size_t m = mo.m, q = m + 2;
    if (!all_finite(B.data(), B.size())) return false;
    const auto at = [&](size_t i, size_t j) { return B[j * q + i]; };  // i <= j
    const double S = at(m, m);
    std::vector<double> sums(m);
    for (size_t j = 0; j < m; ++j) sums[j] = at(j, m);
    const double y_sum = at(m, m + 1);
    mo.x_mean.assign(m, 0.0);
    mo.y_mean = 0.0;
    if (centre) {
        if (!(S > 0.0)) return false;
        for (size_t j = 0; j < m; ++j) mo.x_mean[j] = sums[j] / S;
        mo.y_mean = y_sum / S;
    }
    mo.gram.assign(m * m, 0.0);
    mo.xty.assign(m, 0.0);
    for (size_t k = 0; k < m; ++k) {
        const double raw = at(k, k);
        const double centred = raw - sums[k] * mo.x_mean[k];
        if (raw > 0.0 && !(centred > kCancellation * raw)) return false;
        for (size_t j = 0; j <= k; ++j)
            mo.gram[k * m + j] = mo.gram[j * m + k] = at(j, k) - sums[j] * mo.x_mean[k];
        mo.xty[k] = at(k, m + 1) - sums[k] * mo.y_mean;
    }
    const double raw_y = at(m + 1, m + 1);
    mo.yty = raw_y - y_sum * mo.y_mean;
    if (raw_y > 0.0 && !(mo.yty > kCancellation * raw_y)) return false;
    return true;
}

LinearSolution finish(const Moments& mo, std::vector<double> coef) {
    for (double c : coef)
        if (!std::isfinite(c))
            throw std::runtime_error("the solver produced non-finite coefficients");
    LinearSolution out;
    out.intercept = mo.y_mean - ordered_dot(mo.x_mean.data(), coef.data(), mo.m);
    out.coef = std::move(coef);
    return out;
}

// Solves (G + shift I) coef = q by Cholesky; false when the matrix is not
// positive definite. With `strict`, also false when a pivot of the factor
// is at rounding level next to its diagonal entry: a singular G (fewer
// informative samples than features, collinear columns) often factors
// without a failure, on pivots that are rounding noise, and its solution
// is then noise as well.
bool cholesky_solve(const Moments& mo, double shift, std::vector<double>& coef,
                    bool strict = false) {
    const size_t m = mo.m;
    const int M = static_cast<int>(m);
    std::vector<double> A = mo.gram;
    for (size_t j = 0; j < m; ++j) A[j * m + j] += shift;
    coef = mo.xty;
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', M, A.data(), M) != 0) return false;
    if (strict) {
        const double limit = 1e3 * static_cast<double>(m) * std::numeric_limits<double>::epsilon();
        for (size_t j = 0; j < m; ++j) {
            const double pivot = A[j * m + j];
            if (!(pivot * pivot > limit * (mo.gram[j * m + j] + shift))) return false;
        }
    }
    return LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', M, 1, A.data(), M, coef.data(), M) == 0;
}

LinearSolution solve_svd(const MatrixView& X, const double* y, const double* w, const Moments& mo) {
    const size_t n = X.n, m = X.m;
    std::vector<double> b;
    std::vector<double> A = scaled_copy(X, y, w, mo, b, std::max(n, m));
    std::vector<double> sv(std::min(n, m));
    int rank = 0;
    const int N = static_cast<int>(n), M = static_cast<int>(m);
    const double rcond =
        static_cast<double>(std::max(n, m)) * std::numeric_limits<double>::epsilon();
    if (LAPACKE_dgelsd(LAPACK_COL_MAJOR, N, M, 1, A.data(), N, b.data(), std::max(N, M), sv.data(),
                       rcond, &rank) != 0)
        throw std::runtime_error("SVD least-squares solve failed to converge");
    b.resize(m);
    return finish(mo, std::move(b));
}

LinearSolution solve_qr(const MatrixView& X, const double* y, const double* w, const Moments& mo) {
    const size_t n = X.n, m = X.m;
    std::vector<double> b;
    std::vector<double> A = scaled_copy(X, y, w, mo, b, n);
    const int N = static_cast<int>(n), M = static_cast<int>(m);
    if (LAPACKE_dgels(LAPACK_COL_MAJOR, 'N', N, M, 1, A.data(), N, b.data(), N) != 0)
        throw std::runtime_error(
            "QR least-squares solve failed: the weighted, centred X is rank deficient");
    b.resize(m);
    return finish(mo, std::move(b));
}

// Penalties on the scale of the summed objective with weights summing to n.
struct Penalties {
    double l1, l2;
};

// ---------------------------------------------------------------- solvers
// Each works on the moments (G, q, s) only. `coef` starts at zero.

// Coordinate descent (Friedman, Hastie and Tibshirani, "Regularization
// paths for generalized linear models via coordinate descent", J. Stat.
// Softw. 33, 2010) on the Gram matrix, keeping H = G coef up to date, from
// the coefficients out.coef holds. The gap is checked when the largest
// coordinate change of a pass is below tol relative to the largest
// coefficient, and after the last pass.
void coordinate_descent(const Moments& mo, Penalties pen, const PenalizedSettings& s,
                        PenalizedSolution& out) {
    const size_t m = mo.m;
    const double* G = mo.gram.data();
    std::vector<double>& w = out.coef;
    std::vector<double> H(m, 0.0);
    if (any_nonzero(w)) gram_product(mo.gram, m, w.data(), H.data());
    CoordinateOrder order(s, m);
    for (int it = 0; it < s.max_iter; ++it) {
        poll_interrupt();
        double w_max = 0.0, d_w_max = 0.0;
        for (size_t step = 0; step < m; ++step) {
            const size_t j = order(step);
            const double* col = G + j * m;
            const double gjj = col[j];
            if (gjj == 0.0) continue;
            const double old = w[j];
            const double tmp = mo.xty[j] - H[j] + gjj * old;
            const double now = prox(tmp, pen.l1, s.positive) / (gjj + pen.l2);
            w[j] = now;
            const double delta = now - old;
            if (delta != 0.0)
                for (size_t i = 0; i < m; ++i) H[i] += delta * col[i];
            d_w_max = std::max(d_w_max, std::fabs(delta));
            w_max = std::max(w_max, std::fabs(now));
        }
        out.n_iter = it + 1;
        if (w_max == 0.0 || d_w_max / w_max < s.tol || it + 1 == s.max_iter) {
            // H drifts from G w by rounding over many updates: the gap is
            // taken from a fresh product.
            gram_product(mo.gram, m, w.data(), H.data());
            out.gap = duality_gap(mo, w.data(), H.data(), pen.l1, pen.l2, s.positive);
            if (out.gap <= out.gap_tol) {
                out.converged = true;
                return;
            }
        }
    }
}

// Iterations between two evaluations of the duality gap by FISTA and ADMM.
constexpr int kGapEvery = 10;

// The problem in the coordinates c_j = d_j coef_j, d_j = sqrt(G_jj + l2)
// (1 for a column without weight or spread): the smooth part's matrix
// S = D^-1 (G + l2 I) D^-1, with a unit diagonal, and its linear term D^-1 q.
// The L1 term becomes l1 / d_j |c_j|.
void rescaled_problem(const Moments& mo, double l2, std::vector<double>& d, std::vector<double>& S,
                      std::vector<double>& b) {
    const size_t m = mo.m;
    d.resize(m);
    S.resize(m * m);
    b.resize(m);
    for (size_t j = 0; j < m; ++j) {
        const double diag = mo.gram[j * m + j] + l2;
        d[j] = diag > 0.0 ? std::sqrt(diag) : 1.0;
    }
    for (size_t k = 0; k < m; ++k)
        for (size_t j = 0; j < m; ++j)
            S[k * m + j] = (mo.gram[k * m + j] + (j == k ? l2 : 0.0)) / (d[j] * d[k]);
    for (size_t j = 0; j < m; ++j) b[j] = mo.xty[j] / d[j];
}

// FISTA (Beck and Teboulle, SIAM J. Imaging Sci. 2, 2009) with the constant
// step 1/L and its momentum restarted whenever a step moves against the
// previous one (O'Donoghue and Candes, "Adaptive restart for accelerated
// gradient schemes", 2015). It runs in the coordinates c_j = d_j coef_j,
// d_j = sqrt(G_jj + l2), where the smooth part's Hessian has a unit
// diagonal: features of very different scales would otherwise make L, and
// with it the number of iterations, as large as the largest scale demands.
// The L1 term becomes a threshold per coordinate, l1 / (L d_j); L is the
// largest eigenvalue of the rescaled G + l2 I.
void fista(const Moments& mo, Penalties pen, const PenalizedSettings& s, PenalizedSolution& out) {
    const size_t m = mo.m;
    std::vector<double> d, S, b;
    rescaled_problem(mo, pen.l2, d, S, b);
    const double L = penalized::largest_symmetric_eigenvalue(S, static_cast<int>(m));
    std::vector<double>& w = out.coef;
    std::vector<double> c(m, 0.0), z(m, 0.0), g(m), c_new(m), Gw(m, 0.0), threshold(m);
    if (!(L > 0.0)) {
        // Every column is constant: zero is the minimiser.
        std::fill(w.begin(), w.end(), 0.0);
        out.gap = duality_gap(mo, w.data(), Gw.data(), pen.l1, pen.l2, s.positive);
        out.converged = out.gap <= out.gap_tol;
        return;
    }
    const double step = 1.0 / L;
    for (size_t j = 0; j < m; ++j) threshold[j] = step * pen.l1 / d[j];
    for (size_t j = 0; j < m; ++j) c[j] = z[j] = d[j] * w[j];  // the starting point
    const SmallBlasScope small(2.0 * static_cast<double>(m) * static_cast<double>(m));
    double t = 1.0;
    for (int it = 1; it <= s.max_iter; ++it) {
        poll_interrupt();
        gram_product(S, m, z.data(), g.data());
        double restart = 0.0;
        for (size_t j = 0; j < m; ++j) {
            c_new[j] = prox(z[j] - step * (g[j] - b[j]), threshold[j], s.positive);
            restart += (z[j] - c_new[j]) * (c_new[j] - c[j]);
        }
        if (restart > 0.0) t = 1.0;
        const double t_next = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t * t));
        const double momentum = (t - 1.0) / t_next;
        for (size_t j = 0; j < m; ++j) {
            z[j] = c_new[j] + momentum * (c_new[j] - c[j]);
            c[j] = c_new[j];
        }
        t = t_next;
        out.n_iter = it;
        if (it % kGapEvery == 0 || it == s.max_iter) {
            for (size_t j = 0; j < m; ++j) w[j] = c[j] / d[j];
            gram_product(mo.gram, m, w.data(), Gw.data());
            out.gap = duality_gap(mo, w.data(), Gw.data(), pen.l1, pen.l2, s.positive);
            if (out.gap <= out.gap_tol) {
                out.converged = true;
                return;
            }
        }
    }
}

// Scaled ADMM on the split c = z (Boyd et al., "Distributed optimization and
// statistical learning via the alternating direction method of multipliers",
// 2011, section 6.4), in the rescaled coordinates of FISTA, so that rho weighs
// the split against a problem whose features all have unit scale: one
// Cholesky factor of S + rho I, then x = that system solved for
// b + rho (z - u), z = the per-coordinate soft threshold of x + u, u += x - z.
// The gap is taken at z, which carries the L1 sparsity.
void admm(const Moments& mo, Penalties pen, const PenalizedSettings& s, PenalizedSolution& out) {
    const size_t m = mo.m;
    const int M = static_cast<int>(m);
    const double rho = s.rho;
    std::vector<double> d, F, b;
    rescaled_problem(mo, pen.l2, d, F, b);
    for (size_t j = 0; j < m; ++j) F[j * m + j] += rho;
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', M, F.data(), M) != 0)
        throw std::runtime_error("ADMM: Cholesky factorisation of the Gram matrix failed");
    std::vector<double>& w = out.coef;
    std::vector<double> x(m), z(m, 0.0), u(m, 0.0), Gw(m), threshold(m);
    for (size_t j = 0; j < m; ++j) threshold[j] = pen.l1 / (rho * d[j]);
    for (size_t j = 0; j < m; ++j) z[j] = d[j] * w[j];  // the starting point
    const SmallBlasScope small(2.0 * static_cast<double>(m) * static_cast<double>(m));
    for (int it = 1; it <= s.max_iter; ++it) {
        poll_interrupt();
        for (size_t j = 0; j < m; ++j) x[j] = b[j] + rho * (z[j] - u[j]);
        cblas_dtrsv(CblasColMajor, CblasLower, CblasNoTrans, CblasNonUnit, M, F.data(), M, x.data(),
                    1);
        cblas_dtrsv(CblasColMajor, CblasLower, CblasTrans, CblasNonUnit, M, F.data(), M, x.data(),
                    1);
        for (size_t j = 0; j < m; ++j) {
            z[j] = prox(x[j] + u[j], threshold[j], s.positive);
            u[j] += x[j] - z[j];
        }
        out.n_iter = it;
        if (it % kGapEvery == 0 || it == s.max_iter) {
            for (size_t j = 0; j < m; ++j) w[j] = z[j] / d[j];
            gram_product(mo.gram, m, w.data(), Gw.data());
            out.gap = duality_gap(mo, w.data(), Gw.data(), pen.l1, pen.l2, s.positive);
            if (out.gap <= out.gap_tol) {
                out.converged = true;
                return;
            }
        }
    }
}

// The checks every fit starts with (sizes, y finite, a positive sum of the
// weights) and the moments' sizes and weight sum, for n samples of m
// features.
Moments checked_start(size_t n, size_t m, const double* y, const double* w) {
    if (n == 0 || m == 0) throw std::invalid_argument("Invalid dimensions for X");
    check_int32_sizes(n, m);
    check_finite(y, n);
    if (w && !std::all_of(w, w + n, [](double v) { return v >= 0.0 && std::isfinite(v); }))
        throw std::invalid_argument("the sample weights must be finite and non-negative");
    Moments mo;
    mo.m = m;
    mo.weight_sum = w ? ordered_sum(w, n) : static_cast<double>(n);
    if (!(mo.weight_sum > 0.0) || !std::isfinite(mo.weight_sum))
        throw std::invalid_argument("the sample weights must have a positive, finite sum");
    return mo;
}

// The weighted means of the columns of X and of y into mo (zeros without
// centring). A NaN or an infinity in X shows in its column's weighted sum (a
// zero weight times NaN is NaN), so X is scanned only then.
void weighted_means(const MatrixView& X, const double* y, const double* w, bool centre,
                    Moments& mo) {
    const size_t n = X.n, m = X.m;
    std::vector<double> sums;
    double y_sum = 0.0;
    weighted_sums(X, y, w, sums, y_sum);
    if (!all_finite(sums.data(), m)) {
        check_finite(X.data, n * m);
        means_overflow();
    }
    if (!std::isfinite(y_sum)) target_overflow();
    mo.x_mean.assign(m, 0.0);
    mo.y_mean = 0.0;
    if (centre) {
        for (size_t j = 0; j < m; ++j) mo.x_mean[j] = sums[j] / mo.weight_sum;
        mo.y_mean = y_sum / mo.weight_sum;
    }
}

// The duality gap of 1/2 ||R||^2 + l1 ||coef||_1 + l2/2 ||coef||^2 from the
// residual's summaries: dual_norm = max_j |X_j^T R - l2 coef_j|, ||R||^2,
// R^T y, ||coef||_1 and ||coef||^2. The dual point is R scaled into the
// dual-feasible set, as scikit-learn's coordinate descent forms it.
double gap_formula(double dual_norm, double r_norm2, double r_dot_y, double w_l1, double w_norm2,
                   double l1, double l2) {
    double scale = 1.0, gap;
    if (dual_norm > l1) {
        scale = l1 / dual_norm;
        gap = 0.5 * r_norm2 * (1.0 + scale * scale);
    } else {
        gap = r_norm2;
    }
    return gap + l1 * w_l1 - scale * r_dot_y + 0.5 * l2 * (1.0 + scale * scale) * w_norm2;
}

// The wide-data problem: A = sqrt(W) (X - 1 mu^T) D^-1 and b = sqrt(W) (y -
// ybar) (n x m and n values, a copy of X), the coefficients in the
// coordinates c = D coef (d = 1 for coordinate descent, the unit-scale
// coordinates for FISTA and ADMM), the penalties l1, l2 on the scale of the
// raw weights.
struct DirectProblem {
    std::vector<double> A, b, d;
    size_t n = 0, m = 0;
    double l1 = 0.0, l2 = 0.0;
    double gap_tol = 0.0;
    bool positive = false;
};

// The duality gap at c (coef = c / d) from a fresh residual R = b - A c
// (scratch: R of n values, XtA of m).
double direct_gap(const DirectProblem& p, const std::vector<double>& c, std::vector<double>& R,
                  std::vector<double>& XtA) {
    const int N = static_cast<int>(p.n), M = static_cast<int>(p.m);
    std::copy(p.b.begin(), p.b.begin() + static_cast<std::ptrdiff_t>(p.n), R.begin());
    cblas_dgemv(CblasColMajor, CblasNoTrans, N, M, -1.0, p.A.data(), N, c.data(), 1, 1.0, R.data(),
                1);
    cblas_dgemv(CblasColMajor, CblasTrans, N, M, 1.0, p.A.data(), N, R.data(), 1, 0.0, XtA.data(),
                1);
    double dual_norm = 0.0, w_l1 = 0.0, w_norm2 = 0.0;
    for (size_t j = 0; j < p.m; ++j) {
        const double wj = c[j] / p.d[j];
        // Column j of the unscaled design is d_j times that of A.
        const double dual = p.d[j] * XtA[j] - p.l2 * wj;
        dual_norm = std::max(dual_norm, p.positive ? dual : std::fabs(dual));
        w_l1 += std::fabs(wj);
        w_norm2 += wj * wj;
    }
    return gap_formula(dual_norm, ordered_dot(R.data(), R.data(), p.n),
                       ordered_dot(R.data(), p.b.data(), p.n), w_l1, w_norm2, p.l1, p.l2);
}

// Records the gap at c in out; true when it meets the tolerance.
bool direct_converged(const DirectProblem& p, const std::vector<double>& c, std::vector<double>& R,
                      std::vector<double>& XtA, PenalizedSolution& out) {
    out.gap = direct_gap(p, c, R, XtA);
    out.converged = out.gap <= p.gap_tol;
    return out.converged;
}

// Cyclic coordinate descent on the data themselves, for wide X (more
// features than samples), where the Gram matrix would be the larger and each
// of its coordinate updates the costlier: scikit-learn's algorithm on A and
// b (d = 1), keeping the residual R = b - A coef up to date (2 n per
// coordinate).
void coordinate_descent_direct(const DirectProblem& p, const PenalizedSettings& s,
                               PenalizedSolution& out) {
    const size_t n = p.n, m = p.m;
    const int N = static_cast<int>(n);
    std::vector<double>& w = out.coef;
    std::vector<double> R(p.b.begin(), p.b.begin() + static_cast<std::ptrdiff_t>(n)), norms(m),
        XtA(m);
    if (any_nonzero(w))
        cblas_dgemv(CblasColMajor, CblasNoTrans, N, static_cast<int>(m), -1.0, p.A.data(), N,
                    w.data(), 1, 1.0, R.data(), 1);
    for (size_t j = 0; j < m; ++j)
        norms[j] = ordered_dot(p.A.data() + j * n, p.A.data() + j * n, n);
    const SmallBlasScope small(static_cast<double>(n) * static_cast<double>(m));
    CoordinateOrder order(s, m);
    for (int it = 0; it < s.max_iter; ++it) {
        poll_interrupt();
        double w_max = 0.0, d_w_max = 0.0;
        for (size_t step = 0; step < m; ++step) {
            const size_t j = order(step);
            if (norms[j] == 0.0) continue;
            const double* col = p.A.data() + j * n;
            const double old = w[j];
            const double tmp = cblas_ddot(N, col, 1, R.data(), 1) + norms[j] * old;
            const double now = prox(tmp, p.l1, s.positive) / (norms[j] + p.l2);
            w[j] = now;
            const double delta = now - old;
            if (delta != 0.0) cblas_daxpy(N, -delta, col, 1, R.data(), 1);
            d_w_max = std::max(d_w_max, std::fabs(delta));
            w_max = std::max(w_max, std::fabs(now));
        }
        out.n_iter = it + 1;
        // The residual drifts from b - A coef by rounding over many updates:
        // the gap is taken from a fresh one.
        if ((w_max == 0.0 || d_w_max / w_max < s.tol || it + 1 == s.max_iter) &&
            direct_converged(p, w, R, XtA, out))
            return;
    }
}

// FISTA on the data (see `fista` for the method), for wide X: the gradient
// A^T (A c - b) + l2 c / d^2 costs two products with A, and the step comes
// from the largest eigenvalue of the n x n matrix A A^T, plus the largest
// l2 / d_j^2 (a bound on the Hessian's largest eigenvalue).
void fista_direct(const DirectProblem& p, const PenalizedSettings& s, PenalizedSolution& out) {
    const size_t n = p.n, m = p.m;
    const int N = static_cast<int>(n), M = static_cast<int>(m);
    check_allocation(checked_mul(n, n, "FISTA matrix"), sizeof(double), "FISTA matrix");
    std::vector<double> K(n * n, 0.0);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, N, M, 1.0, p.A.data(), N, 0.0, K.data(),
                N);
    double ridge = 0.0;
    for (size_t j = 0; j < m; ++j) ridge = std::max(ridge, p.l2 / (p.d[j] * p.d[j]));
    const double L = penalized::largest_symmetric_eigenvalue(K, N) + ridge;
    K = std::vector<double>();
    std::vector<double> c(m, 0.0), z(m, 0.0), g(m), c_new(m), R(n), XtA(m), r(n), threshold(m);
    if (!(L > 0.0)) {
        out.coef = c;
        out.n_iter = 0;
        direct_converged(p, c, R, XtA, out);
        return;
    }
    const double step = 1.0 / L;
    for (size_t j = 0; j < m; ++j) threshold[j] = step * p.l1 / p.d[j];
    for (size_t j = 0; j < m; ++j) c[j] = z[j] = p.d[j] * out.coef[j];  // the starting point
    double t = 1.0;
    for (int it = 1; it <= s.max_iter; ++it) {
        poll_interrupt();
        std::copy(p.b.begin(), p.b.begin() + static_cast<std::ptrdiff_t>(n), r.begin());
        cblas_dgemv(CblasColMajor, CblasNoTrans, N, M, 1.0, p.A.data(), N, z.data(), 1, -1.0,
                    r.data(), 1);  // A z - b
        cblas_dgemv(CblasColMajor, CblasTrans, N, M, 1.0, p.A.data(), N, r.data(), 1, 0.0, g.data(),
                    1);
        double restart = 0.0;
        for (size_t j = 0; j < m; ++j) {
            const double grad = g[j] + p.l2 * z[j] / (p.d[j] * p.d[j]);
            c_new[j] = prox(z[j] - step * grad, threshold[j], p.positive);
            restart += (z[j] - c_new[j]) * (c_new[j] - c[j]);
        }
        if (restart > 0.0) t = 1.0;
        const double t_next = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t * t));
        const double momentum = (t - 1.0) / t_next;
        for (size_t j = 0; j < m; ++j) {
            z[j] = c_new[j] + momentum * (c_new[j] - c[j]);
            c[j] = c_new[j];
        }
        t = t_next;
        out.n_iter = it;
        if ((it % kGapEvery == 0 || it == s.max_iter) && direct_converged(p, c, R, XtA, out)) break;
    }
    out.coef = c;
}

// ADMM on the data (see `admm`), for wide X, on the split of the smooth
// loss 1/2 ||b - A x||^2 from the penalties, which are separable: the
// x-update solves (A^T A + rho I) x = A^T b + rho (z - u) through the n x n
// system rho I + A A^T (Woodbury), factored once; the z-update is the
// proximal step of both penalties, soft(v_j, l1 / (rho d_j)) /
// (1 + l2 / (rho d_j^2)).
void admm_direct(const DirectProblem& p, const PenalizedSettings& s, PenalizedSolution& out) {
    const size_t n = p.n, m = p.m;
    const int N = static_cast<int>(n), M = static_cast<int>(m);
    const double rho = s.rho;
    check_allocation(checked_mul(n, n, "ADMM matrix"), sizeof(double), "ADMM matrix");
    std::vector<double> K(n * n, 0.0);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, N, M, 1.0, p.A.data(), N, 0.0, K.data(),
                N);
    for (size_t i = 0; i < n; ++i) K[i * n + i] += rho;
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', N, K.data(), N) != 0)
        throw std::runtime_error("ADMM: Cholesky factorisation of the sample matrix failed");
    std::vector<double> Atb(m), v(m), x(m), z(m, 0.0), u(m, 0.0), t(n), R(n), XtA(m), threshold(m),
        shrinkage(m);
    cblas_dgemv(CblasColMajor, CblasTrans, N, M, 1.0, p.A.data(), N, p.b.data(), 1, 0.0, Atb.data(),
                1);
    for (size_t j = 0; j < m; ++j) {
        threshold[j] = p.l1 / (rho * p.d[j]);
        shrinkage[j] = 1.0 / (1.0 + p.l2 / (rho * p.d[j] * p.d[j]));
        z[j] = p.d[j] * out.coef[j];  // the starting point
    }
    for (int it = 1; it <= s.max_iter; ++it) {
        poll_interrupt();
        for (size_t j = 0; j < m; ++j) v[j] = Atb[j] + rho * (z[j] - u[j]);
        // x = (v - A^T (rho I + A A^T)^-1 A v) / rho.
        cblas_dgemv(CblasColMajor, CblasNoTrans, N, M, 1.0, p.A.data(), N, v.data(), 1, 0.0,
                    t.data(), 1);
        cblas_dtrsv(CblasColMajor, CblasLower, CblasNoTrans, CblasNonUnit, N, K.data(), N, t.data(),
                    1);
        cblas_dtrsv(CblasColMajor, CblasLower, CblasTrans, CblasNonUnit, N, K.data(), N, t.data(),
                    1);
        std::copy(v.begin(), v.end(), x.begin());
        cblas_dgemv(CblasColMajor, CblasTrans, N, M, -1.0, p.A.data(), N, t.data(), 1, 1.0,
                    x.data(), 1);
        for (size_t j = 0; j < m; ++j) {
            x[j] /= rho;
            z[j] = prox(x[j] + u[j], threshold[j], p.positive) * shrinkage[j];
            u[j] += x[j] - z[j];
        }
        out.n_iter = it;
        if ((it % kGapEvery == 0 || it == s.max_iter) && direct_converged(p, z, R, XtA, out)) break;
    }
    out.coef = z;
}

// The solvers' first coefficients: the warm start, or zeros.
void starting_point(const PenalizedSettings& s, size_t m, std::vector<double>& coef) {
    if (s.init)
        coef.assign(s.init, s.init + m);
    else
        coef.assign(m, 0.0);
}

// Lasso and elastic net for wide X (more features than samples), on a
// weighted, centred copy of X instead of its Gram matrix. The weights stay
// as given and the penalties (and the gap) are divided by the rescaling
// instead, which has the same minimiser.
PenalizedSolution penalized_direct(const MatrixView& X, const double* y, const double* w,
                                   bool centre, const PenalizedSettings& s) {
    Moments mo = checked_start(X.n, X.m, y, w);
    weighted_means(X, y, w, centre, mo);
    DirectProblem p;
    p.n = X.n;
    p.m = X.m;
    p.A = scaled_copy(X, y, w, mo, p.b, X.n);
    const double rescale = static_cast<double>(X.n) / mo.weight_sum;
    const double scale = static_cast<double>(X.n) * s.alpha / rescale;
    p.l1 = scale * s.l1_ratio;
    p.l2 = scale * (1.0 - s.l1_ratio);
    const double yty = ordered_dot(p.b.data(), p.b.data(), p.n);
    p.gap_tol = s.tol * yty;
    p.positive = s.positive;
    p.d.assign(p.m, 1.0);
    if (s.solver != PenalizedSolver::CD) {
        // The unit-scale coordinates of FISTA and ADMM.
        for (size_t j = 0; j < p.m; ++j) {
            double* col = p.A.data() + j * p.n;
            const double diag = ordered_dot(col, col, p.n) + p.l2;
            if (diag > 0.0) {
                p.d[j] = std::sqrt(diag);
                for (size_t i = 0; i < p.n; ++i) col[i] /= p.d[j];
            }
        }
    }
    PenalizedSolution out;
    starting_point(s, p.m, out.coef);
    out.gap = std::numeric_limits<double>::infinity();
    switch (s.solver) {
        case PenalizedSolver::CD:
            coordinate_descent_direct(p, s, out);
            break;
        case PenalizedSolver::FISTA:
            fista_direct(p, s, out);
            break;
        case PenalizedSolver::ADMM:
            admm_direct(p, s, out);
            break;
        default:
            throw std::invalid_argument("unknown solver");
    }
    for (size_t j = 0; j < p.m; ++j) out.coef[j] /= p.d[j];
    // Reported on the scale of the rescaled weights, as the Gram path does.
    out.gap *= rescale;
    out.gap_tol = p.gap_tol * rescale;
    LinearSolution lin = finish(mo, std::move(out.coef));
    out.coef = std::move(lin.coef);
    out.intercept = lin.intercept;
    return out;
}

}  // namespace

Moments moments(const MatrixView& X, const double* y, const double* w, bool centre) {
    const size_t n = X.n, m = X.m;
    Moments mo = checked_start(X.n, X.m, y, w);
    std::vector<double> root;
    if (w) {
        root.resize(n);
        for (size_t i = 0; i < n; ++i) root[i] = std::sqrt(w[i]);
    }
    const double* rw = w ? root.data() : nullptr;

    // Narrow X: every product of [X | 1 | y] in one fused pass over X, the
    // centring then applied to the products, unless it would cancel most
    // digits of some column (a column far from the origin against its
    // spread) or something came out non-finite.
    {
        std::vector<double> B;
        if (weighted_fused_gram(X, y, rw, B) && centred_from_products(B, centre, mo)) return mo;
    }

    // Otherwise the centring is applied to the data, block by block.
    weighted_means(X, y, w, centre, mo);

    // [G q; q^T s] as the lower triangle of one (m + 1) x (m + 1) matrix,
    // from rank-k updates over blocks of sqrt(w_i) (x_i - mu | y_i - ybar).
    const size_t p = m + 1;
    check_allocation(checked_mul(p, p, "Gram matrix"), sizeof(double), "weighted Gram matrix");
    std::vector<double> C(p * p, 0.0);
    const size_t B = block_rows(n, p);
    std::vector<double> buf(B * p);
    const int P = static_cast<int>(p);
    for (size_t i0 = 0; i0 < n; i0 += B) {
        poll_interrupt();
        const size_t b = std::min(B, n - i0);
        parallel_ranges(p, 8, [&](size_t first, size_t last) {
            for (size_t j = first; j != last; ++j) {
                if (j < m)
                    scaled_rows(X.column(j), rw, i0, b, mo.x_mean[j], buf.data() + j * B);
                else
                    scaled_rows(y, rw, i0, b, mo.y_mean, buf.data() + j * B);
            }
        });
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, P, static_cast<int>(b), 1.0, buf.data(),
                    static_cast<int>(B), i0 == 0 ? 0.0 : 1.0, C.data(), P);
    }
    if (!all_finite(C.data(), p * p)) moments_overflow();

    // The leading m x m block, moved in place to leading dimension m (each
    // column's new place starts at or before its old one and ends before
    // the next column's old one), so that no second matrix is held.
    mo.xty.assign(m, 0.0);
    for (size_t j = 0; j < m; ++j) mo.xty[j] = C[j * p + m];
    mo.yty = C[m * p + m];
    for (size_t j = 0; j < m; ++j)
        std::memmove(C.data() + j * m, C.data() + j * p, m * sizeof(double));
    C.resize(m * m);
    mo.gram = std::move(C);
    mirror_lower(mo.gram, m);
    return mo;
}

namespace {

LinearSolution ridge_from(const Moments& mo, double alpha) {
    std::vector<double> coef;
    if (!cholesky_solve(mo, alpha, coef))
        throw std::runtime_error(
            "Cholesky factorisation failed: X^T W X + alpha I is not positive definite");
    return finish(mo, std::move(coef));
}

NonnegativeFit nonnegative_from(const Moments& mo, double alpha) {
    // At most three additions to the support per feature, as in scipy's nnls.
    const int limit = static_cast<int>(std::min<size_t>(3 * mo.m + 10, 1u << 30));
    NonnegativeSolution r = nonnegative_quadratic(mo.gram, mo.xty, mo.m, alpha, limit);
    NonnegativeFit out;
    out.n_iter = r.n_iter;
    out.converged = r.converged;
    out.solution = finish(mo, std::move(r.coef));
    return out;
}

// Fewer samples of positive weight than coefficients (the intercept among
// them) leave G singular whatever the data.
size_t informative_samples(size_t n, const double* w) {
    if (!w) return n;
    return static_cast<size_t>(std::count_if(w, w + n, [](double v) { return v > 0.0; }));
}

// The minimum-norm solution of G coef = q through the eigendecomposition of
// G, eigenvalues below max(n, m) eps times the largest dropped: for data
// that are not held as one dense block to factor.
LinearSolution solve_pseudo_inverse(const Moments& mo, size_t n) {
    const size_t m = mo.m;
    const int M = static_cast<int>(m);
    std::vector<double> V = mo.gram, lambda(m);
    if (LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', M, V.data(), M, lambda.data()) != 0)
        throw std::runtime_error("eigendecomposition of X^T W X failed to converge");
    const double top = m ? std::max(lambda[m - 1], 0.0) : 0.0;
    const double cut =
        static_cast<double>(std::max(n, m)) * std::numeric_limits<double>::epsilon() * top;
    std::vector<double> coef(m, 0.0);
    for (size_t k = 0; k < m; ++k) {
        if (!(lambda[k] > cut)) continue;
        const double* v = V.data() + k * m;
        const double t = ordered_dot(v, mo.xty.data(), m) / lambda[k];
        for (size_t j = 0; j < m; ++j) coef[j] += t * v[j];
    }
    return finish(mo, std::move(coef));
}

PenalizedSolution penalized_from(Moments mo, size_t rows, const PenalizedSettings& s);

}  // namespace

LinearSolution ridge(const MatrixView& X, const double* y, const double* w, bool centre,
                     double alpha) {
    return ridge_from(moments(X, y, w, centre), alpha);
}

NonnegativeFit nonnegative(const MatrixView& X, const double* y, const double* w, bool centre,
                           double alpha) {
    return nonnegative_from(moments(X, y, w, centre), alpha);
}

LinearSolution least_squares(const MatrixView& X, const double* y, const double* w, bool centre,
                             LstsqMode mode) {
    const Moments mo = moments(X, y, w, centre);
    if (mode == LstsqMode::QR) return solve_qr(X, y, w, mo);
    if (mode == LstsqMode::SVD) return solve_svd(X, y, w, mo);
    const size_t informative = informative_samples(X.n, w);
    std::vector<double> coef;
    if (informative >= X.m + (centre ? 1 : 0) && cholesky_solve(mo, 0.0, coef, true))
        return finish(mo, std::move(coef));
    if (mode == LstsqMode::Cholesky)
        throw std::runtime_error(
            "Cholesky factorisation failed: X^T W X is not positive definite (rank-deficient "
            "X); use solver='svd'");
    return solve_svd(X, y, w, mo);
}

double duality_gap(const Moments& mo, const double* coef, const double* g_coef, double l1,
                   double l2, bool positive) {
    const size_t m = mo.m;
    double dual_norm = 0.0, q_dot_w = 0.0, w_g_w = 0.0, w_norm2 = 0.0, w_l1 = 0.0;
    for (size_t j = 0; j < m; ++j) {
        const double c = coef[j];
        // X^T R - l2 coef, R the (weighted) residual.
        const double dual = mo.xty[j] - g_coef[j] - l2 * c;
        dual_norm = std::max(dual_norm, positive ? dual : std::fabs(dual));
        q_dot_w += mo.xty[j] * c;
        w_g_w += c * g_coef[j];
        w_norm2 += c * c;
        w_l1 += std::fabs(c);
    }
    // ||R||^2 from the moments; rounding can leave it a little below zero.
    const double r_norm2 = std::max(0.0, mo.yty + w_g_w - 2.0 * q_dot_w);
    return gap_formula(dual_norm, r_norm2, mo.yty - q_dot_w, w_l1, w_norm2, l1, l2);
}

PenalizedSolution penalized(const MatrixView& X, const double* y, const double* w, bool centre,
                            const PenalizedSettings& s) {
    if (X.m > X.n && !s.force_gram) return penalized_direct(X, y, w, centre, s);
    return penalized_from(moments(X, y, w, centre), X.n, s);
}

namespace {

PenalizedSolution penalized_from(Moments mo, size_t rows, const PenalizedSettings& s) {
    // The weights rescaled to sum to n, so that alpha weighs the penalties
    // against a loss on the scale of n samples.
    const double n = static_cast<double>(rows);
    const double rescale = n / mo.weight_sum;
    if (rescale != 1.0) {
        for (double& v : mo.gram) v *= rescale;
        for (double& v : mo.xty) v *= rescale;
        mo.yty *= rescale;
    }
    const Penalties pen{n * s.alpha * s.l1_ratio, n * s.alpha * (1.0 - s.l1_ratio)};
    PenalizedSolution out;
    starting_point(s, mo.m, out.coef);
    out.gap_tol = s.tol * mo.yty;
    out.gap = std::numeric_limits<double>::infinity();
    switch (s.solver) {
        case PenalizedSolver::CD:
            coordinate_descent(mo, pen, s, out);
            break;
        case PenalizedSolver::FISTA:
            fista(mo, pen, s, out);
            break;
        case PenalizedSolver::ADMM:
            admm(mo, pen, s, out);
            break;
        default:
            throw std::invalid_argument("unknown solver");
    }
    LinearSolution lin = finish(mo, std::move(out.coef));
    out.coef = std::move(lin.coef);
    out.intercept = lin.intercept;
    return out;
}

}  // namespace

// ----------------------------------------------------------- sparse X
// The same fits from the moments of a compressed sparse X: the raw products
// X^T W X, X^T W y and the column sums, centred afterwards (X itself is
// never centred, which would fill it in). Columns far from the origin
// against their spread lose digits to that centring, as they do in every
// sparse solver that keeps X sparse.

Moments moments(const CompressedView& X, const double* y, const double* w, bool centre) {
    const size_t n = X.n, m = X.m;
    Moments mo = checked_start(n, m, y, w);
    sparse::check_finite(X);

    const CompressedMatrix other = sparse::other_layout(X);
    const CompressedView rows = X.by_rows ? X : other.view();
    const CompressedView cols = X.by_rows ? other.view() : X;
    mo.gram = sparse::weighted_gram(rows, cols, w);
    std::vector<double> wy(y, y + n);
    if (w)
        for (size_t i = 0; i < n; ++i) wy[i] *= w[i];
    mo.xty.assign(m, 0.0);
    sparse::transpose_times_dense(rows, wy.data(), 1, mo.xty.data());
    const std::vector<double> sums = sparse::column_sums(cols, w);
    const double y_sum = ordered_sum(wy.data(), n);
    const double yy = ordered_dot(wy.data(), y, n);
    if (!all_finite(sums.data(), m)) means_overflow();
    if (!std::isfinite(y_sum)) target_overflow();
    mo.x_mean.assign(m, 0.0);
    mo.y_mean = 0.0;
    if (centre) {
        for (size_t j = 0; j < m; ++j) mo.x_mean[j] = sums[j] / mo.weight_sum;
        mo.y_mean = y_sum / mo.weight_sum;
        for (size_t k = 0; k < m; ++k) {
            for (size_t j = 0; j < m; ++j) mo.gram[k * m + j] -= sums[j] * mo.x_mean[k];
            mo.xty[k] -= sums[k] * mo.y_mean;
        }
    }
    mo.yty = std::max(0.0, yy - y_sum * mo.y_mean);
    // Symmetric up to rounding of the centring: made exactly so.
    for (size_t k = 0; k < m; ++k)
        for (size_t j = 0; j < k; ++j) mo.gram[j * m + k] = mo.gram[k * m + j];
    if (!all_finite(mo.gram.data(), m * m) || !all_finite(mo.xty.data(), m) ||
        !std::isfinite(mo.yty))
        moments_overflow();
    return mo;
}

LinearSolution ridge(const CompressedView& X, const double* y, const double* w, bool centre,
                     double alpha) {
    return ridge_from(moments(X, y, w, centre), alpha);
}

NonnegativeFit nonnegative(const CompressedView& X, const double* y, const double* w, bool centre,
                           double alpha) {
    return nonnegative_from(moments(X, y, w, centre), alpha);
}

LinearSolution least_squares(const CompressedView& X, const double* y, const double* w, bool centre,
                             LstsqMode mode) {
    const Moments mo = moments(X, y, w, centre);
    if (mode == LstsqMode::QR) throw std::invalid_argument("the QR solver needs dense X");
    std::vector<double> coef;
    if (mode != LstsqMode::SVD && informative_samples(X.n, w) >= X.m + (centre ? 1 : 0) &&
        cholesky_solve(mo, 0.0, coef, true))
        return finish(mo, std::move(coef));
    if (mode == LstsqMode::Cholesky)
        throw std::runtime_error(
            "Cholesky factorisation failed: X^T W X is not positive definite (rank-deficient "
            "X); use solver='svd'");
    return solve_pseudo_inverse(mo, X.n);
}

namespace {

// Coordinate descent on a compressed sparse X read by columns (CSC), centred
// implicitly: the residual of the centred problem, R = yc - (X - 1 mu^T)
// coef, is held as R = Rs + s 1 with Rs updated at the stored entries of a
// column only and the shift s by the column's mean, so that a coordinate
// step costs the column's stored entries, not n. The weights stay as given
// and the penalties are divided by their rescaling, as in the dense wide
// path.
class SparseDescent {
public:
    // `start`: the checked start of the fit (checked_start).
    SparseDescent(const CompressedView& cols, const double* y, const double* w, bool centre,
                  const PenalizedSettings& s, Moments start)
        : X_(cols), w_(w), s_(s), n_(cols.n), m_(cols.m), mo_(std::move(start)) {
        colsum_ = sparse::column_sums(cols, w);
        std::vector<double> wy(y, y + n_);
        if (w)
            for (size_t i = 0; i < n_; ++i) wy[i] *= w[i];
        const double y_sum = ordered_sum(wy.data(), n_);
        if (!all_finite(colsum_.data(), m_)) means_overflow();
        if (!std::isfinite(y_sum)) target_overflow();
        mo_.x_mean.assign(m_, 0.0);
        mo_.y_mean = centre ? y_sum / mo_.weight_sum : 0.0;
        if (centre)
            for (size_t j = 0; j < m_; ++j) mo_.x_mean[j] = colsum_[j] / mo_.weight_sum;
        yc_.resize(n_);
        for (size_t i = 0; i < n_; ++i) yc_[i] = y[i] - mo_.y_mean;
        norms_.resize(m_);
        for (size_t j = 0; j < m_; ++j) {
            double sq = 0.0;
            for (size_t p = X_.begin(j), e = X_.end(j); p != e; ++p)
                sq += weight(static_cast<size_t>(X_.minor[p])) * X_.values[p] * X_.values[p];
            norms_[j] = std::max(0.0, sq - mo_.weight_sum * mo_.x_mean[j] * mo_.x_mean[j]);
        }
        if (!all_finite(norms_.data(), m_)) moments_overflow();
        rescale_ = static_cast<double>(n_) / mo_.weight_sum;
        const double scale = static_cast<double>(n_) * s.alpha / rescale_;
        l1_ = scale * s.l1_ratio;
        l2_ = scale * (1.0 - s.l1_ratio);
        double yy = 0.0;
        for (size_t i = 0; i < n_; ++i) yy += weight(i) * yc_[i] * yc_[i];
        if (!std::isfinite(yy)) moments_overflow();
        gap_tol_ = s.tol * yy;
    }

    PenalizedSolution run() {
        PenalizedSolution out;
        starting_point(s_, m_, out.coef);
        out.gap = std::numeric_limits<double>::infinity();
        std::vector<double>& c = out.coef;
        refresh(c);
        CoordinateOrder order(s_, m_);
        for (int it = 0; it < s_.max_iter; ++it) {
            poll_interrupt();
            double c_max = 0.0, d_max = 0.0;
            for (size_t step = 0; step < m_; ++step) {
                const size_t j = order(step);
                if (norms_[j] == 0.0) continue;
                const double old = c[j];
                const double now =
                    prox(gradient(j) + norms_[j] * old, l1_, s_.positive) / (norms_[j] + l2_);
                c[j] = now;
                const double delta = now - old;
                if (delta != 0.0) {
                    for (size_t p = X_.begin(j), e = X_.end(j); p != e; ++p)
                        r_[static_cast<size_t>(X_.minor[p])] -= delta * X_.values[p];
                    r_sum_ -= delta * colsum_[j];
                    shift_ += delta * mo_.x_mean[j];
                }
                d_max = std::max(d_max, std::fabs(delta));
                c_max = std::max(c_max, std::fabs(now));
            }
            out.n_iter = it + 1;
            if (c_max == 0.0 || d_max / c_max < s_.tol || it + 1 == s_.max_iter) {
                // The residual drifts by rounding over many updates: the gap
                // comes from a fresh one.
                refresh(c);
                out.gap = gap(c);
                out.converged = out.gap <= gap_tol_;
                if (out.converged) break;
            }
        }
        out.gap *= rescale_;
        out.gap_tol = gap_tol_ * rescale_;
        LinearSolution lin = finish(mo_, std::move(out.coef));
        out.coef = std::move(lin.coef);
        out.intercept = lin.intercept;
        return out;
    }

private:
    double weight(size_t i) const { return w_ ? w_[i] : 1.0; }

    // sum_i w_i (x_ij - mu_j) R_i.
    double gradient(size_t j) const {
        double dot = 0.0;
        for (size_t p = X_.begin(j), e = X_.end(j); p != e; ++p) {
            const auto i = static_cast<size_t>(X_.minor[p]);
            dot += weight(i) * X_.values[p] * r_[i];
        }
        return dot + shift_ * colsum_[j] - mo_.x_mean[j] * (r_sum_ + shift_ * mo_.weight_sum);
    }

    // R from scratch at c.
    void refresh(const std::vector<double>& c) {
        r_ = yc_;
        shift_ = 0.0;
        for (size_t j = 0; j < m_; ++j) {
            if (c[j] == 0.0) continue;
            for (size_t p = X_.begin(j), e = X_.end(j); p != e; ++p)
                r_[static_cast<size_t>(X_.minor[p])] -= c[j] * X_.values[p];
            shift_ += c[j] * mo_.x_mean[j];
        }
        r_sum_ = 0.0;
        for (size_t i = 0; i < n_; ++i) r_sum_ += weight(i) * r_[i];
    }

    double gap(const std::vector<double>& c) const {
        double dual_norm = 0.0, c_l1 = 0.0, c_norm2 = 0.0;
        for (size_t j = 0; j < m_; ++j) {
            const double dual = gradient(j) - l2_ * c[j];
            dual_norm = std::max(dual_norm, s_.positive ? dual : std::fabs(dual));
            c_l1 += std::fabs(c[j]);
            c_norm2 += c[j] * c[j];
        }
        double r_norm2 = 0.0, r_dot_y = 0.0;
        for (size_t i = 0; i < n_; ++i) {
            const double r = r_[i] + shift_;
            r_norm2 += weight(i) * r * r;
            r_dot_y += weight(i) * r * yc_[i];
        }
        return gap_formula(dual_norm, r_norm2, r_dot_y, c_l1, c_norm2, l1_, l2_);
    }

    const CompressedView& X_;
    const double* w_;
    const PenalizedSettings& s_;
    size_t n_, m_;
    Moments mo_;
    std::vector<double> colsum_, yc_, norms_, r_;
    double r_sum_ = 0.0, shift_ = 0.0;
    double l1_ = 0.0, l2_ = 0.0, gap_tol_ = 0.0, rescale_ = 1.0;
};

}  // namespace

PenalizedSolution penalized(const CompressedView& X, const double* y, const double* w, bool centre,
                            const PenalizedSettings& settings) {
    // Coordinate descent reads the columns themselves; FISTA, ADMM and a
    // requested Gram path solve on the sparse moments.
    if (settings.solver != PenalizedSolver::CD || settings.force_gram)
        return penalized_from(moments(X, y, w, centre), X.n, settings);
    Moments start = checked_start(X.n, X.m, y, w);
    sparse::check_finite(X);
    CompressedMatrix by_columns;
    if (X.by_rows) by_columns = sparse::other_layout(X);
    const CompressedView cols = X.by_rows ? by_columns.view() : X;
    return SparseDescent(cols, y, w, centre, settings, std::move(start)).run();
}

}  // namespace weighted
}  // namespace quorbin
