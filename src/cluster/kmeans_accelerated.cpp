// The bound-based iteration phases of KMeans. Both keep an upper bound on
// each sample's distance to its own centroid and skip the samples that the
// bounds prove to be settled; the Elkan phase also keeps a lower bound on the
// distance to every centroid. They work with Euclidean distances (roots).
//
// C. Elkan, "Using the triangle inequality to accelerate k-means", ICML 2003.
// G. Hamerly, "Making k-means even faster", SIAM International Conference on
// Data Mining (SDM) 2010.
//
// The samples that the bounds cannot settle are collected into batches of
// kBlock, and their distances come from the same tiled kernel as the Lloyd
// phase's, tile by tile for the centroids that some sample of the batch
// still needs.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <vector>

#include "cluster/centroid_ops.hpp"
#include "cluster/kmeans.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace quorbin {

using kmeans_ops::kBlock;
using kmeans_ops::kCentroidTile;
using kmeans_ops::kLargest;
using kmeans_ops::raise_flag;
using kmeans_ops::SampleBatch;
using kmeans_ops::sq_distance;
using kmeans_ops::throw_no_label;

namespace {

// Centroid-to-centroid distances are tabulated when the k x k table is small.
constexpr std::size_t kMaxTableClusters = 2048;

// Samples per task of the reassignment passes.
constexpr std::size_t kPassGrain = 1024;

// A float no greater than v >= 0, for the Elkan lower bounds: the bounds
// stay valid (never above the distance they bound) at half the memory of
// doubles. The shrink covers the rounding of the conversion; values in the
// subnormal range become 0 and values beyond the float range the largest
// float.
inline float float_below(double v) {
    const double shrunk = v * (1.0 - 0x1p-23);
    if (!(shrunk >= static_cast<double>(FLT_MIN))) return 0.0f;
    if (shrunk >= static_cast<double>(FLT_MAX)) return FLT_MAX;
    return static_cast<float>(shrunk);
}

// Moves the new centroids (feature-major sums) into `centres`: movement[j]
// is how far centroid j moved.
void move_centres(std::vector<double>& centres, std::vector<double>& next, std::size_t k,
                  std::size_t m, std::vector<double>& movement) {
    parallel_ranges(k, 1, [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j != j1; ++j) {
            double d = 0.0;
            for (std::size_t f = 0; f < m; ++f) {
                const double diff = centres[f * k + j] - next[f * k + j];
                d += diff * diff;
            }
            movement[j] = std::sqrt(d);
        }
    });
    centres.swap(next);
}

// Half the distance from each centroid to its nearest other one (half the
// largest double for a single centroid); with `between` non-empty it also
// receives every centroid-to-centroid distance (entry a*k + b).
void separations(const std::vector<double>& centres, std::size_t k, std::size_t m,
                 std::vector<double>& separation, std::vector<double>& between) {
    const std::vector<double> rows = kmeans_ops::to_row_major(centres.data(), k, m);
    const bool tabulate = !between.empty();
    parallel_ranges(k, 1, [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j != j1; ++j) {
            double nearest = kLargest;
            for (std::size_t h = 0; h < k; ++h) {
                if (h == j) continue;
                const double d =
                    std::sqrt(sq_distance(rows.data() + j * m, rows.data() + h * m, m));
                if (tabulate) between[j * k + h] = d;
                if (d < nearest) nearest = d;
            }
            separation[j] = 0.5 * nearest;
        }
    });
}

// Scratch of one reassignment task: the batch of undecided samples, the
// tiles of centroids their distances are needed for, and those distances.
struct PassScratch {
    PassScratch(const double* X, std::size_t n, std::size_t m, std::size_t padded)
        : batch(X, n, m), need(padded / kCentroidTile), dist(padded * kBlock) {}
    SampleBatch batch;
    std::vector<unsigned char> need;
    std::vector<double> dist;  // centroid j, sample b at j*kBlock + b
};

}  // namespace

