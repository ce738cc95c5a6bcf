#pragma once
// Vector types of the k-means kernels, and the rounding margin of squared
// distances taken by inner products.
//
// The kernels keep one sample per lane: 8 doubles per vector, which the
// compiler maps onto the widest registers the target has (one AVX-512
// register, two AVX ones, or four SSE ones).
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace quorbin {
namespace kmeans_ops {

constexpr std::size_t kLanes = 8;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef long long LaneMask __attribute__((vector_size(kLanes * sizeof(long long))));
typedef float Floats __attribute__((vector_size(kLanes * sizeof(float))));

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

// True where lane e of the mask is set.
inline bool lane(const LaneMask& mask, std::size_t e) {
    return mask[e] != 0;
}

}  // namespace kmeans_ops
}  // namespace quorbin
