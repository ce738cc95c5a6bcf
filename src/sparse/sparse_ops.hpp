#pragma once
// The products of a compressed sparse matrix with dense matrices that the
// estimators share: X B, X^T R, the weighted Gram matrix X^T W X, column sums
// and row norms. X is never densified: each product costs O(entries x k).
// Dense operands and results are row-major (sample i's k values at
// [i * k, (i + 1) * k)); every product is computed in a fixed order that does
// not depend on the number of threads.
#include <cstddef>
#include <vector>

#include "sparse/compressed_view.hpp"

namespace quorbin {
namespace sparse {

// The same matrix in the other layout (CSR <-> CSC), entries of each slot in
// ascending minor order.
CompressedMatrix other_layout(const CompressedView& X);

// std::invalid_argument("Input contains NaN or infinity") unless every
// stored value is finite.
void check_finite(const CompressedView& X);

// out (n x k) = X (n x m) B (m x k).
void times_dense(const CompressedView& X, const double* B, std::size_t k, double* out);

// out (m x k) = X^T (m x n) R (n x k).
void transpose_times_dense(const CompressedView& X, const double* R, std::size_t k, double* out);

// The products of a range of rows [first, last) of a CSR matrix, for callers
// that run their own passes over blocks of rows (each call is serial and
// sums in a fixed order). Dense operands here are column-major with a given
// leading dimension, so that they can be parts of larger arrays.
//
// out[c * ldo + (i - first)] += sum_j X[i, j] B[c * ldb + j] for c < k: the
// rows' part of X B, B an m x k matrix.
void rows_times_dense(const CompressedView& X, std::size_t first, std::size_t last, const double* B,
                      std::size_t k, std::size_t ldb, double* out, std::size_t ldo);

// out[c * ldo + j] += sum_{i in [first, last)} X[i, j] R[c * ldr + (i - first)]
// for c < k: the rows' part of X^T R, R a (last - first) x k matrix.
void rows_transpose_times_dense(const CompressedView& X, std::size_t first, std::size_t last,
                                const double* R, std::size_t k, std::size_t ldr, double* out,
                                std::size_t ldo);

// out (count x k) = rows first .. first+count-1 of a CSR X times B (m x k):
// the product for one tile of samples, computed on the calling thread (row
// i of the tile at out[(i - first) * k]).
void row_tile_times_dense(const CompressedView& X, const double* B, std::size_t k,
                          std::size_t first, std::size_t count, double* out);

// The rows of X summed by group, feature-major: out[f * groups + g] = sum
// over the rows i with group[i] == g of w_i x_if (w: n weights, nullptr for
// ones); a row whose group lies outside [0, groups) is left out. That is
// X^T R for the n x groups indicator matrix R (R[i, group[i]] = w_i), without
// forming R. In a fixed order that does not depend on the thread count.
void grouped_row_sums(const CompressedView& X, const int* group, const double* w,
                      std::size_t groups, double* out);

// Column sums sum_i w_i x_ij (w: n weights, nullptr for ones).
std::vector<double> column_sums(const CompressedView& X, const double* w);

// Squared Euclidean norm of every row.
std::vector<double> row_norms_squared(const CompressedView& X);

// The m x m matrix X^T W X (both triangles, column-major = row-major as it is
// symmetric), w: n weights or nullptr for ones. Needs X in both layouts:
// `rows` (CSR) and `cols` (CSC) of the same matrix.
std::vector<double> weighted_gram(const CompressedView& rows, const CompressedView& cols,
                                  const double* w);

}  // namespace sparse
}  // namespace quorbin
