#include "linear/penalized_solvers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/blas.hpp"
#include "core/blas_threads.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "linear/linear_predict.hpp"
#include "linear/normal_equations.hpp"

namespace quorbin {
namespace penalized {

namespace {

using std::size_t;

// Lower triangle of A^T A (p x p, leading dimension p) for the n x p matrix A.
std::vector<double> gram_cols(const double* A, int n, int p) {
    std::vector<double> G(static_cast<size_t>(p) * p, 0.0);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, p, n, 1.0, A, n, 0.0, G.data(), p);
    return G;
}

// Lower triangle of A A^T (n x n, leading dimension n).
std::vector<double> gram_rows(const double* A, int n, int p) {
    std::vector<double> K(static_cast<size_t>(n) * n, 0.0);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, p, 1.0, A, n, 0.0, K.data(), n);
    return K;
}

void add_to_diagonal(std::vector<double>& S, int k, double value) {
    for (int i = 0; i < k; ++i) S[static_cast<size_t>(i) * (k + 1)] += value;
}

// Below this order a symmetric matrix-vector product is cheaper done here,
// single-threaded on the full matrix, than through a BLAS call whose fixed
// overhead (and thread wake-ups) exceeds the arithmetic.
constexpr int kSmallOrder = 256;

// y = beta * y + S x for the symmetric k x k matrix S whose lower triangle is
// stored (leading dimension k). For small k the upper triangle must have been
// filled in as well (see fill_upper).
void sym_product(const std::vector<double>& S, int k, const double* x, double beta, double* y) {
    if (k >= kSmallOrder) {
        cblas_dsymv(CblasColMajor, CblasLower, k, 1.0, S.data(), k, x, 1, beta, y, 1);
        return;
    }
    if (beta == 0.0)
        std::fill(y, y + k, 0.0);  // as in BLAS: y is not read
    else
        for (int i = 0; i < k; ++i) y[i] *= beta;
    for (int j = 0; j < k; ++j) {
        const double xj = x[j];
        const double* col = S.data() + static_cast<size_t>(j) * k;
        for (int i = 0; i < k; ++i) y[i] += col[i] * xj;
    }
}

// Copies the lower triangle into the upper one when sym_product reads both.
void fill_upper(std::vector<double>& S, int k) {
    if (k >= kSmallOrder) return;
    for (int j = 0; j < k; ++j)
        for (int i = j + 1; i < k; ++i)
            S[static_cast<size_t>(i) * k + j] = S[static_cast<size_t>(j) * k + i];
}

// Copies the lower triangle into the upper one, whatever the order.
void fill_upper_all(std::vector<double>& S, int k) {
    for (int j = 0; j < k; ++j)
        for (int i = j + 1; i < k; ++i)
            S[static_cast<size_t>(i) * k + j] = S[static_cast<size_t>(j) * k + i];
}

// g = b - S z for the symmetric k x k matrix S stored in full. Only the
// columns of S where z is non-zero are read: the iterates of an L1-penalised
// problem are mostly zeros once the support has settled, and the product
// then costs k times the support instead of k^2. Dense z goes to BLAS.
void gram_residual(const std::vector<double>& S, int k, const double* z, const double* b, double* g,
                   std::vector<int>& support) {
    support.clear();
    for (int j = 0; j < k; ++j)
        if (z[j] != 0.0) support.push_back(j);
    std::copy(b, b + k, g);
    const size_t K = static_cast<size_t>(k);
    const size_t s = support.size();
    if (k >= kSmallOrder && 2 * s > K) {
        cblas_dsymv(CblasColMajor, CblasLower, k, -1.0, S.data(), k, z, 1, 1.0, g, 1);
        return;
    }
    size_t t = 0;
    for (; t + 4 <= s; t += 4) {
        const size_t j0 = static_cast<size_t>(support[t]), j1 = static_cast<size_t>(support[t + 1]),
                     j2 = static_cast<size_t>(support[t + 2]),
                     j3 = static_cast<size_t>(support[t + 3]);
        const double a0 = z[j0], a1 = z[j1], a2 = z[j2], a3 = z[j3];
        const double *c0 = S.data() + j0 * K, *c1 = S.data() + j1 * K, *c2 = S.data() + j2 * K,
                     *c3 = S.data() + j3 * K;
        for (size_t i = 0; i < K; ++i) g[i] -= c0[i] * a0 + c1[i] * a1 + c2[i] * a2 + c3[i] * a3;
    }
    for (; t < s; ++t) {
        const size_t j = static_cast<size_t>(support[t]);
        const double a = z[j];
        const double* c = S.data() + j * K;
        for (size_t i = 0; i < K; ++i) g[i] -= c[i] * a;
    }
}

[[noreturn]] void eigen_failure() {
    throw std::runtime_error("Eigenvalue computation failed in computeLipschitzConstant");
}

// Largest eigenvalue by LAPACK's symmetric eigen-solver (eigenvalues only).
double largest_eigenvalue_dense(std::vector<double>& S, int k) {
    std::vector<double> eig(static_cast<size_t>(k), 0.0);
    if (LAPACKE_dsyev(LAPACK_COL_MAJOR, 'N', 'L', k, S.data(), k, eig.data()) != 0) eigen_failure();
    return eig[static_cast<size_t>(k) - 1];  // ascending order
}

// Largest eigenvalue by the Lanczos iteration (Lanczos 1950; Golub and Van
// Loan, Matrix Computations, section 10.1) with full reorthogonalisation, or NaN when it
// has not converged to working accuracy within max_steps. Each step costs one
// symmetric product (k^2), against the k^3 of a full tridiagonal reduction.
// The start vector is a fixed pseudo-random one, so results are reproducible;
// with a `hint` (k values, an approximate top eigenvector, such as that of a
// smaller matrix the current one extends), a tenth of it is that random
// vector and the rest the hint, which shortens the iteration. `top`, when
// given, receives the top Ritz vector (unit length).
// With `bound` > 0 the iteration may stop as soon as the residual r of the
// top Ritz pair is below bound * theta, returning theta + r: some eigenvalue
// lies within r of theta, and the largest one is the one that the top Ritz
// value approaches first, from below, so theta + r is an upper bound on it
// within a relative `bound` (in half the steps or fewer: the eigenvalue
// error itself is of order r^2).
double largest_eigenvalue_lanczos(const std::vector<double>& S, int k, int max_steps,
                                  const std::vector<double>* hint = nullptr,
                                  std::vector<double>* top = nullptr, double bound = 0.0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const size_t K = static_cast<size_t>(k);
    std::vector<double> Q(K * static_cast<size_t>(max_steps + 1));
    std::vector<double> alpha, beta, h(static_cast<size_t>(max_steps + 1));
    std::vector<double> w(K);
    // Each step's products are small: one thread does them without waking
    // (or, on a loaded machine, waiting for) the others.
    const SmallBlasScope small(4.0 * static_cast<double>(K) * static_cast<double>(K));

    std::uint64_t state = 0x9E3779B97F4A7C15ull;  // splitmix64
    for (size_t i = 0; i < K; ++i) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t x = state;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        Q[i] = static_cast<double>(x >> 11) * 0x1.0p-53 - 0.5;
    }
    cblas_dscal(k, 1.0 / cblas_dnrm2(k, Q.data(), 1), Q.data(), 1);
    if (hint && hint->size() == K) {
        const double norm = cblas_dnrm2(k, hint->data(), 1);
        if (norm > 0.0 && std::isfinite(norm)) {
            cblas_dscal(k, 0.1, Q.data(), 1);
            cblas_daxpy(k, 1.0 / norm, hint->data(), 1, Q.data(), 1);
            cblas_dscal(k, 1.0 / cblas_dnrm2(k, Q.data(), 1), Q.data(), 1);
        }
    }