int KMeans::elkan(MatrixView Xv, std::vector<double>& centres,
                  kmeans_ops::RepairDraw& repair) const {
    const std::size_t n = Xv.n, m = Xv.m;
    const double* X = Xv.data;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::vector<int> labels(n, -1);
    std::vector<double> upper(n, kLargest);
    // Lower bounds, sample-major (entry i*k + j), stored relative to the
    // centroids' total movement: the lower bound on d(i, j) is
    // lower[i*k + j] - drift[j]. Subtracting every movement from every bound
    // gives the same bounds; this form only writes a bound when it is
    // replaced by a computed distance.
    std::vector<float> lower(n * k);
    std::vector<double> drift(k, 0.0);

    // Initial assignment: every distance is exact and is its own lower bound.
    std::atomic<bool> missing{false};
    kmeans_ops::for_each_distance_block(X, n, m, centres.data(), k,
                                        [&](std::size_t i0, std::size_t count, const double* dist) {
                                            bool miss = false;
                                            for (std::size_t b = 0; b < count; ++b) {
                                                float* lo = lower.data() + (i0 + b) * k;
                                                double best = kLargest;
                                                int label = -1;
                                                for (std::size_t j = 0; j < k; ++j) {
                                                    const double d = std::sqrt(dist[b * k + j]);
                                                    lo[j] = float_below(d);
                                                    if (d < best) {
                                                        best = d;
                                                        label = static_cast<int>(j);
                                                    }
                                                }
                                                labels[i0 + b] = label;
                                                upper[i0 + b] = best;
                                                miss |= label < 0;
                                            }
                                            raise_flag(missing, miss);
                                        });
    if (missing.load()) throw_no_label();
    if (max_iter < 1) return 0;

    kmeans_ops::ClusterAccumulator accumulate(n, k, m);
    std::vector<double> next(k * m);
    std::vector<int> counts(k);
    std::vector<double> separation(k), movement(k), no_table;

    int iterations = 0;
    for (long long t = 0; t < max_iter; ++t) {
        poll_interrupt();
        iterations = static_cast<int>(t + 1);
        accumulate(X, labels.data(), next.data(), counts.data());
        kmeans_ops::finish_cluster_means(next.data(), counts.data(), k, m,
                                         kmeans_ops::SumsLayout::FeatureMajor, X, n, repair);
        move_centres(centres, next, k, m, movement);
        for (std::size_t j = 0; j < k; ++j) drift[j] += movement[j];
        separations(centres, k, m, separation, no_table);

        // Bound update and reassignment, per sample: the upper bound follows
        // the centroid's movement; a sample is settled when the separation
        // of its centroid, or every lower bound, is no less than it.
        // Otherwise its own distance tightens the upper bound, and every
        // centroid whose lower bound stays below the upper bound gets its
        // distance computed, in increasing order.
        const kmeans_ops::CentroidPanel panel(centres.data(), k, m);
        std::atomic<bool> changed{false};
        parallel_ranges(n, kPassGrain, [&](std::size_t begin, std::size_t end) {
            PassScratch s(X, n, m, panel.padded);
            bool ch = false;
            auto bound = [&](const float* lo, std::size_t j) {
                return static_cast<double>(lo[j]) - drift[j];
            };
            auto settle = [&]() {
                std::fill(s.need.begin(), s.need.end(), 0);
                for (std::size_t b = 0; b < s.batch.size(); ++b) {
                    const std::size_t i = s.batch.index(b);
                    const std::size_t a = static_cast<std::size_t>(labels[i]);
                    const float* lo = lower.data() + i * k;
                    s.need[a / kCentroidTile] = 1;
                    for (std::size_t j = 0; j < k; ++j)
                        if (bound(lo, j) < upper[i]) s.need[j / kCentroidTile] = 1;
                }
                s.batch.load();
                kmeans_ops::batch_sq_distances(s.batch, panel, s.need.data(), s.dist.data());
                for (std::size_t b = 0; b < s.batch.size(); ++b) {
                    const std::size_t i = s.batch.index(b);
                    const std::size_t a = static_cast<std::size_t>(labels[i]);
                    float* lo = lower.data() + i * k;
                    const double* d2 = s.dist.data() + b;
                    double u = std::sqrt(d2[a * kBlock]);
                    lo[a] = float_below(u + drift[a]);
                    for (std::size_t j = 0; j < k; ++j) {
                        if (j == a || !s.need[j / kCentroidTile] || !(bound(lo, j) < u)) continue;
                        const double d = std::sqrt(d2[j * kBlock]);
                        lo[j] = float_below(d + drift[j]);
                        if (d < u) {
                            u = d;
                            labels[i] = static_cast<int>(j);
                            ch = true;
                        }
                    }
                    upper[i] = u;
                }
                s.batch.clear();
            };
            for (std::size_t i = begin; i != end; ++i) {
                const std::size_t a = static_cast<std::size_t>(labels[i]);
                const double u = upper[i] + movement[a];
                upper[i] = u;
                if (separation[a] >= u) continue;
                const float* lo = lower.data() + i * k;
                bool open = false;
                for (std::size_t j = 0; j < k; ++j) open |= (j != a) & (bound(lo, j) < u);
                if (!open) continue;
                s.batch.add(i);
                if (s.batch.full()) settle();
            }
            if (!s.batch.empty()) settle();
            raise_flag(changed, ch);
        });
        if (!changed.load()) break;
    }
    return iterations;
}

