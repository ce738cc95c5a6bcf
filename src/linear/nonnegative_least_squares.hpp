#pragma once
// Least squares (and ridge) with every coefficient held at or above zero,
// solved on the normal equations: the Lawson-Hanson active-set method
// (Lawson and Hanson, "Solving Least Squares Problems", 1974, chapter 23)
// written for the Gram matrix instead of the sample matrix, so that a tall
// problem costs one pass over X for its moments and then work in the number
// of features only.
#include <cstddef>
#include <vector>

namespace quorbin {

struct NonnegativeSolution {
    std::vector<double> coef;  // m values, each >= 0 (exact zeros off the support)
    int n_iter = 0;            // features moved into the support
    bool converged = false;    // the optimality conditions hold within rounding
};

// Minimises 1/2 c^T (G + shift I) c - q^T c subject to c >= 0, for the
// symmetric positive semi-definite m x m matrix G (both triangles stored,
// leading dimension m) and shift >= 0. This is the least-squares problem
// min ||y - X c||^2 (+ shift ||c||^2) when G = X^T X and q = X^T y. The
// search stops when no feature outside the support has a positive gradient
// beyond rounding, or after max_outer additions to the support (then with
// `converged` false; the coefficients are feasible either way). A singular
// block of G on the support is solved in the minimum-norm sense.
NonnegativeSolution nonnegative_quadratic(const std::vector<double>& G,
                                          const std::vector<double>& q, std::size_t m, double shift,
                                          int max_outer);

}  // namespace quorbin
