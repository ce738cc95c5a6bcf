#pragma once
// The k-means kernels' view of the lane groups (core/simd_lanes.hpp): one
// sample per lane, and the rounding margin of squared distances taken by
// inner products.
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "core/simd_lanes.hpp"

namespace quorbin {
namespace kmeans_ops {

constexpr std::size_t kLanes = kLaneCount;

using quorbin::Floats;
using quorbin::kLaneParts;
using quorbin::kLiveVectors;
using quorbin::kRegisterLanes;
using quorbin::lane;
using quorbin::lane_bits;
using quorbin::LaneMask;
using quorbin::Lanes;
using quorbin::load_lanes;
using quorbin::mask_of_bits;
using quorbin::narrow;
using quorbin::select;
using quorbin::splat;
using quorbin::widen;
#if !defined(__AVX512F__)
using quorbin::LanePart;
#endif

// The searches first rank the centroids by |c|^2 - 2 x.c, the squared
// distance less |x|^2: one multiply-add per coordinate instead of a
// subtraction and a multiply-add. Against the squared distance as the sum
// of (x - c)^2 (the value every search is defined by), that form is off by
// less than (3m + 3) u F, F = (|x| + max |c|)^2 and u the unit roundoff,
// however the sums are grouped. Twice that margin plus an absolute term for
// flushed underflows separates two centroids safely: a centroid ranked
// further than the margin below the best one cannot be the nearest, or tie
// with it, by the sums of squares. Searches that cannot rule out a tie that
// way recompute the sample by those sums.
inline Lanes product_margin(const Lanes& xx, double reach, std::size_t m) {
    const double factor = (8.0 * static_cast<double>(m) + 16.0) * 0x1p-53;
    const double floor = (4.0 * static_cast<double>(m) + 8.0) * DBL_MIN;
    Lanes root;
    for (std::size_t e = 0; e < kLanes; ++e) root[e] = std::sqrt(xx[e]);
    const Lanes span = root + reach;
    return span * span * factor + floor;
}

}  // namespace kmeans_ops
}  // namespace quorbin