    std::vector<double> d, e, Z;
    // The top Ritz value after t steps, with its vector when asked for.
    const auto accept = [&](int t, double theta) {
        if (top) {
            top->assign(K, 0.0);
            cblas_dgemv(CblasColMajor, CblasNoTrans, k, t, 1.0, Q.data(), k,
                        Z.data() + static_cast<size_t>(t - 1) * static_cast<size_t>(t), 1, 0.0,
                        top->data(), 1);
        }
        return theta;
    };
    for (int j = 0; j < max_steps; ++j) {
        const double* q = Q.data() + static_cast<size_t>(j) * K;
        cblas_dsymv(CblasColMajor, CblasLower, k, 1.0, S.data(), k, q, 1, 0.0, w.data(), 1);
        // Classical Gram-Schmidt against all previous vectors, twice.
        double a = 0.0;
        for (int pass = 0; pass < 2; ++pass) {
            cblas_dgemv(CblasColMajor, CblasTrans, k, j + 1, 1.0, Q.data(), k, w.data(), 1, 0.0,
                        h.data(), 1);
            cblas_dgemv(CblasColMajor, CblasNoTrans, k, j + 1, -1.0, Q.data(), k, h.data(), 1, 1.0,
                        w.data(), 1);
            a += h[static_cast<size_t>(j)];
        }
        alpha.push_back(a);
        const double b = cblas_dnrm2(k, w.data(), 1);
        if (!std::isfinite(a) || !std::isfinite(b)) return nan;

        const bool last = j + 1 == max_steps;
        double scale = 0.0;
        for (double v : alpha) scale = std::max(scale, std::fabs(v));
        const bool breakdown = b <= 1e-14 * scale;
        // The Ritz values are checked every few steps (and at the end).
        if (j >= 4 && (j % 4 == 0 || last || breakdown)) {
            const int t = j + 1;
            d = alpha;
            e.assign(beta.begin(), beta.end());
            e.push_back(0.0);
            Z.assign(static_cast<size_t>(t) * t, 0.0);
            if (LAPACKE_dstev(LAPACK_COL_MAJOR, 'V', t, d.data(), e.data(), Z.data(), t) != 0)
                return nan;
            const double theta = d[static_cast<size_t>(t) - 1];
            for (double v : d) scale = std::max(scale, std::fabs(v));
            // The residual of the top Ritz pair bounds the distance from theta
            // to the spectrum; the eigenvalue error itself is of its square.
            const double residual = b * std::fabs(Z[static_cast<size_t>(t - 1) * t + (t - 1)]);
            if (breakdown || residual <= 1e-10 * scale) return accept(t, theta);
            if (residual <= bound * theta) return accept(t, theta + residual);
            // Once theta is separated from the next Ritz value, its error is
            // about residual^2 / gap (Parlett, The Symmetric Eigenvalue
            // Problem, section 11.7): stop when that is far below rounding.
            const double gap = theta - d[static_cast<size_t>(t) - 2];
            if (gap > 1e-3 * scale && residual * residual <= 1e-15 * scale * gap)
                return accept(t, theta);
        } else if (breakdown) {
            // Too few steps to trust a breakdown; let the dense solver decide.
            return nan;
        }
        beta.push_back(b);
        double* q_next = Q.data() + static_cast<size_t>(j + 1) * K;
        for (size_t i = 0; i < K; ++i) q_next[i] = w[i] / b;
    }
    return nan;
}

// Largest eigenvalue of the symmetric k x k matrix whose lower triangle S
// holds (S is only read). Large matrices go through Lanczos (with the
// optional hint and top vector described there), with the dense solver on a
// copy as the fallback (which also reports non-finite input as a failure).
// With `bound` > 0, Lanczos may instead return the bound described there.
double largest_eigenvalue(const std::vector<double>& S, int k,
                          const std::vector<double>* hint = nullptr,
                          std::vector<double>* top = nullptr, double bound = 0.0) {
    if (k > 200) {
        const double theta =
            largest_eigenvalue_lanczos(S, k, std::min(k - 1, 300), hint, top, bound);
        if (std::isfinite(theta)) return theta;
    }
    if (top) top->clear();
    const double kd = static_cast<double>(k);
    const SmallBlasScope small(4.0 * kd * kd * kd / 3.0);
    std::vector<double> E(S.begin(), S.begin() + static_cast<std::ptrdiff_t>(kd * kd));
    return largest_eigenvalue_dense(E, k);
}

// FISTA's gradient [X | 1]^T ([X | 1] z - y) + lambda2 z can be formed either
// from the p x p matrix G + lambda2 I (one symmetric product of cost p^2 per
// iteration, after a setup of n p^2 / 2) or from X directly (two products of
// cost n p each, the Lipschitz constant then coming from the n x n matrix
// [X | 1][X | 1]^T when that is the smaller). Pick the cheaper plan for a
// plausible iteration count.
bool gram_pays(int n, int p, int max_iter) {
    const double N = n, P = p;
    const double iters = std::min(max_iter, 300);
    const double k = std::min(N, P);
    const double eig = k > 200 ? 100 * k * k : 2.0 / 3.0 * k * k * k;
    const double with_gram =
        N * P * P / 2 + (P > 200 ? 100 * P * P : 2.0 / 3.0 * P * P * P) + iters * P * P;
    const double direct = k * N * P / 2 + eig + iters * 2 * N * P;
    return with_gram <= direct;
}

