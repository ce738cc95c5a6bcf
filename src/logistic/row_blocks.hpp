#pragma once
// The blocked passes of the logistic objectives over the rows of a
// feature-major X: fixed blocks of rows, one task each, and within a block
// sub-blocks small enough that their part of X stays in cache between the
// two products of a pass. The blocks depend only on the problem's shape,
// so partial sums added in block order give the same result on every run.
#include <algorithm>
#include <cstddef>

#include "core/blas_threads.hpp"
#include "core/parallel.hpp"

namespace quorbin {
namespace row_blocks {

// Sixteen blocks once n allows, so that two or more threads share the work
// evenly, of at most 8192 rows so that the partial sums stay small.
inline std::size_t block_rows(std::size_t n) {
    return std::max<std::size_t>(256, std::min<std::size_t>(8192, (n + 15) / 16));
}

// Rows of a sub-block whose part of X (about 256 KiB) stays in cache.
inline std::size_t sub_rows(std::size_t features) {
    return std::max<std::size_t>(16, 32768 / std::max<std::size_t>(features, 1));
}

// Runs body(begin, end) over [0, n) in blocks of `rows`: as a parallel loop,
// or on the calling thread when there is one block or the matrix (n x
// features) is too small to share; not at all when n is 0. The blocks are
// the same either way, so are the results.
template <class Body>
void over_blocks(std::size_t n, std::size_t rows, std::size_t features, Body&& body) {
    if (n == 0) return;
    const double values =
        static_cast<double>(n) * static_cast<double>(std::max<std::size_t>(features, 1));
    if (n <= rows || values < 32768.0) {
        SmallBlasScope blas(4.0 * values);
        for (std::size_t b = 0; b < n; b += rows) body(b, std::min(n, b + rows));
        return;
    }
    parallel_blocks(n, rows, body);
}

// out[0, count) = the sum of `blocks` partial vectors of `count` entries
// (stored one after the other in parts), added in block order.
inline void add_partials(const double* parts, std::size_t blocks, std::size_t count, double* out) {
    std::fill(out, out + count, 0.0);
    for (std::size_t c = 0; c < blocks; ++c) {
        const double* part = parts + c * count;
        for (std::size_t k = 0; k < count; ++k) out[k] += part[k];
    }
}

}  // namespace row_blocks
}  // namespace quorbin
