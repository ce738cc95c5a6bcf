#pragma once
#include <vector>

namespace quorbin {

// The normal equations of the design matrix Xa = [X | 1] without building Xa:
// G (p x p, p = m + 1, column-major, lower triangle only) = Xa^T Xa and
// r (p) = Xa^T y. X is feature-major n x m with leading dimension n.
// G's last row holds the column sums of X and n; r's last entry the sum of y.
// Sizes must already have been checked for the 32-bit range.
void bias_augmented_normal_equations(const double* X, const double* y, int n, int m,
                                     std::vector<double>& G, std::vector<double>& r);

}  // namespace quorbin
