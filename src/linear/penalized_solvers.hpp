#pragma once
// Machinery shared by LassoRegression and ElasticnetRegression: the input
// checks, the bias column, the Lipschitz constant, the soft-threshold operator
// and the two solvers (FISTA and ADMM) for
//
//   F(w) = 1/2 ||A w - y||^2 + lambda1 * sum |w_k| + lambda2/2 * ||w||^2
//
// over the p = m + 1 coefficients of the augmented design matrix A = [X | 1].
// The solvers take X itself and treat the column of ones implicitly (through
// the Gram matrix of A, or a separate intercept term), which gives the same
// iterates up to rounding without copying X.
// The lasso is the case lambda2 = 0. The L1 term skips the intercept (the
// last coefficient) unless penalize_bias is set; the L2 term covers it.
#include <vector>

#include "core/matrix_view.hpp"

namespace quorbin {
namespace penalized {

// The settings both estimators hand to the solvers.
struct Settings {
    double lambda1 = 0.0;  // L1 weight
    double lambda2 = 0.0;  // L2 weight (0 for the lasso)
    int max_iter = 1;
    double tol = 0.0;
    double rho = 1.0;  // ADMM penalty parameter
    bool penalize_bias = false;
};

// Proximal operator of t * |.|, applied to one value.
inline double shrink(double v, double t) {
    if (v > t) return v - t;
    if (v < -t) return v + t;
    return 0.0;
}

// out[k] = shrink(v[k], t) for k < p; the last value (the intercept) is copied
// unchanged when penalize_bias is false. out must hold p values.
void soft_threshold(const double* v, double* out, int p, double t, bool penalize_bias);

// First checks of fit: n, m non-zero ("Invalid dimensions for X"), X of n*m
// and y of n values ("Input size does not match dimensions").
void check_fit_input(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
                     unsigned long m);

// Checks before a solver runs: n, m non-zero ("Invalid dimensions for X"),
// sizes within the 32-bit range of BLAS and LAPACK, and no NaN or infinity
// in y (all std::invalid_argument). The solvers check X for NaN and infinity
// on their first pass over it, before any factorisation or iteration.
void check_solver_input(const MatrixView& X, const double* y);

// Checks of predict (dimensions, then the fitted feature count) followed by
// X w + b.
std::vector<double> predict(const MatrixView& X, const std::vector<double>& weights, double bias);

// The n x (m+1) feature-major matrix [X | 1] (one parallel copy per column).
std::vector<double> augment(const double* X, int n, int m);

// Largest eigenvalue of A^T A + shift * I for the n x p matrix A: the Lipschitz
// constant of the gradient of the smooth part of F.
double lipschitz_constant(const double* A, int n, int p, double shift);

// Minimises F by FISTA (accelerated proximal gradient, step 1/L, momentum
// restarted whenever it overshoots) from w = 0, stopping when
// ||w_new - w|| < tol or after max_iter iterations.
// X is the n x m feature-major sample matrix. Returns the p coefficients;
// iterations, when given, receives the count.
std::vector<double> fista(const double* X, const double* y, int n, int m, const Settings& s,
                          int* iterations = nullptr);

// Minimises F by scaled ADMM on the split w = z: x-update through a Cholesky
// factor of A^T A + (lambda2 + rho) I computed once, z = soft threshold of
// x + u, u += x - z; stops when ||x - z|| < tol or after max_iter iterations.
// Returns z.
std::vector<double> admm(const double* X, const double* y, int n, int m, const Settings& s,
                         int* iterations = nullptr);

// Throws std::runtime_error when a solver ended on non-finite coefficients,
// so that such a result is never stored as a fitted model.
void check_finite_result(const std::vector<double>& coefficients);

}  // namespace penalized
}  // namespace quorbin
