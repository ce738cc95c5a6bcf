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
//
// With `centre` set, the design is [X - 1 mu^T | 1] instead, mu being the
// column means of X: the columns are centred implicitly (in the Gram matrix,
// X^T X - n mu mu^T, and in the products with X), X itself is only read.
//
// Wide problems with many features are solved over a working set of
// features (see `fista` below); the others by the solver over all of them.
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
    bool centre = false;  // centre the columns of X (see above)
};

// What a solver returns.
struct Solution {
    std::vector<double> coef;   // the p = m + 1 coefficients, the intercept last
    std::vector<double> means;  // with `centre`: the m column means subtracted
    int iterations = 0;         // solver iterations run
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

// Checks before a solver runs, in this order: n, m non-zero ("Invalid
// dimensions for X"), a solver mode the model knows (`known_mode`, else
// std::runtime_error "Unsupported solver mode"), sizes within the 32-bit
// range of BLAS and LAPACK, and no NaN or infinity in y (the others
// std::invalid_argument). The solvers check X for NaN and infinity on their
// first pass over it, before any factorisation or iteration.
void check_solver_input(const MatrixView& X, const double* y, bool known_mode);

// Checks of predict (dimensions, then the fitted feature count) followed by
// X w + b.
std::vector<double> predict(const MatrixView& X, const std::vector<double>& weights, double bias);

// The n x (m+1) feature-major matrix [X | 1] (one parallel copy per column).
std::vector<double> augment(const double* X, int n, int m);

// Largest eigenvalue of A^T A + shift * I for the n x p matrix A: the Lipschitz
// constant of the gradient of the smooth part of F.
double lipschitz_constant(const double* A, int n, int p, double shift);

// Largest eigenvalue of the symmetric k x k matrix whose lower triangle S
// holds (leading dimension k; S is only read): Lanczos for large k, LAPACK's
// symmetric eigen-solver otherwise.
double largest_symmetric_eigenvalue(const std::vector<double>& S, int k);

// Minimises F by FISTA (accelerated proximal gradient, step 1/L, Beck and
// Teboulle's momentum without restarts) from w = 0, stopping when
// ||w_new - w|| < tol or after max_iter iterations in all.
// X is the n x m feature-major sample matrix (sizes checked by the caller).
//
// With many features (and a positive L1 weight) the solver runs on a working
// set of features at a time: only the Gram matrix of those columns is
// formed, the run on it is checked against the optimality conditions of the
// remaining features (one product X^T r), and the features that violate them
// join the set; it ends when the solver's stopping rule held in an iteration
// that was also an iteration on the full problem (no feature outside the set
// would have moved in it). The minimiser is the full problem's.
Solution fista(const MatrixView& X, const double* y, const Settings& s);

// Minimises F by scaled ADMM on the split w = z: x-update through a Cholesky
// factor of A^T A + (lambda2 + rho) I computed once (once per working set),
// z = soft threshold of x + u, u += x - z; stops when ||x - z|| < tol or after
// max_iter iterations in all. Returns z.
Solution admm(const MatrixView& X, const double* y, const Settings& s);

// The model with an intercept that neither penalty touches (scikit-learn's
// Lasso and ElasticNet): the columns of X and y are centred implicitly, the
// solver (ADMM when `use_admm`, else FISTA) fits the centred problem, and the
// intercept is recovered from the means. Returns the m weights followed by
// the intercept. X is only read. Column sums of finite values that overflow
// raise std::overflow_error (the means cannot be formed).
Solution fit_centred(const MatrixView& X, const double* y, Settings s, bool use_admm);

// Throws std::runtime_error when a solver ended on non-finite coefficients,
// so that such a result is never stored as a fitted model.
void check_finite_result(const std::vector<double>& coefficients);

}  // namespace penalized
}  // namespace quorbin
