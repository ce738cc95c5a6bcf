#pragma once
// Least squares, ridge, lasso and elastic net with per-sample weights and an
// optional unpenalised intercept, as scikit-learn's regressors define them.
//
// Every fit starts from the weighted moments of the data: the weighted column
// means mu of X and the mean ybar of y (with an intercept), then
//
//   G = sum_i w_i (x_i - mu)(x_i - mu)^T,  q = sum_i w_i (x_i - mu)(y_i - ybar),
//   s = sum_i w_i (y_i - ybar)^2,
//
// formed by one rank-k update per block of rows of sqrt(w_i) (x_i - mu | y_i -
// ybar): X is read in place, never copied whole, and a weight of zero drops
// its row while an integer weight k counts its row k times. Without an
// intercept mu and ybar are zero. The intercept is ybar - mu^T coef.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.hpp"
#include "sparse/compressed_view.hpp"

namespace quorbin {
namespace weighted {

struct Moments {
    std::size_t m = 0;
    std::vector<double> gram;    // G, m x m, both triangles
    std::vector<double> xty;     // q
    std::vector<double> x_mean;  // mu (zeros without centring)
    double y_mean = 0.0;         // ybar (zero without centring)
    double yty = 0.0;            // s
    double weight_sum = 0.0;     // sum of the weights (n for unit weights)
};

// The moments of X (n x m, feature-major) and y under the weights w (n finite,
// non-negative values with a positive sum, else std::invalid_argument;
// nullptr for unit weights), centred when `centre` is set. NaN or infinity in
// X or y raise std::invalid_argument ("Input contains NaN or infinity");
// finite values whose sums or products overflow raise std::overflow_error.
Moments moments(const MatrixView& X, const double* y, const double* w, bool centre);

struct LinearSolution {
    std::vector<double> coef;  // m weights
    double intercept = 0.0;
};

// Ridge: minimises sum_i w_i (y_i - x_i^T coef - b)^2 + alpha ||coef||^2 by a
// Cholesky factorisation of G + alpha I (alpha > 0).
LinearSolution ridge(const MatrixView& X, const double* y, const double* w, bool centre,
                     double alpha);

struct NonnegativeFit {
    LinearSolution solution;
    int n_iter = 0;          // features moved into the support
    bool converged = false;  // false: the active-set search hit its limit
};

// Least squares (alpha = 0) or ridge (alpha > 0) with every coefficient held
// at or above zero: minimises sum_i w_i (y_i - x_i^T coef - b)^2 + alpha
// ||coef||^2 subject to coef >= 0 by the active-set method of
// linear/nonnegative_least_squares.hpp on the moments.
NonnegativeFit nonnegative(const MatrixView& X, const double* y, const double* w, bool centre,
                           double alpha);

enum class LstsqMode : int { Auto = 0, Cholesky = 1, QR = 2, SVD = 3 };

// Least squares: minimises sum_i w_i (y_i - x_i^T coef - b)^2.
//  Cholesky: G coef = q (std::runtime_error naming Cholesky when G is not
//            positive definite);
//  QR:       Householder QR of sqrt(W)(X - 1 mu^T) (needs n > m);
//  SVD:      the minimum-norm solution through the SVD of that matrix,
//            singular values below max(n, m) times machine epsilon times the
//            largest dropped (the intercept is outside the norm);
//  Auto:     Cholesky, and SVD when G is not positive definite.
// QR and SVD factor a weighted, centred copy of X.
LinearSolution least_squares(const MatrixView& X, const double* y, const double* w, bool centre,
                             LstsqMode mode);

enum class PenalizedSolver : int { CD = 0, FISTA = 1, ADMM = 2 };

struct PenalizedSettings {
    double alpha = 1.0;     // overall penalty weight
    double l1_ratio = 1.0;  // share of the L1 penalty (1: the lasso)
    int max_iter = 1000;
    double tol = 1e-4;
    PenalizedSolver solver = PenalizedSolver::CD;
    double rho = 1.0;       // ADMM penalty parameter, on the scale of the summed objective
    bool positive = false;  // hold every coefficient at or above zero
    // Coordinate descent only: draw each step's coordinate uniformly at
    // random (with replacement, m draws a pass) from a generator seeded by
    // `seed`, instead of going through them in order.
    bool random_order = false;
    std::uint64_t seed = 0;
    // The m coefficients the solver starts from (a warm start), or nullptr
    // for zeros.
    const double* init = nullptr;
    // Solve on the Gram matrix whatever the shape of X (otherwise wide X is
    // solved on a copy of the data).
    bool force_gram = false;
};

struct PenalizedSolution {
    std::vector<double> coef;
    double intercept = 0.0;
    int n_iter = 0;
    double gap = 0.0;      // duality gap at the returned coefficients
    double gap_tol = 0.0;  // the gap the solver had to reach
    bool converged = false;
};

// Lasso and elastic net with scikit-learn's objective: the weights rescaled to
// sum to n, then
//
//   F(coef) = 1/2 sum_i w_i (y_i - x_i^T coef - b)^2 + l1 ||coef||_1 + l2/2 ||coef||^2,
//   l1 = n alpha l1_ratio,  l2 = n alpha (1 - l1_ratio),
//
// minimised over the moments by cyclic coordinate descent (CD), FISTA or
// ADMM; for wide X (more features than samples, unless force_gram) the three
// run on a weighted, centred copy of X instead of the Gram matrix. With
// `positive`, each solver's proximal step clamps at zero. Every solver stops once the duality gap
// of F is at most tol * s (s the rescaled weighted sum of squares of the centred y), checked every
// few iterations, or after max_iter iterations (CD: passes over all coordinates), then with
// `converged` false.
PenalizedSolution penalized(const MatrixView& X, const double* y, const double* w, bool centre,
                            const PenalizedSettings& settings);

// The duality gap of F at coef, given the product G coef: the dual point is
// the residual scaled into the dual-feasible set, as scikit-learn's
// coordinate descent forms it. With `positive` (coef held >= 0) the dual
// constraint is one-sided: only gradients pointing into the feasible side
// count.
double duality_gap(const Moments& mo, const double* coef, const double* g_coef, double l1,
                   double l2, bool positive = false);

// The same fits on a compressed sparse X (CSR or CSC), X never densified nor
// centred. Least squares, ridge and the non-negative fits solve on the raw
// products centred afterwards; least squares' "svd" (and "auto" when the
// Gram matrix is singular) gives the minimum-norm solution through the
// eigendecomposition of G, and "qr" is refused (it factors the data). The
// lasso and elastic net by coordinate descent read the columns themselves
// (a CSR X is copied once by columns), centred implicitly, each step costing
// its column's stored entries; FISTA, ADMM and force_gram solve on the
// moments.
Moments moments(const CompressedView& X, const double* y, const double* w, bool centre);
LinearSolution ridge(const CompressedView& X, const double* y, const double* w, bool centre,
                     double alpha);
NonnegativeFit nonnegative(const CompressedView& X, const double* y, const double* w, bool centre,
                           double alpha);
LinearSolution least_squares(const CompressedView& X, const double* y, const double* w, bool centre,
                             LstsqMode mode);
PenalizedSolution penalized(const CompressedView& X, const double* y, const double* w, bool centre,
                            const PenalizedSettings& settings);

}  // namespace weighted
}  // namespace quorbin
