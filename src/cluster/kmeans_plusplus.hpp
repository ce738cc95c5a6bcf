#pragma once
// Greedy k-means++ seeding (D. Arthur, S. Vassilvitskii, "k-means++: the
// advantages of careful seeding", SODA 2007, section 6): each centroid after
// the first is the best of several candidates, each drawn with probability
// proportional to its (weighted) squared distance to the nearest centroid
// chosen so far; the candidate that leaves the lowest potential (the
// weighted sum of those squared distances) is kept.
#include <cstddef>
#include <vector>

#include "core/matrix_view.hpp"
#include "sparse/compressed_view.hpp"

namespace quorbin {

// Candidates per step: 2 + floor(ln k).
std::size_t greedy_trials(std::size_t k);

// k starting centroids from the n samples of X (feature-major), returned
// feature-major (coordinate f of centroid j at f*k + j). weights holds n
// finite non-negative sample weights with a positive sum, or is null for
// weights of one.
//
// The first centroid is the first sample i whose running weight sum
// exceeds first_draw (in [0, 1)) times the total weight. Step c = 1 .. k-1
// draws its candidates from uniforms[(c-1)*L .. c*L) (values in [0, 1),
// L = greedy_trials(k)): candidate l is the first sample at which the
// running sum of weight times squared distance to the nearest centroid
// reaches uniforms[(c-1)*L + l] times the potential (the last sample when
// rounding leaves it short), and the candidate leaving the lowest
// potential is kept (the first of equal ones).
//
// Each step is one parallel pass over X in fixed blocks of samples: a
// block's distances to the centroid chosen at the previous step lower its
// nearest distances, and its distances to the L candidates give its share
// of their potentials, summed in block order, so the result does not
// depend on the thread count.
std::vector<double> greedy_kmeans_plusplus(MatrixView X, const double* weights, std::size_t k,
                                           double first_draw, const double* uniforms);

// The same seeding of a sparse X in the CSR layout (never densified): the
// squared distances come from the same |x|^2 + |c|^2 - 2 x.c, the inner
// products from the sparse-times-dense product, and the draws and sums are
// taken in the same blocks and order.
std::vector<double> greedy_kmeans_plusplus(const CompressedView& X, const double* weights,
                                           std::size_t k, double first_draw,
                                           const double* uniforms);

}  // namespace quorbin