// The stopping test of both solvers: a change strictly below tol, or a NaN
// change. A NaN tol therefore never stops a finite run before max_iter.
bool stops(double change, double tol) {
    return change < tol || std::isnan(change);
}

// ---------------------------------------------------------------- centring

[[noreturn]] void means_overflow() {
    throw std::overflow_error("the feature means overflow; X holds values too large to centre");
}

// A column whose centred squared norm is below this share of its raw one
// (the column lies far from the origin compared with its spread) would lose
// more than six digits to cancellation in X^T X - n mu mu^T.
constexpr double kCancellation = 1e-6;

// Turns the normal equations of [X | 1] (G lower triangle, p x p, and b, as
// bias_augmented_normal_equations forms them) into those of the centred
// design [X - 1 mu^T | 1], mu = column sums / n (written to means):
// X^T X - s mu^T (s the column sums), X^T y - mu sum(y), and no cross term
// between the centred columns and the intercept. Returns false, changing
// nothing, when that would cancel most digits of some column.
bool centre_normal_equations(std::vector<double>& G, std::vector<double>& b, size_t n, size_t m,
                             std::vector<double>& means) {
    const size_t P = m + 1;
    const double inv_n = 1.0 / static_cast<double>(n);
    std::vector<double> sums(m), mu(m);
    for (size_t j = 0; j < m; ++j) {
        sums[j] = G[j * P + m];  // lower triangle: row m, column j
        mu[j] = sums[j] * inv_n;
    }
    for (size_t j = 0; j < m; ++j) {
        const double raw = G[j * P + j];
        const double centred = raw - sums[j] * mu[j];
        if (raw > 0.0 && !(centred > kCancellation * raw)) return false;
    }
    for (size_t k = 0; k < m; ++k) {
        double* col = G.data() + k * P;
        const double mk = mu[k];
        for (size_t j = k; j < m; ++j) col[j] -= sums[j] * mk;
        col[m] = 0.0;
    }
    for (size_t j = 0; j < m; ++j) b[j] -= mu[j] * b[m];
    means = std::move(mu);
    return true;
}

// X - 1 mu^T as a new feature-major matrix, mu (written to means) the
// column means. NaN or infinity in X raise the usual error, overflowing
// column sums means_overflow().
std::vector<double> centred_copy(const MatrixView& X, std::vector<double>& means) {
    const size_t n = X.n, m = X.m;
    check_allocation(checked_mul(n, m, "centred copy of X"), sizeof(double), "centred copy of X");
    const double inv_n = 1.0 / static_cast<double>(n);
    std::vector<double> out(n * m), mu(m, 0.0);
    std::vector<char> finite(m, 1);
    parallel_ranges(m, 1, [&](size_t first, size_t last) {
        for (size_t j = first; j != last; ++j) {
            const double* col = X.column(j);
            const double sum = ordered_sum(col, n);
            if (!std::isfinite(sum)) {
                finite[j] = 0;
                continue;
            }
            const double mj = sum * inv_n;
            mu[j] = mj;
            double* dst = out.data() + j * n;
            for (size_t i = 0; i < n; ++i) dst[i] = col[i] - mj;
        }
    });
    if (std::find(finite.begin(), finite.end(), 0) != finite.end()) {
        check_finite(X.data, n * m);  // NaN or infinity: the usual message
        means_overflow();
    }
    means = std::move(mu);
    return out;
}

// The normal equations of the design, [X | 1] or (with centre) the centred
// [X - 1 mu^T | 1]: G (lower triangle, p x p) and b; means receives mu.
void design_gram(const MatrixView& X, const double* y, bool centre, std::vector<double>& G,
                 std::vector<double>& b, std::vector<double>& means) {
    bias_augmented_normal_equations(X, y, G, b);
    if (!centre) return;
    const size_t m = X.m, P = m + 1;
    for (size_t j = 0; j < m; ++j)
        if (!std::isfinite(G[j * P + m])) means_overflow();
    if (centre_normal_equations(G, b, X.n, m, means)) return;
    // Columns far from the origin: the Gram matrix of an explicitly centred
    // copy keeps the digits that the formulas would cancel.
    const std::vector<double> Xc = centred_copy(X, means);
    bias_augmented_normal_equations(MatrixView(Xc.data(), X.n, m), y, G, b);
}

// ------------------------------------------------------------ inner solvers

// FISTA's iterate w, extrapolation point z and momentum t, and the point at
// which the last gradient was taken.
struct FistaState {
    std::vector<double> w, z, last;
    double t = 1.0;
};

// FISTA's step from the extrapolation point st.z, given the gradient g
// there (g, w_new and d are work vectors of the state's length): the
// proximal step w_new, then the momentum update of Beck and Teboulle, with
// no restart: z = w_new + ((t - 1) / t_new) (w_new - w). w_new becomes st.w.
// Returns the size of the step.
double fista_advance(FistaState& st, std::vector<double>& g, std::vector<double>& w_new,
                     std::vector<double>& d, double step, double threshold, int exempt) {
    std::vector<double>&w = st.w, &z = st.z;
    const size_t P = w.size();
    for (size_t k = 0; k < P; ++k) {
        const double u = z[k] - step * g[k];
        w_new[k] = static_cast<int>(k) != exempt ? shrink(u, threshold) : u;
        d[k] = w_new[k] - w[k];
    }
    // A sum in a fixed order, so that the stop does not depend on where the
    // vectors lie in memory.
    const double change2 = ordered_dot(d.data(), d.data(), P);
    const double t_new = (1.0 + std::sqrt(1.0 + 4.0 * st.t * st.t)) / 2.0;
    const double momentum = (st.t - 1.0) / t_new;
    for (size_t k = 0; k < P; ++k) z[k] = w_new[k] + momentum * d[k];
    st.t = t_new;
    w.swap(w_new);
    return std::sqrt(change2);
}

