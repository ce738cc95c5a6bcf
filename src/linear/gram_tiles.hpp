#pragma once
// The Gram matrix of a few columns read in place: dot products of every pair
// of columns, accumulated in register tiles over row blocks that stay in
// cache. Columns are given by pointers, so a column of ones or the target
// vector join the products without copying X.
#include <cstddef>

#include "core/simd_lanes.hpp"

namespace quorbin {

// Columns per side of a tile: the Gram is covered by kGramTile x kGramTile
// tiles on and above the diagonal, whose lane-wise sums stay in registers.
// With AVX-512 that is 16 sums of one register each. With AVX a sum takes
// two registers, one per half of the lanes; the halves' sums are independent,
// so a tile runs over each half in turn with 9 sums in registers. The tile
// does not change any sum.
#if defined(__AVX512F__)
constexpr std::size_t kGramTile = 4;
#elif defined(__AVX__) && defined(__GNUC__)
constexpr std::size_t kGramTile = 3;
#else
constexpr std::size_t kGramTile = 2;
#endif
// Values a column contributes to one lane-wise partial sum: each product is
// added into lane (row mod kGramLanes), so the rounding depends only on the
// row indices, not on where the data lie in memory or which instruction set
// runs the loop.
constexpr std::size_t kGramLanes = kLaneCount;

// Columns rounded up to whole tiles.
constexpr std::size_t gram_padded(std::size_t q) {
    return (q + kGramTile - 1) / kGramTile * kGramTile;
}

// Doubles of lane-wise accumulators for q columns (the tiles on and above
// the diagonal of the padded Gram, kGramLanes values per product).
std::size_t gram_accumulator_size(std::size_t q);

// Adds to acc (gram_accumulator_size(q) doubles, lane-wise, zero at first)
// the products of rows [0, k) of the columns cols[0 .. gram_padded(q)); the
// pointers past q must point at k zeros. Row i of the block goes to lane
// i mod kGramLanes; the caller fixes the blocks, and with them the rounding.
// When next is given, the first k rows of the q columns next[0 .. q) (the
// caller's following block; the pointers are only prefetched, never read)
// are fetched into cache meanwhile.
void gram_accumulate(const double* const* cols, std::size_t q, std::size_t k, double* acc,
                     const double* const* next = nullptr);

// Adds the upper triangle of the q x q Gram the lane-wise accumulators hold
// into G (column-major, leading dimension ldg): G(i, j) for i <= j. The lanes
// of each product are added in one fixed order.
void gram_reduce(const double* acc, std::size_t q, double* G, std::size_t ldg);

}  // namespace quorbin
