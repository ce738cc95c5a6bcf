#pragma once
// Steps shared by several estimators: narrowing sizes for BLAS/LAPACK,
// size checks, the parallel column copy and the bias column.
#include <cstddef>
#include <string>
#include <vector>

namespace quorbin {

// BLAS and LAPACK take 32-bit dimensions. Throws std::invalid_argument (a
// Python ValueError) when n, m, n*(m+extra_cols) or m+extra_cols do not fit,
// so no overflowing size ever reaches a library call.
void check_int32_sizes(unsigned long n, unsigned long m, unsigned long extra_cols = 1);

// A vector length as the 32-bit int that BLAS takes, after the check above
// (as an n x 1 matrix): one size check for vectors and matrices alike.
int blas_int(std::size_t count);

// Copies the m feature-major columns of X (n values each, one block copy per
// column) into dst, whose columns have the same leading dimension n. Runs a
// parallel loop over the columns when m >= min_parallel_cols.
void copy_columns(const double* X, std::size_t n, std::size_t m, double* dst,
                  std::size_t min_parallel_cols = 0);

// Fills out with the n x (m+1) feature-major design matrix [X | 1]: the m
// columns of X followed by a column of ones. out is resized (its storage is
// reused when large enough).
void augment_with_bias(const double* X, std::size_t n, std::size_t m, std::vector<double>& out,
                       std::size_t min_parallel_cols = 0);

// Reserves room for `count` doubles in an empty vector and, for large
// buffers, asks the kernel to back them with transparent huge pages before
// they are first touched: a fresh 100 MB buffer then costs tens of page
// faults instead of tens of thousands.
void reserve_large(std::vector<double>& v, std::size_t count);

// A new vector holding a copy of src[0 .. count).
std::vector<double> copy_to_vector(const double* src, std::size_t count);

// Sums and dot products whose rounding does not depend on where the arrays
// lie in memory: eight interleaved partial sums (lane l takes the indices
// equal to l modulo 8) added in a fixed order. A plain loop, vectorised,
// starts its lanes at the first aligned address instead, so two copies of
// the same data could give results differing in the last bit.
double ordered_sum(const double* v, std::size_t count);
double ordered_dot(const double* a, const double* b, std::size_t count);

// True when every value is finite (no NaN, no infinity).
bool all_finite(const double* values, std::size_t count);

// The same test on the calling thread only, for a block that a parallel body
// already holds (an exponent test on the bits, which vectorises).
bool block_all_finite(const double* values, std::size_t count);

}  // namespace quorbin