// FISTA iterations on 1/2 v^T H v - b^T v + lambda1 sum_{k != exempt} |v_k|
// (H symmetric p x p, stored in full; a Gram matrix with the L2 weight on its
// diagonal), step 1/L, from the state st; at most `budget` of them. The
// coefficient `exempt` (the intercept, or -1 for none) is exempt from the L1
// term. Returns the number run; `converged` tells whether the stopping rule
// ended them.
int fista_on_gram(const std::vector<double>& H, const std::vector<double>& b, int p, double L,
                  int exempt, double lambda1, double tol, int budget, FistaState& st,
                  bool& converged, bool keep_last) {
    const size_t P = static_cast<size_t>(p);
    const double step = 1.0 / L;
    const double threshold = step * lambda1;
    const std::vector<double>& z = st.z;
    std::vector<double> g(P, 0.0), w_new(P, 0.0), d(P, 0.0);
    std::vector<int> support;
    // One product of order p per iteration: on one thread (see SmallBlasScope).
    const SmallBlasScope small(2.0 * static_cast<double>(P) * static_cast<double>(P));
    converged = false;
    int it = 0;
    while (it < budget) {
        poll_interrupt();
        ++it;
        if (keep_last) st.last = z;
        // g = H z - b
        gram_residual(H, p, z.data(), b.data(), g.data(), support);
        for (size_t k = 0; k < P; ++k) g[k] = -g[k];
        if (stops(fista_advance(st, g, w_new, d, step, threshold, exempt), tol)) {
            converged = true;
            break;
        }
    }
    return it;
}

// ADMM's x-update system M = G + (lambda2 + rho) I, Cholesky-factored once.
// Two triangular solves per iteration are memory-bound and sequential; once
// the run has lasted long enough for it to pay, the factor is replaced by
// the explicit inverse (about 1.5 times the cost of the factorisation),
// applied by one symmetric product. Small systems switch at once: their
// inverse costs less than a few solves.
class AdmmSystem {
public:
    // M: the lower triangle of G + (lambda2 + rho) I, p x p. The inverse
    // replaces the factor after enough solves for it to pay in a run of
    // unknown length.
    AdmmSystem(std::vector<double> M, int p)
        : M_(std::move(M)), p_(p), switch_at_(p >= kSmallOrder ? 16 + p / 16 : 1) {
        if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, M_.data(), p) != 0)
            throw std::runtime_error("Cholesky factorization failed in ADMM");
        factor_ = M_.data();
    }
    // Borrows the Cholesky factor (lower triangle, p x p, leading dimension
    // p) of a system that someone else keeps; it is copied only if the
    // inverse is to replace it.
    AdmmSystem(const double* factor, int p)
        : p_(p), switch_at_(p >= kSmallOrder ? 16 + p / 16 : 1), factor_(factor) {}

    // True when the next solve is the one at which the inverse replaces
    // the factor (see invert()).
    bool inverts_next() const { return !inverted_ && uses_ + 1 == switch_at_; }

    // Replaces the factor by the inverse (a large LAPACK call: the caller
    // lets it use every BLAS thread).
    void invert() {
        if (inverted_) return;
        if (factor_ != M_.data()) {
            const size_t P = static_cast<size_t>(p_);
            M_.assign(factor_, factor_ + P * P);
            factor_ = M_.data();
        }
        inverted_ = LAPACKE_dpotri_work(LAPACK_COL_MAJOR, 'L', p_, M_.data(), p_) == 0;
        if (inverted_) fill_upper(M_, p_);
    }

    // x = M^-1 q.
    void solve(const std::vector<double>& q, std::vector<double>& x) {
        ++uses_;
        if (!inverted_ && uses_ == switch_at_) invert();
        if (inverted_) {
            sym_product(M_, p_, q.data(), 0.0, x.data());
            return;
        }
        // Two triangular solves with the factor L (L L^T x = q). A single
        // right-hand side goes to the vector routine directly: LAPACK's
        // solver passes it to the matrix one, whose set-up costs more than
        // the solve at these orders.
        x = q;
        cblas_dtrsv(CblasColMajor, CblasLower, CblasNoTrans, CblasNonUnit, p_, factor_, p_,
                    x.data(), 1);
        cblas_dtrsv(CblasColMajor, CblasLower, CblasTrans, CblasNonUnit, p_, factor_, p_, x.data(),
                    1);
    }

private:
    std::vector<double> M_;  // the factor or inverse when owned
    int p_;
    int switch_at_;
    const double* factor_ = nullptr;  // the factor in use (owned or borrowed)
    int uses_ = 0;
    bool inverted_ = false;
};

// ADMM's primal iterate x, split copy z and scaled dual u.
struct AdmmState {
    std::vector<double> x, z, u;
};

// ADMM iterations on the problem whose Gram system is `sys` and right-hand
// side b, from the state st; at most `budget` of them; `exempt` as in
// fista_on_gram. Returns the number run; `converged` tells whether the
// stopping rule ended them.
int admm_on_gram(AdmmSystem& sys, const std::vector<double>& b, int p, double rho, int exempt,
                 double threshold, double tol, int budget, AdmmState& st, bool& converged) {
    const size_t P = static_cast<size_t>(p);
    std::vector<double>&x = st.x, &z = st.z, &u = st.u;
    std::vector<double> q(P, 0.0);
    // One solve of order p per iteration: on one thread (see SmallBlasScope),
    // except for the inversion.
    const double per_iteration = 2.0 * static_cast<double>(P) * static_cast<double>(P);
    std::optional<SmallBlasScope> small;
    small.emplace(per_iteration);
    converged = false;
    int it = 0;
    while (it < budget) {
        poll_interrupt();
        ++it;
        for (size_t k = 0; k < P; ++k) q[k] = b[k] + rho * (z[k] - u[k]);
        if (sys.inverts_next()) {
            small.reset();
            sys.invert();
            small.emplace(per_iteration);
        }
        sys.solve(q, x);
        for (int k = 0; k < p; ++k) {
            const double v = x[k] + u[k];
            const double z_new = k != exempt ? shrink(v, threshold) : v;
            u[k] = u[k] + x[k] - z_new;
            q[k] = x[k] - z_new;  // q is rebuilt at the next iteration's start
            z[k] = z_new;
        }
        const double residual2 = ordered_dot(q.data(), q.data(), P);
        if (stops(std::sqrt(residual2), tol)) {
            converged = true;
            break;
        }
    }
    return it;
}

// -------------------------------------------------------------- working set
//
// Working sets for L1-penalised problems: Johnson and Guestrin, "Blitz: a
// principled meta-algorithm for scaling sparse optimization", ICML 2015;
// Massias, Gramfort and Salmon, "Celer: a fast solver for the Lasso with
// dual extrapolation", ICML 2018. The solution of an L1-penalised least-
// squares problem is mostly zeros; the solver runs on the features of a
// working set W (Gram matrix of those columns only, n |W|^2 instead of
// n m^2), warm-started from the previous run, and the optimality conditions
// of the other features are checked with one product X^T r: feature j
// outside W, at zero, stays there in a proximal step exactly when
// |g_j| <= lambda1 (g the gradient of the smooth part). Features that
// violate it join W, the largest violations first.
//
// Stopping. The run on W ends by the solver's own rule. If at the point
// where its last iteration took the gradient (FISTA: the extrapolation
// point; ADMM: the x-update, with the scaled dual of each outside feature
// set to -g_j / rho) no outside feature violates its condition, that last
// iteration was also an iteration of the same solver on the full problem,
// with every outside coefficient staying at zero, and the full problem has
// met the stopping rule. (FISTA's step there is 1/L for L within 0.1% above
// the largest eigenvalue of the working set's Gram matrix, which is at most
// that of the full one: no shorter, as a rule, than the full problem's.)