int KMeans::hamerly(MatrixView Xv, std::vector<double>& centres,
                    kmeans_ops::RepairDraw& repair) const {
    const std::size_t n = Xv.n, m = Xv.m;
    const double* X = Xv.data;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::vector<int> labels(n, -1);
    std::vector<double> upper(n, kLargest);

    std::atomic<bool> missing{false};
    kmeans_ops::for_each_nearest_block(
        X, n, m, centres.data(), k,
        [&](std::size_t i0, std::size_t count, const int* nearest, const double* best) {
            bool miss = false;
            for (std::size_t b = 0; b < count; ++b) {
                labels[i0 + b] = nearest[b];
                upper[i0 + b] = std::sqrt(best[b]);
                miss |= nearest[b] < 0;
            }
            raise_flag(missing, miss);
        });
    if (missing.load()) throw_no_label();
    if (max_iter < 1) return 0;

    kmeans_ops::ClusterAccumulator accumulate(n, k, m);
    std::vector<double> next(k * m);
    std::vector<int> counts(k);
    std::vector<double> separation(k), movement(k);
    // Centroid-to-centroid distances; without the table every centroid's
    // distance is computed for an undecided sample.
    const bool tabulate = k <= kMaxTableClusters;
    std::vector<double> between(tabulate ? k * k : 0);

    int iterations = 0;
    for (long long t = 0; t < max_iter; ++t) {
        poll_interrupt();
        iterations = static_cast<int>(t + 1);
        accumulate(X, labels.data(), next.data(), counts.data());
        kmeans_ops::finish_cluster_means(next.data(), counts.data(), k, m,
                                         kmeans_ops::SumsLayout::FeatureMajor, X, n, repair);
        move_centres(centres, next, k, m, movement);
        separations(centres, k, m, separation, between);

        // Bound update and reassignment. A centroid j can be nearer than the
        // sample's current centroid c only if d(i, c) exceeds half the
        // distance between the two centroids. Every centroid nearer than
        // the label a at the start of the pass passes that test against a
        // with the loose bound, so the batch computes the tiles of those
        // centroids only.
        const kmeans_ops::CentroidPanel panel(centres.data(), k, m);
        std::atomic<bool> changed{false};
        parallel_ranges(n, kPassGrain, [&](std::size_t begin, std::size_t end) {
            PassScratch s(X, n, m, panel.padded);
            bool ch = false;
            auto candidate = [&](std::size_t a, std::size_t j, double u) {
                return j != a && (!tabulate || u > 0.5 * between[a * k + j]);
            };
            auto settle = [&]() {
                std::fill(s.need.begin(), s.need.end(), 0);
                for (std::size_t b = 0; b < s.batch.size(); ++b) {
                    const std::size_t i = s.batch.index(b);
                    const std::size_t a = static_cast<std::size_t>(labels[i]);
                    s.need[a / kCentroidTile] = 1;
                    for (std::size_t j = 0; j < k; ++j)
                        if (candidate(a, j, upper[i])) s.need[j / kCentroidTile] = 1;
                }
                s.batch.load();
                kmeans_ops::batch_sq_distances(s.batch, panel, s.need.data(), s.dist.data());
                for (std::size_t b = 0; b < s.batch.size(); ++b) {
                    const std::size_t i = s.batch.index(b);
                    const std::size_t a = static_cast<std::size_t>(labels[i]);
                    const double* d2 = s.dist.data() + b;
                    double u = std::sqrt(d2[a * kBlock]);
                    std::size_t current = a;
                    for (std::size_t j = 0; j < k; ++j) {
                        if (j == a || !s.need[j / kCentroidTile] || !candidate(current, j, u))
                            continue;
                        const double d = std::sqrt(d2[j * kBlock]);
                        if (d < u) {
                            u = d;
                            current = j;
                            labels[i] = static_cast<int>(j);
                            ch = true;
                        }
                    }
                    upper[i] = u;
                }
                s.batch.clear();
            };
            for (std::size_t i = begin; i != end; ++i) {
                const std::size_t a = static_cast<std::size_t>(labels[i]);
                const double u = upper[i] + movement[a];
                upper[i] = u;
                if (separation[a] >= u) continue;
                s.batch.add(i);
                if (s.batch.full()) settle();
            }
            if (!s.batch.empty()) settle();
            raise_flag(changed, ch);
        });
        if (!changed.load()) break;
    }
    return iterations;
}

}  // namespace quorbin
