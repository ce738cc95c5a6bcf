#pragma once
#include <vector>

#include "core/matrix_view.hpp"

namespace quorbin {

// The triangular factor R of the Householder QR of the n x q matrix
// B = [X | 1 | y] (q = m + 2), for n >= q, computed as a tall-skinny QR
// (Demmel, Grigori, Hoemmen and Langou, "Communication-optimal parallel and
// sequential QR and LU factorizations", SIAM J. Sci. Comput. 34 (2012)) of
// one level: up to 16 fixed row ranges are factored in parallel, each by
// bringing blocks of 64 rows (32 without AVX-512), copied from X as they are needed, into a
// running triangle with Householder reflectors; the ranges' triangles are
// then brought into the first in order. Every step is a Householder
// reflection, so the result is an orthogonal factorisation of B; X is read
// in place and Q is never formed.
//
// With B = Q R, the leading (m+1) x (m+1) block of R is the R factor of
// [X | 1] and the first m+1 values of its last column are Q^T y, so the least
// squares coefficients solve that triangle against that column.
//
// Returns R (q x q, column-major, leading dimension q, upper triangle; the
// strictly lower part is zero) and sets info to 0 (the code of a failed
// factorisation, kept for the callers; none of the steps can fail). Throws
// std::invalid_argument "Input contains NaN or infinity" when X holds such a
// value (no block holding one is factored); y must have been checked by the
// caller. The result does not depend on thread scheduling.
std::vector<double> tall_qr_r_factor(const MatrixView& X, const double* y, int& info);

}  // namespace quorbin