// Below this many features the Gram matrix of all of them is cheap next to
// the passes over X that the working set needs.
constexpr int kWorkingSetMinFeatures = 256;
// Size of the first working set, and the least number of features added
// at once; a set grows by at most half its size (but at least this) per
// round, so the rounds stay few and the set close to the support.
constexpr int kFirstWorkingSet = 128;
constexpr int kLeastGrowth = 64;
// The most columns for which a working set takes room before it needs them.
constexpr size_t kPlannedColumns = 1024;
// A run capped below this many iterations (a few rounds of tens each) is
// not a run to convergence: it returns the iterates of the solver over all
// features, which is what such a cap asks for.
constexpr int kWorkingSetMinIterations = 100;
// FISTA on a working set takes its step from an upper bound on the largest
// eigenvalue of the set's Gram matrix within this relative distance of it
// (a step shorter by that share at most; see largest_eigenvalue_lanczos).
constexpr double kStepBound = 1e-3;

bool working_set_applies(int m, const Settings& s, bool admm) {
    if (m < kWorkingSetMinFeatures || s.max_iter < kWorkingSetMinIterations) return false;
    // Sparse solutions only (a positive L1 weight), and settings for which
    // every run converges (a NaN tol or a degenerate rho never stop; the
    // solver over all features then does what its steps give).
    if (!(s.lambda1 > 0.0) || !std::isfinite(s.lambda1)) return false;
    if (!(s.lambda2 >= 0.0) || !std::isfinite(s.lambda2)) return false;
    if (!(s.tol > 0.0)) return false;
    if (admm && !(s.rho > 0.0 && std::isfinite(s.rho))) return false;
    return true;
}

// Grows `v` to `count` values, keeping the first ones; when it has to move,
// it takes room for `limit` values at once (memory that is not yet written
// costs address space only), so that a working set growing round by round
// moves it rarely.
void grow_to(std::vector<double>& v, size_t count, size_t limit) {
    if (count > v.capacity()) v.reserve(std::max(count, limit));
    v.resize(count);
}

// Moves the columns of a k0 x k0 matrix stored with leading dimension k0 to
// leading dimension k (k >= k0) in place, within a buffer of at least k * k
// values: the last column first, so that nothing is overwritten before it
// has moved. With `lower`, only the lower triangle is moved.
void widen(double* S, size_t k0, size_t k, bool lower) {
    if (k0 == 0 || k == k0) return;
    for (size_t j = k0; j-- > 0;) {
        const size_t from = lower ? j : 0;
        std::memmove(S + j * k + from, S + j * k0 + from, (k0 - from) * sizeof(double));
    }
}

// The columns of a working set, centred by mu and gathered into one block
// (the products need a leading dimension), and the sub-problem's matrix
// H = [n a_W^T; a_W S_W] + shift I (stored in full, order 1 + |W|, the
// intercept first), where S_W is the Gram matrix of the set's centred
// columns and a_W their sums. Both buffers grow geometrically: a new column
// is gathered once and H gains only its new rows and columns.
class WorkingSet {
public:
    WorkingSet(const MatrixView& X, const std::vector<double>& mu, const std::vector<double>& sums,
               double shift)
        : X_(X), mu_(mu), sums_(sums), shift_(shift), member_(X.m, 0) {}

    int size() const { return static_cast<int>(cols_.size()); }
    const std::vector<int>& columns() const { return cols_; }
    bool contains(size_t j) const { return member_[j] != 0; }
    const std::vector<double>& matrix() const { return H_; }
    // Room for this many columns is taken at the first addition (the set
    // then grows without moving while it stays within it).
    void plan(size_t columns) { planned_ = columns; }

    void add(const std::vector<int>& added) {
        const size_t n = X_.n, m = X_.m;
        const size_t q0 = cols_.size(), a = added.size(), q = q0 + a;
        if (a == 0) return;
        const size_t P0 = q0 + 1, P = q + 1;
        if (q > capacity_) {
            const size_t cap = std::max(q, std::min(m, std::max(planned_, 2 * capacity_)));
            check_allocation(checked_mul(n, cap, "working set"), sizeof(double), "working set");
            check_allocation(checked_mul(cap + 1, cap + 1, "working set"), sizeof(double),
                             "working set");
            std::unique_ptr<double[]> block(new double[n * cap]);
            if (q0 > 0) std::memcpy(block.get(), data_.get(), n * q0 * sizeof(double));
            data_ = std::move(block);
            capacity_ = cap;
        }
        double* fresh = data_.get() + n * q0;
        parallel_ranges(a, 1, [&](size_t first, size_t last) {
            for (size_t t = first; t != last; ++t) {
                const size_t j = static_cast<size_t>(added[t]);
                const double* src = X_.column(j);
                const double mj = mu_[j];
                double* dst = fresh + t * n;
                for (size_t i = 0; i < n; ++i) dst[i] = src[i] - mj;
            }
        });
        for (int j : added) {
            cols_.push_back(j);
            member_[static_cast<size_t>(j)] = 1;
        }

        grow_to(H_, P * P, (capacity_ + 1) * (capacity_ + 1));
        double* H = H_.data();
        widen(H, P0, P, false);
        if (q0 == 0) H[0] = static_cast<double>(n) + shift_;
        // The new columns' products with the old ones (one product), and
        // with each other (the upper triangle of their block).
        const int ni = static_cast<int>(n), ai = static_cast<int>(a), pi = static_cast<int>(P);
        double* block = H + P0 * P;
        if (q0 > 0)
            cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(q0), ai, ni, 1.0,
                        data_.get(), ni, fresh, ni, 0.0, block + 1, pi);
        cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, ai, ni, 1.0, fresh, ni, 0.0, block + P0,
                    pi);
        // Each entry mirrored from one product, so that H stays exactly
        // symmetric: the new block's lower triangle from its upper one, the
        // old columns' new rows from the new columns; the intercept's row
        // and column hold the column sums.
        for (size_t c = P0; c < P; ++c) {
            double* col = H + c * P;
            for (size_t r = c + 1; r < P; ++r) col[r] = H[r * P + c];
            for (size_t k = 1; k < P0; ++k) H[k * P + c] = col[k];
            const double sum = sums_[static_cast<size_t>(cols_[c - 1])];
            col[0] = sum;
            H[c] = sum;
            col[c] += shift_;
        }
    }

    // r = [1 | X_W - 1 mu_W^T] v - y for the 1 + q coefficients v (the
    // intercept first).
    void residual(const double* v, const double* y, double* r) const {
        const size_t n = X_.n;
        const double b = v[0];
        for (size_t i = 0; i < n; ++i) r[i] = b - y[i];
        cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n), size(), 1.0, data_.get(),
                    static_cast<int>(n), v + 1, 1, 1.0, r, 1);
    }

