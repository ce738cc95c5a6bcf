#include "linear/penalized_solvers.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <cblas.h>
#include <lapacke.h>

#include "core/matrix_utils.hpp"
#include "linear/linear_predict.hpp"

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

// Largest eigenvalue of the symmetric k x k matrix whose lower triangle S
// holds (S is overwritten).
double largest_eigenvalue(std::vector<double>& S, int k) {
    std::vector<double> eig(static_cast<size_t>(k), 0.0);
    if (LAPACKE_dsyev(LAPACK_COL_MAJOR, 'N', 'L', k, S.data(), k, eig.data()) != 0)
        throw std::runtime_error("Eigenvalue computation failed in computeLipschitzConstant");
    // dsyev returns the eigenvalues in ascending order.
    return eig[static_cast<size_t>(k) - 1];
}

// The nonzero spectra of A^T A and A A^T coincide, so the Lipschitz constant
// can come from whichever Gram matrix is smaller.
double lipschitz_from_smaller_gram(const double* A, int n, int p, double shift) {
    if (p <= n) {
        std::vector<double> G = gram_cols(A, n, p);
        add_to_diagonal(G, p, shift);
        return largest_eigenvalue(G, p);
    }
    std::vector<double> K = gram_rows(A, n, p);
    add_to_diagonal(K, n, shift);
    return largest_eigenvalue(K, n);
}

// FISTA's gradient A^T (A z - y) + lambda2 z can be formed either from the
// p x p matrix A^T A + lambda2 I (one symmetric product of cost p^2 per
// iteration, after a setup of n p^2 / 2 and an eigen-decomposition of order
// p) or from A directly (two products of cost n p each, the eigenvalue then
// coming from the n x n matrix A A^T). Pick the cheaper plan for an expected
// iteration count.
bool gram_pays(int n, int p, int max_iter) {
    const double N = n, P = p;
    const double iters = std::min(max_iter, 300);
    const double with_gram = N * P * P / 2 + 2.0 / 3.0 * P * P * P + iters * P * P;
    const double k = std::min(N, P);
    const double direct = k * N * P / 2 + 2.0 / 3.0 * k * k * k + iters * 2 * N * P;
    return with_gram <= direct;
}

}  // namespace

void soft_threshold(const double* v, double* out, int p, double t, bool penalize_bias) {
    for (int k = 0; k < p; ++k) out[k] = shrink(v[k], t);
    if (!penalize_bias && p > 0) out[p - 1] = v[p - 1];
}

void check_fit_input(const std::vector<double>& X, const std::vector<double>& y,
                     unsigned long n, unsigned long m) {
    if (n == 0 || m == 0) throw std::invalid_argument("Invalid dimensions for X");
    if (X.size() / m != n || X.size() % m != 0 || y.size() != n)
        throw std::invalid_argument("Input size does not match dimensions");
}

void check_solver_input(const std::vector<double>& X, const std::vector<double>& y,
                        unsigned long n, unsigned long m) {
    check_int32_sizes(n, m);
    if (!all_finite(X.data(), X.size()) || !all_finite(y.data(), y.size()))
        throw std::invalid_argument("Input contains NaN or infinity");
}

std::vector<double> predict(const std::vector<double>& X, unsigned long n, unsigned long m,
                            const std::vector<double>& weights, double bias) {
    if (n == 0 || m == 0) throw std::invalid_argument("Invalid dimensions for X");
    if (m != weights.size())
        throw std::invalid_argument("Feature dimension does not match the trained model");
    check_int32_sizes(n, m);
    if (X.size() / m != n || X.size() % m != 0)
        throw std::invalid_argument("Input size does not match dimensions");
    return linear_predict(X.data(), n, m, weights, bias);
}

std::vector<double> augment(const double* X, int n, int m) {
    if (n < 0 || m < 0)
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<double> A;
    augment_with_bias(X, static_cast<size_t>(n), static_cast<size_t>(m), A);
    return A;
}

double lipschitz_constant(const double* A, int n, int p, double shift) {
    return lipschitz_from_smaller_gram(A, n, p, shift);
}

