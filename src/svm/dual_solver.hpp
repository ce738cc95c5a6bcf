#pragma once
// Solver of the support vector classification dual
//
//     min_a  1/2 a^T Q a - e^T a   subject to  0 <= a_i <= C_i,  y^T a = 0,
//     Q_ij = y_i y_j K(x_i, x_j),  y_i in {-1, +1},
//
// by sequential minimal optimisation (Platt, "Sequential minimal
// optimization: a fast algorithm for training support vector machines",
// 1998): each iteration solves the problem in two variables exactly. The
// pair is chosen from the gradient with second-order information (Fan, Chen
// and Lin, "Working set selection using second order information for
// training support vector machines", JMLR 6, 2005): i maximises -y_t G_t over
// the indices that may move up, j minimises the decrease -b^2 / a of the
// objective over those that may move down. The iterations stop when the
// maximal violation of the optimality conditions,
//     m(a) - M(a) = max_{t in I_up} -y_t G_t - min_{t in I_low} -y_t G_t,
// falls below tol. Variables that sit at a bound and are unlikely to move
// are shrunk out of the active set (Joachims 1999, in the form of Fan et al.);
// at the end the gradient is rebuilt over all samples and optimality is
// checked again without shrinking.
//
// The samples are kept in a working order whose prefix [0, active_size) is
// the active set, so every loop runs over contiguous memory; kernel rows
// come from a PositionRowCache over a KernelSource (float values, double
// gradient), so the memory is the cache bound plus O(n). Each iteration
// makes two passes over the active set: one picks j with the row of i, the
// other refreshes the gradient and picks the next i.
#include <cstddef>
#include <vector>

#include "svm/kernel_source.hpp"

namespace quorbin {

struct DualSettings {
    double tol = 1e-3;
    // Iteration bound; negative means max(10^7, 100 n).
    long max_iter = -1;
    bool shrinking = true;
    // Memory for cached kernel rows, in bytes.
    std::size_t cache_bytes = std::size_t(200) << 20;
};

struct DualResult {
    std::vector<double> alpha;     // n multipliers, 0 <= alpha_i <= C_i
    std::vector<double> gradient;  // G = Q alpha - e over all samples
    double rho = 0.0;              // decision value f(x) = sum_i alpha_i y_i K(x_i, x) - rho
    double objective = 0.0;        // 1/2 alpha^T Q alpha - e^T alpha
    double violation = 0.0;        // m(alpha) - M(alpha) at the end
    long iterations = 0;
    bool converged = false;
};

// kernel: the n training samples (in sample order when handed over; the
// solver permutes it); y: n labels -1/+1; upper: n bounds C_i (a bound <= 0
// keeps alpha_i at 0). alpha0 (optional, n values within the bounds with
// y^T alpha0 = 0) is the starting point; zeros otherwise. Results are in
// sample order.
DualResult solve_dual(KernelSource& kernel, const double* y, const double* upper, std::size_t n,
                      const DualSettings& settings, const double* alpha0 = nullptr);

// The maximal violation m(alpha) - M(alpha) of the optimality conditions for
// the gradient G (0 when no pair can move).
double max_violation(const double* alpha, const double* gradient, const double* y,
                     const double* upper, std::size_t n);

// Moves alpha within its bounds so that y^T alpha = 0 (needed before
// alpha can start the solver), changing as few multipliers as it can.
void restore_balance(double* alpha, const double* y, const double* upper, std::size_t n);

}  // namespace quorbin