private:
    MatrixView X_;
    const std::vector<double>& mu_;
    const std::vector<double>& sums_;
    double shift_;
    std::vector<char> member_;
    std::vector<int> cols_;
    std::unique_ptr<double[]> data_;  // n x capacity_, the first |W| columns in use
    size_t capacity_ = 0;
    size_t planned_ = 0;
    std::vector<double> H_;
};

// v with `count` values appended (zeros without `values`).
void extend(std::vector<double>& v, size_t count, const double* values = nullptr) {
    for (size_t k = 0; k < count; ++k) v.push_back(values ? values[k] : 0.0);
}

// Extends the Cholesky factor L (lower, p0 x p0) of the leading block of the
// symmetric p x p matrix M + shift I (M in full) to the factor of all of it
// by bordering (Golub and Van Loan, Matrix Computations, section 4.2): with
// M + shift I = [A B; B^T D] and A = L L^T, the new rows are
// [(L^-1 B)^T  chol(D - (L^-1 B)^T (L^-1 B))]. Costs p0^2 a + a^2 p0 + a^3 / 3
// for a = p - p0 new rows, against p^3 / 3 for a new factorisation. L is
// widened in place (its upper triangle is left undefined). A non-positive
// pivot raises "Cholesky factorization failed in ADMM".
void extend_cholesky(std::vector<double>& L, int p0, const std::vector<double>& M, int p,
                     double shift, size_t limit) {
    const size_t P0 = static_cast<size_t>(p0), P = static_cast<size_t>(p), A = P - P0;
    const int a = p - p0;
    std::vector<double> B(P0 * A), D(A * A);
    for (size_t t = 0; t < A; ++t) {
        const double* col = M.data() + (P0 + t) * P;
        std::copy(col, col + P0, B.begin() + static_cast<std::ptrdiff_t>(t * P0));
        std::copy(col + P0, col + P, D.begin() + static_cast<std::ptrdiff_t>(t * A));
        D[t * A + t] += shift;
    }
    if (p0 > 0) {
        cblas_dtrsm(CblasColMajor, CblasLeft, CblasLower, CblasNoTrans, CblasNonUnit, p0, a, 1.0,
                    L.data(), p0, B.data(), p0);
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, a, p0, -1.0, B.data(), p0, 1.0, D.data(),
                    a);
    }
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', a, D.data(), a) != 0)
        throw std::runtime_error("Cholesky factorization failed in ADMM");
    grow_to(L, P * P, limit);
    double* F = L.data();
    widen(F, P0, P, true);
    for (size_t k = 0; k < P0; ++k)
        for (size_t t = 0; t < A; ++t) F[k * P + P0 + t] = B[t * P0 + k];
    for (size_t u = 0; u < A; ++u)
        for (size_t t = u; t < A; ++t) F[(P0 + u) * P + P0 + t] = D[u * A + t];
}

// The indices of `candidates` with the `count` largest |g|, in that order.
std::vector<int> largest(std::vector<int> candidates, const std::vector<double>& g, size_t count) {
    count = std::min(count, candidates.size());
    const auto by_size = [&](int a, int b) {
        const double ga = std::fabs(g[static_cast<size_t>(a)]);
        const double gb = std::fabs(g[static_cast<size_t>(b)]);
        return ga > gb || (ga == gb && a < b);
    };
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                      candidates.end(), by_size);
    candidates.resize(count);
    return candidates;
}

