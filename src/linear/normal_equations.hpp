#pragma once
#include <vector>

#include "core/matrix_view.hpp"

namespace quorbin {

// The normal equations of the design matrix Xa = [X | 1] without building Xa:
// G (p x p, p = m + 1, column-major, lower triangle only) = Xa^T Xa and
// r (p) = Xa^T y. X is feature-major n x m with leading dimension n.
// G's last row holds the column sums of X and n; r's last entry the sum of y.
// Sizes must already have been checked for the 32-bit range. X is checked
// for NaN and infinity on the way (std::invalid_argument "Input contains NaN
// or infinity"); y must have been checked by the caller. Up to 160 features
// X is read once, in place, by a register-tiled kernel that forms every
// product of [X | 1 | y] while a row block is in cache; wider matrices go
// to one multithreaded rank-k update. The result does not depend on thread
// scheduling.
// The one Gram of [X | 1] in the library: least squares, ridge and the
// penalized solvers all form their normal equations here.
void bias_augmented_normal_equations(const MatrixView& X, const double* y, std::vector<double>& G,
                                     std::vector<double>& r);

// The same fused pass over [X | 1 | y] with every row i scaled by root_w[i]
// (the square root of its weight; nullptr for unit weights): B (q x q,
// q = m + 2, column-major, upper triangle only) = [X | 1 | y]^T W [X | 1 | y],
// so B(j, m) holds the weighted column sums, B(m, m) the sum of the weights,
// B(j, m + 1) X^T W y and B(m + 1, m + 1) y^T W y. Nothing is checked: NaN or
// infinity show as non-finite diagonal entries. Returns false, doing nothing,
// for more features than the fused pass takes (the callers then form the
// products otherwise).
bool weighted_fused_gram(const MatrixView& X, const double* y, const double* root_w,
                         std::vector<double>& B);

}  // namespace quorbin
