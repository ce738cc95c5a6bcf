#include "linear/penalized_solvers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <cblas.h>
#include <lapacke.h>

#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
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

// The Gram matrix (lower triangle, p x p) and right-hand side of the design
// [X | 1], formed from X itself without building the augmented copy.
void design_gram(const double* X, const double* y, int n, int m, std::vector<double>& G,
                 std::vector<double>& b) {
    bias_augmented_normal_equations(MatrixView(X, static_cast<size_t>(n), static_cast<size_t>(m)),
                                    y, G, b);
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
// The start vector is a fixed pseudo-random one, so results are reproducible.
double largest_eigenvalue_lanczos(const std::vector<double>& S, int k, int max_steps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const size_t K = static_cast<size_t>(k);
    std::vector<double> Q(K * static_cast<size_t>(max_steps + 1));
    std::vector<double> alpha, beta, h(static_cast<size_t>(max_steps + 1));
    std::vector<double> w(K);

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

    std::vector<double> d, e, Z;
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
            if (breakdown || residual <= 1e-10 * scale) return theta;
            // Once theta is separated from the next Ritz value, its error is
            // about residual^2 / gap (Parlett, The Symmetric Eigenvalue
            // Problem, section 11.7): stop when that is far below rounding.
            const double gap = theta - d[static_cast<size_t>(t) - 2];
            if (gap > 1e-3 * scale && residual * residual <= 1e-15 * scale * gap) return theta;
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
// holds. Large matrices go through Lanczos, with the dense solver as the
// fallback (which also reports non-finite input as a failure).
double largest_eigenvalue(std::vector<double>& S, int k) {
    if (k > 200) {
        const double theta = largest_eigenvalue_lanczos(S, k, std::min(k - 1, 300));
        if (std::isfinite(theta)) return theta;
    }
    return largest_eigenvalue_dense(S, k);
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

void check_solver_input(const MatrixView& X, const double* y) {
    if (X.n == 0 || X.m == 0) throw std::invalid_argument("Invalid dimensions for X");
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
std::vector<double> fista(const double* X, const double* y, int n, int m, const Settings& s,
                          int* iterations) {
    const int p = m + 1;
    const size_t P = static_cast<size_t>(p);
    const bool use_gram = gram_pays(n, p, s.max_iter);
    const size_t order = use_gram || p <= n ? P : static_cast<size_t>(n);
    check_allocation(order * order, sizeof(double), "FISTA Gram matrix");

    // With the Gram plan: H = G + lambda2 I (lower triangle) and b = A^T y.
    std::vector<double> H, b, r;
    double L;
    if (use_gram) {
        design_gram(X, y, n, m, H, b);
        add_to_diagonal(H, p, s.lambda2);
        std::vector<double> E(H);
        L = largest_eigenvalue(E, p);
        fill_upper_all(H, p);
    } else if (p <= n) {
        std::vector<double> G;
        design_gram(X, y, n, m, G, b);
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
    if (!use_gram) r.assign(static_cast<size_t>(n), 0.0);

    const double step = 1.0 / L;
    const double threshold = step * s.lambda1;
    const int penalised = s.penalize_bias ? p : m;  // coefficients under the L1 term
    std::vector<double> w(P, 0.0), z(P, 0.0), g(P, 0.0), w_new(P, 0.0), d(P, 0.0);
    std::vector<int> support;
    double t = 1.0;
    int it = 0;
    while (it < s.max_iter) {
        poll_interrupt();
        ++it;
        // g = A^T (A z - y) + lambda2 z
        if (use_gram) {
            gram_residual(H, p, z.data(), b.data(), g.data(), support);
            for (size_t k = 0; k < P; ++k) g[k] = -g[k];
        } else {
            const double zb = z[static_cast<size_t>(m)];
            for (int i = 0; i < n; ++i) r[i] = zb - y[i];
            cblas_dgemv(CblasColMajor, CblasNoTrans, n, m, 1.0, X, n, z.data(), 1, 1.0, r.data(),
                        1);
            cblas_dgemv(CblasColMajor, CblasTrans, n, m, 1.0, X, n, r.data(), 1, 0.0, g.data(), 1);
            g[static_cast<size_t>(m)] = ordered_sum(r.data(), static_cast<size_t>(n));
            if (s.lambda2 != 0.0) cblas_daxpy(p, s.lambda2, z.data(), 1, g.data(), 1);
        }

        // The proximal step; then its size and the restart test: the step
        // w_new - w pointing against the gradient mapping z - w_new means
        // the momentum overshot.
        for (int k = 0; k < p; ++k) {
            const double u = z[k] - step * g[k];
            w_new[k] = k < penalised ? shrink(u, threshold) : u;
            d[k] = w_new[k] - w[k];
            g[k] = z[k] - w_new[k];
        }
        // Sums in a fixed order, so that the stop and the restart do not
        // depend on where the vectors lie in memory.
        const double change2 = ordered_dot(d.data(), d.data(), P);
        const double overshoot = ordered_dot(g.data(), d.data(), P);
        // Adaptive restart (O'Donoghue and Candes, "Adaptive restart for
        // accelerated gradient schemes", Found. Comput. Math. 15 (2015)):
        // momentum starts afresh from w_new whenever it overshot.
        if (overshoot > 0.0) {
            t = 1.0;
            std::copy(w_new.begin(), w_new.end(), z.begin());
        } else {
            const double t_new = (1.0 + std::sqrt(1.0 + 4.0 * t * t)) / 2.0;
            const double momentum = (t - 1.0) / t_new;
            for (size_t k = 0; k < P; ++k) z[k] = w_new[k] + momentum * d[k];
            t = t_new;
        }
        w.swap(w_new);
        if (stops(std::sqrt(change2), s.tol)) break;
    }
    if (iterations) *iterations = it;
    return w;
}

// Scaled ADMM for the lasso: Boyd, Parikh, Chu, Peleato and Eckstein,
// "Distributed optimization and statistical learning via the alternating
// direction method of multipliers", Found. Trends Mach. Learn. 3 (2011),
// section 6.4.
std::vector<double> admm(const double* X, const double* y, int n, int m, const Settings& s,
                         int* iterations) {
    const int p = m + 1;
    const size_t P = static_cast<size_t>(p);
    const double rho = s.rho;

    check_allocation(P * P, sizeof(double), "ADMM Gram matrix");
    std::vector<double> M, b;
    design_gram(X, y, n, m, M, b);
    add_to_diagonal(M, p, s.lambda2 + rho);
    // Factored once; every iteration reuses the factor.
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, M.data(), p) != 0)
        throw std::runtime_error("Cholesky factorization failed in ADMM");

    // Two triangular solves per iteration are memory-bound and sequential;
    // once the run has lasted long enough for it to pay, the factor is
    // replaced by the explicit inverse (about 1.5 times the cost of the
    // factorisation), applied by one symmetric product. Small systems switch
    // at once: their inverse costs less than a few solves.
    const int switch_at = p >= kSmallOrder ? 16 + p / 16 : 1;
    bool inverted = false;

    const double threshold = s.lambda1 / rho;
    const int penalised = s.penalize_bias ? p : m;
    std::vector<double> x(P, 0.0), z(P, 0.0), u(P, 0.0), q(P, 0.0);
    int it = 0;
    while (it < s.max_iter) {
        poll_interrupt();
        ++it;
        for (size_t k = 0; k < P; ++k) q[k] = b[k] + rho * (z[k] - u[k]);
        if (!inverted && it == switch_at) {
            inverted = LAPACKE_dpotri_work(LAPACK_COL_MAJOR, 'L', p, M.data(), p) == 0;
            if (inverted) fill_upper(M, p);
        }
        if (inverted) {
            sym_product(M, p, q.data(), 0.0, x.data());
        } else {
            x = q;
            // The _work variant skips LAPACKE's scan of the whole factor for NaN
            // on every iteration; the factor was checked when it was computed.
            if (LAPACKE_dpotrs_work(LAPACK_COL_MAJOR, 'L', p, 1, M.data(), p, x.data(), p) != 0)
                throw std::runtime_error("Solving linear system failed in ADMM");
        }
        for (int k = 0; k < p; ++k) {
            const double v = x[k] + u[k];
            const double z_new = k < penalised ? shrink(v, threshold) : v;
            u[k] = u[k] + x[k] - z_new;
            q[k] = x[k] - z_new;  // q is rebuilt at the next iteration's start
            z[k] = z_new;
        }
        const double residual2 = ordered_dot(q.data(), q.data(), P);
        if (stops(std::sqrt(residual2), s.tol)) break;
    }
    if (iterations) *iterations = it;
    return z;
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