// Solves over working sets (see above). Returns false, having done nothing
// but read X, when the column sums or X^T y of finite data overflow without
// centring: the solver over all features then reports what its steps give.
bool solve_on_working_sets(const MatrixView& Xv, const double* y, const Settings& s, bool use_admm,
                           Solution& out) {
    const double* X = Xv.data;
    const size_t N = Xv.n, M = Xv.m;
    const int n = static_cast<int>(N);

    // One read of X: its column sums and X^T y, column by column (the
    // second sum finds the column in cache).
    std::vector<double> sums(M), xty(M);
    parallel_ranges(M, 1, [&](size_t first, size_t last) {
        for (size_t j = first; j != last; ++j) {
            sums[j] = ordered_sum(Xv.column(j), N);
            xty[j] = ordered_dot(Xv.column(j), y, N);
        }
    });
    // A NaN or an infinity in a column makes its sum non-finite.
    const bool sums_finite = all_finite(sums.data(), M);
    if (!sums_finite || !all_finite(xty.data(), M)) {
        check_finite(X, N * M);
        if (s.centre && !sums_finite) means_overflow();
        return false;
    }

    const double ysum = ordered_sum(y, N);
    const double inv_n = 1.0 / static_cast<double>(N);
    // The design's columns: X_j - mu_j. Their sums a_j (zero when centred)
    // and products c_j with y.
    std::vector<double> mu(M, 0.0), a(M), c(M);
    for (size_t j = 0; j < M; ++j) {
        if (s.centre) {
            mu[j] = sums[j] * inv_n;
            a[j] = 0.0;
            c[j] = xty[j] - mu[j] * ysum;
        } else {
            a[j] = sums[j];
            c[j] = xty[j];
        }
    }

    const double lambda1 = s.lambda1, lambda2 = s.lambda2, rho = s.rho;
    // The first working set: the features with the largest gradient at the
    // best model with all weights zero (the intercept alone); at least one.
    std::vector<double> g(M);
    std::vector<int> first;
    size_t violating = 0;
    {
        const double b0 =
            (s.penalize_bias ? shrink(ysum, lambda1) : ysum) / (static_cast<double>(N) + lambda2);
        std::vector<int> all(M);
        for (size_t j = 0; j < M; ++j) {
            g[j] = a[j] * b0 - c[j];
            all[j] = static_cast<int>(j);
        }
        first = largest(all, g, kFirstWorkingSet);
        while (first.size() > 1 && !(std::fabs(g[static_cast<size_t>(first.back())]) > lambda1))
            first.pop_back();
        for (size_t j = 0; j < M; ++j) violating += std::fabs(g[j]) > lambda1;
    }

    // Room for the features that violate their optimality conditions at
    // the start (the set rarely outgrows them), within a bound.
    WorkingSet ws(Xv, mu, a, lambda2);
    ws.plan(std::min<size_t>(violating, kPlannedColumns));
    ws.add(first);

    const int q1 = ws.size();
    FistaState fs;
    AdmmState as;
    if (use_admm) {
        as.x.assign(static_cast<size_t>(q1) + 1, 0.0);
        as.z = as.x;
        as.u = as.x;
    } else {
        fs.w.assign(static_cast<size_t>(q1) + 1, 0.0);
        fs.z = fs.w;
    }

    // The sub-problems put the intercept first and the set's features after
    // it, in the order they joined: a growing set appends coefficients (and
    // rows to ADMM's Cholesky factor, which is extended, not recomputed).
    std::vector<double> r(N), b{ysum}, top, factor;
    std::vector<int> outside;
    int factored = 0;  // order of `factor`
    const int exempt = s.penalize_bias ? -1 : 0;
    int used = 0;
    while (true) {
        const int q = ws.size(), pw = q + 1;
        const size_t PW = static_cast<size_t>(pw);
        const std::vector<int>& cols = ws.columns();
        // The sub-problem: its matrix [n a_W^T; a_W S] + lambda2 I (in
        // full, kept by the working set) and right-hand side [sum y; c_W].
        const std::vector<double>& H = ws.matrix();
        for (size_t k = b.size(); k < PW; ++k) b.push_back(c[static_cast<size_t>(cols[k - 1])]);

        bool converged = false;
        if (use_admm) {
            extend_cholesky(factor, factored, H, pw, rho, H.capacity());
            factored = pw;
            AdmmSystem sys(factor.data(), pw);
            used += admm_on_gram(sys, b, pw, rho, exempt, lambda1 / rho, s.tol, s.max_iter - used,
                                 as, converged);
        } else {
            // The previous set's top eigenvector (extended by zeros) starts
            // the search for this one's.
            const double L =
                largest_eigenvalue(H, pw, top.empty() ? nullptr : &top, &top, kStepBound);
            used += fista_on_gram(H, b, pw, L, exempt, lambda1, s.tol, s.max_iter - used, fs,
                                  converged, true);
        }
        if (!converged || used >= s.max_iter) break;

        // The gradient of the outside features where the last iteration
        // took it: g = [X - 1 mu^T]^T r.
        const std::vector<double>& point = use_admm ? as.x : fs.last;
        ws.residual(point.data(), y, r.data());
        outside.clear();
        for (size_t j = 0; j < M; ++j)
            if (!ws.contains(j)) outside.push_back(static_cast<int>(j));
        const double rsum = s.centre ? ordered_sum(r.data(), N) : 0.0;
        parallel_ranges(outside.size(), 16, [&](size_t lo, size_t hi) {
            for (size_t t = lo; t != hi; ++t) {
                const size_t j = static_cast<size_t>(outside[t]);
                g[j] = cblas_ddot(n, Xv.column(j), 1, r.data(), 1) - mu[j] * rsum;
            }
        });
        std::vector<int> violators;
        for (int j : outside)
            if (std::fabs(g[static_cast<size_t>(j)]) > lambda1) violators.push_back(j);
        if (violators.empty()) break;  // the full problem has met the rule

        const size_t grow = std::max<size_t>(kLeastGrowth, static_cast<size_t>(q) / 2);
        const std::vector<int> added = largest(std::move(violators), g, grow);
        ws.add(added);
        // Warm start: the new coefficients at zero. FISTA starts its
        // momentum afresh on the grown set; ADMM gives each new feature the scaled dual -g_j / rho
        // that makes the state consistent with the x-update just run.
        if (use_admm) {
            std::vector<double> duals(added.size());
            for (size_t t = 0; t < added.size(); ++t)
                duals[t] = -g[static_cast<size_t>(added[t])] / rho;
            extend(as.x, added.size());
            extend(as.z, added.size());
            extend(as.u, added.size(), duals.data());
        } else {
            extend(fs.w, added.size());
            fs.z = fs.w;
            fs.t = 1.0;
            if (!top.empty()) extend(top, added.size());
        }
    }

    const std::vector<double>& sol = use_admm ? as.z : fs.w;
    const std::vector<int>& cols = ws.columns();
    out.coef.assign(M + 1, 0.0);
    for (size_t k = 0; k < cols.size(); ++k) out.coef[static_cast<size_t>(cols[k])] = sol[k + 1];
    out.coef[M] = sol[0];
    if (s.centre) out.means = std::move(mu);
    out.iterations = used;
    return true;
}

}  // namespace

void soft_threshold(const double* v, double* out, int p, double t, bool penalize_bias) {
    for (int k = 0; k < p; ++k) out[k] = shrink(v[k], t);
    if (!penalize_bias && p > 0) out[p - 1] = v[p - 1];
}

void check_fit_input(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
                     unsigned long m) {
    if (n == 0 || m == 0) throw std::invalid_argument("Invalid dimensions for X");
    check_input_sizes(X.size(), y.size(), n, m);
}

void check_solver_input(const MatrixView& X, const double* y, bool known_mode) {
    if (X.n == 0 || X.m == 0) throw std::invalid_argument("Invalid dimensions for X");
    if (!known_mode) throw std::runtime_error("Unsupported solver mode");
    check_int32_sizes(X.n, X.m);
    // X itself is checked by the solvers on their first pass over it.
    check_finite(y, X.n);
}

std::vector<double> predict(const MatrixView& X, const std::vector<double>& weights, double bias) {
    if (X.n == 0 || X.m == 0) throw std::invalid_argument("Invalid dimensions for X");
    check_feature_count(X.m, weights.size());
    check_int32_sizes(X.n, X.m);
    return linear_predict(X, weights, bias);
}