std::vector<double> fista(const std::vector<double>& A, const double* y, int n, int p,
                          const Settings& s, int* iterations) {
    const double* Ap = A.data();
    const size_t P = static_cast<size_t>(p);
    const bool use_gram = gram_pays(n, p, s.max_iter);

    // H = A^T A + lambda2 I (lower triangle) and b = A^T y, or nothing beyond A.
    std::vector<double> H, b, r;
    double L;
    if (use_gram) {
        H = gram_cols(Ap, n, p);
        add_to_diagonal(H, p, s.lambda2);
        std::vector<double> E(H);
        L = largest_eigenvalue(E, p);
        b.assign(P, 0.0);
        cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, Ap, n, y, 1, 0.0, b.data(), 1);
    } else {
        L = lipschitz_from_smaller_gram(Ap, n, p, s.lambda2);
        r.assign(static_cast<size_t>(n), 0.0);
    }

    const double step = 1.0 / L;
    const double threshold = step * s.lambda1;
    const int last = s.penalize_bias ? p : p - 1;  // coefficients under the L1 term
    std::vector<double> w(P, 0.0), z(P, 0.0), g(P, 0.0);
    double t = 1.0;
    int it = 0;
    while (it < s.max_iter) {
        ++it;
        // g = A^T (A z - y) + lambda2 z
        if (use_gram) {
            std::copy(b.begin(), b.end(), g.begin());
            cblas_dsymv(CblasColMajor, CblasLower, p, 1.0, H.data(), p, z.data(), 1, -1.0,
                        g.data(), 1);
        } else {
            std::copy(y, y + n, r.begin());
            cblas_dgemv(CblasColMajor, CblasNoTrans, n, p, 1.0, Ap, n, z.data(), 1, -1.0,
                        r.data(), 1);
            cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, Ap, n, r.data(), 1, 0.0,
                        g.data(), 1);
            if (s.lambda2 != 0.0) cblas_daxpy(p, s.lambda2, z.data(), 1, g.data(), 1);
        }

        const double t_new = (1.0 + std::sqrt(1.0 + 4.0 * t * t)) / 2.0;
        const double momentum = (t - 1.0) / t_new;
        double change2 = 0.0;
        for (int k = 0; k < p; ++k) {
            const double u = z[k] - step * g[k];
            const double w_new = k < last ? shrink(u, threshold) : u;
            const double d = w_new - w[k];
            change2 += d * d;
            z[k] = w_new + momentum * d;
            w[k] = w_new;
        }
        t = t_new;
        // Written so that a NaN change also ends the loop.
        if (!(std::sqrt(change2) >= s.tol)) break;
    }
    if (iterations) *iterations = it;
    return w;
}

std::vector<double> admm(const std::vector<double>& A, const double* y, int n, int p,
                         const Settings& s, int* iterations) {
    const double* Ap = A.data();
    const size_t P = static_cast<size_t>(p);
    const double rho = s.rho;

    std::vector<double> M = gram_cols(Ap, n, p);
    std::vector<double> b(P, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, Ap, n, y, 1, 0.0, b.data(), 1);
    add_to_diagonal(M, p, s.lambda2 + rho);
    // Factored once; every iteration reuses the factor.
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, M.data(), p) != 0)
        throw std::runtime_error("Cholesky factorization failed in ADMM");

    const double threshold = s.lambda1 / rho;
    const int last = s.penalize_bias ? p : p - 1;
    std::vector<double> x(P, 0.0), z(P, 0.0), u(P, 0.0);
    int it = 0;
    while (it < s.max_iter) {
        ++it;
        for (size_t k = 0; k < P; ++k) x[k] = b[k] + rho * (z[k] - u[k]);
        // The _work variant skips LAPACKE's scan of the whole factor for NaN on
        // every iteration; the factor was checked when it was computed.
        if (LAPACKE_dpotrs_work(LAPACK_COL_MAJOR, 'L', p, 1, M.data(), p, x.data(), p) != 0)
            throw std::runtime_error("Solving linear system failed in ADMM");
        double residual2 = 0.0;
        for (int k = 0; k < p; ++k) {
            const double v = x[k] + u[k];
            const double z_new = k < last ? shrink(v, threshold) : v;
            u[k] = u[k] + x[k] - z_new;
            const double d = x[k] - z_new;
            residual2 += d * d;
            z[k] = z_new;
        }
        if (!(std::sqrt(residual2) >= s.tol)) break;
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
