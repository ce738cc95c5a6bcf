#pragma once
#include <vector>

#include "core/matrix_view.hpp"

namespace quorbin {

// The triangular factor R of the Householder QR of the n x q matrix
// B = [X | 1 | y] (q = m + 2), for n >= q, computed as a tall-skinny QR
// (Demmel, Grigori, Hoemmen and Langou, "Communication-optimal parallel and
// sequential QR and LU factorizations", SIAM J. Sci. Comput. 34 (2012)):
// row blocks that fit in cache are factored in parallel, their R factors
// stacked and factored again until one block remains. Every step is a
// Householder QR, so the result is an orthogonal factorisation of B, read in
// place (X is not copied as a whole).
//
// With B = Q R, the leading (m+1) x (m+1) block of R is the R factor of
// [X | 1] and the first m+1 values of its last column are Q^T y, so the least
// squares coefficients solve that triangle against that column.
//
// Returns R (q x q, column-major, leading dimension q, upper triangle; the
// strictly lower part is zero). A failed LAPACK factorisation leaves its
// code in info (0 on success), with R then not meaningful. Throws std::invalid_argument "Input
// contains NaN or infinity" when X holds such a value (no block holding one is factored); y must
// have been checked by the caller. LAPACK only ever sees the blocks, whose sizes are small.
std::vector<double> tall_qr_r_factor(const MatrixView& X, const double* y, int& info);

}  // namespace quorbin