std::vector<double> augment(const double* X, int n, int m) {
    if (n < 0 || m < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<double> A;
    augment_with_bias(X, static_cast<size_t>(n), static_cast<size_t>(m), A);
    return A;
}

double largest_symmetric_eigenvalue(const std::vector<double>& S, int k) {
    return largest_eigenvalue(S, k);
}

double lipschitz_constant(const double* A, int n, int p, double shift) {
    // The nonzero spectra of A^T A and A A^T coincide: use the smaller one.
    if (p <= n) {
        std::vector<double> G = gram_cols(A, n, p);
        add_to_diagonal(G, p, shift);
        return largest_eigenvalue(G, p);
    }
    std::vector<double> K = gram_rows(A, n, p);
    add_to_diagonal(K, n, shift);
    return largest_eigenvalue(K, n);
}

// FISTA: Beck and Teboulle, "A fast iterative shrinkage-thresholding
// algorithm for linear inverse problems", SIAM J. Imaging Sciences 2 (2009),
// with the constant step 1/L.
Solution fista(const MatrixView& Xv, const double* y, const Settings& s) {
    const int n = static_cast<int>(Xv.n), m = static_cast<int>(Xv.m);
    Solution out;
    if (working_set_applies(m, s, false) && solve_on_working_sets(Xv, y, s, false, out)) return out;

    const int p = m + 1;
    const size_t P = static_cast<size_t>(p);
    const bool use_gram = gram_pays(n, p, s.max_iter);
    const size_t order = use_gram || p <= n ? P : static_cast<size_t>(n);
    check_allocation(order * order, sizeof(double), "FISTA Gram matrix");

    // The products with X itself read a centred copy when centring is asked
    // for (only the wide problems without a Gram matrix take this path).
    const double* X = Xv.data;
    std::vector<double> Xc;
    bool centre_gram = s.centre;
    if (!use_gram && s.centre) {
        Xc = centred_copy(Xv, out.means);
        X = Xc.data();
        centre_gram = false;
    }
    const MatrixView view(X, Xv.n, Xv.m);

    // With the Gram plan: H = G + lambda2 I (in full) and b = A^T y.
    std::vector<double> H, b, r;
    double L;
    if (use_gram) {
        design_gram(view, y, centre_gram, H, b, out.means);
        add_to_diagonal(H, p, s.lambda2);
        L = largest_eigenvalue(H, p);
        fill_upper_all(H, p);
    } else if (p <= n) {
        std::vector<double> G, unused;
        design_gram(view, y, centre_gram, G, b, unused);
        add_to_diagonal(G, p, s.lambda2);
        L = largest_eigenvalue(G, p);
    } else {
        // [X | 1][X | 1]^T = X X^T + 1 1^T, n x n.
        check_finite(X, static_cast<size_t>(n) * static_cast<size_t>(m));
        std::vector<double> K = gram_rows(X, n, m);
        for (int j = 0; j < n; ++j)
            for (int i = j; i < n; ++i) K[static_cast<size_t>(j) * n + i] += 1.0;
        add_to_diagonal(K, n, s.lambda2);
        L = largest_eigenvalue(K, n);
    }

    const int exempt = s.penalize_bias ? -1 : m;  // the coefficient outside the L1 term
    FistaState st;
    st.w.assign(P, 0.0);
    st.z.assign(P, 0.0);
    bool converged = false;
    if (use_gram) {
        out.iterations =
            fista_on_gram(H, b, p, L, exempt, s.lambda1, s.tol, s.max_iter, st, converged, false);
        out.coef = std::move(st.w);
        return out;
    }

    // The products with X: g = A^T (A z - y) + lambda2 z, two passes over X.
    r.assign(static_cast<size_t>(n), 0.0);
    const double step = 1.0 / L;
    const double threshold = step * s.lambda1;
    const std::vector<double>& z = st.z;
    std::vector<double> g(P, 0.0), w_new(P, 0.0), d(P, 0.0);
    int it = 0;
    while (it < s.max_iter) {
        poll_interrupt();
        ++it;
        const double zb = z[static_cast<size_t>(m)];
        for (int i = 0; i < n; ++i) r[i] = zb - y[i];
        cblas_dgemv(CblasColMajor, CblasNoTrans, n, m, 1.0, X, n, z.data(), 1, 1.0, r.data(), 1);
        cblas_dgemv(CblasColMajor, CblasTrans, n, m, 1.0, X, n, r.data(), 1, 0.0, g.data(), 1);
        g[static_cast<size_t>(m)] = ordered_sum(r.data(), static_cast<size_t>(n));
        if (s.lambda2 != 0.0) cblas_daxpy(p, s.lambda2, z.data(), 1, g.data(), 1);

        if (stops(fista_advance(st, g, w_new, d, step, threshold, exempt), s.tol)) break;
    }
    out.iterations = it;
    out.coef = std::move(st.w);
    return out;
}

// Scaled ADMM for the lasso: Boyd, Parikh, Chu, Peleato and Eckstein,
// "Distributed optimization and statistical learning via the alternating
// direction method of multipliers", Found. Trends Mach. Learn. 3 (2011),
// section 6.4.
Solution admm(const MatrixView& X, const double* y, const Settings& s) {
    const int m = static_cast<int>(X.m);
    Solution out;
    if (working_set_applies(m, s, true) && solve_on_working_sets(X, y, s, true, out)) return out;

    const int p = m + 1;
    const size_t P = static_cast<size_t>(p);
    const double rho = s.rho;
    check_allocation(P * P, sizeof(double), "ADMM Gram matrix");
    std::vector<double> M, b;
    design_gram(X, y, s.centre, M, b, out.means);
    add_to_diagonal(M, p, s.lambda2 + rho);
    AdmmSystem system(std::move(M), p);  // factored once; every iteration reuses it

    AdmmState st;
    st.x.assign(P, 0.0);
    st.z.assign(P, 0.0);
    st.u.assign(P, 0.0);
    bool converged = false;
    out.iterations = admm_on_gram(system, b, p, rho, s.penalize_bias ? -1 : m, s.lambda1 / rho,
                                  s.tol, s.max_iter, st, converged);
    out.coef = std::move(st.z);
    return out;
}

Solution fit_centred(const MatrixView& X, const double* y, Settings s, bool use_admm) {
    const size_t n = X.n, m = X.m;
    const double y_sum = ordered_sum(y, n);
    if (!std::isfinite(y_sum))
        throw std::overflow_error("the target mean overflows; y holds values too large to centre");
    const double y_mean = y_sum * (1.0 / static_cast<double>(n));
    std::vector<double> yc(n);
    for (size_t i = 0; i < n; ++i) yc[i] = y[i] - y_mean;
    s.centre = true;
    Solution sol = use_admm ? admm(X, yc.data(), s) : fista(X, yc.data(), s);
    // The centred problem's intercept (zero at its optimum) plus what the
    // centring took out.
    sol.coef[m] += y_mean - ordered_dot(sol.means.data(), sol.coef.data(), m);
    return sol;
}

void check_finite_result(const std::vector<double>& coefficients) {
    for (double c : coefficients) {
        if (!std::isfinite(c))
            throw std::runtime_error(
                "Solver produced non-finite coefficients (check the penalty settings)");
    }
}

}  // namespace penalized
}  // namespace quorbin
