// The bound-based iteration phases of KMeans. Both keep an upper bound on
// each sample's distance to its own centroid and skip the samples that the
// bounds prove to be settled; the Elkan phase also keeps a lower bound on the
// distance to every centroid. They work with Euclidean distances (roots).
//
// C. Elkan, "Using the triangle inequality to accelerate k-means", ICML 2003.
// G. Hamerly, "Making k-means even faster", SIAM International Conference on
// Data Mining (SDM) 2010.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <cblas.h>
#include "cluster/centroid_ops.hpp"
#include "cluster/kmeans.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace quorbin {

using kmeans_ops::kLargest;
using kmeans_ops::raise_flag;
using kmeans_ops::sq_distance;
using kmeans_ops::throw_no_label;

namespace {

// Centroid-to-centroid distances are tabulated when the k x k table is small.
constexpr std::size_t kMaxTableClusters = 2048;

// Samples of a block needing distances from which the Hamerly reassignment
// computes the whole block's distances at once.
constexpr std::size_t kDenseSamples = kmeans_ops::kBlock / 4;
// The Elkan reassignment does the same when the bounds leave at least one
// distance in kDenseShare of the block's undecided.
constexpr std::size_t kDenseShare = 4;

// Runs body(i0, count, dist) over blocks of samples in parallel, every task
// with its own kBlock x k distance buffer. A body returns whether it changed a
// label; the result is whether any did.
template <class Body>
bool reassign_blocks(std::size_t n, std::size_t k, Body&& body) {
    std::atomic<bool> changed{false};
    kmeans_ops::for_each_sample_block(
        n, [k] { return std::vector<double>(kmeans_ops::kBlock * k); },
        [&](std::size_t i0, std::size_t count, std::vector<double>& dist) {
            raise_flag(changed, body(i0, count, dist.data()));
        });
    return changed.load();
}

}  // namespace

int KMeans::elkan(MatrixView Xv, std::vector<double>& centres,
                  kmeans_ops::RepairDraw& repair) const {
    const std::size_t n = Xv.n, m = Xv.m;
    const double* X = Xv.data;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::vector<int> labels(n, -1);
    std::vector<double> upper(n, kLargest);
    std::vector<double> lower(n * k, 0.0);  // sample-major: entry i*k + j

    // Initial assignment: every distance is exact and is its own lower bound.
    std::atomic<bool> missing{false};
    kmeans_ops::for_each_distance_block(X, n, m, centres.data(), k,
                                        [&](std::size_t i0, std::size_t count, const double* dist) {
                                            bool miss = false;
                                            for (std::size_t b = 0; b < count; ++b) {
                                                double* lo = lower.data() + (i0 + b) * k;
                                                double best = kLargest;
                                                int label = -1;
                                                for (std::size_t j = 0; j < k; ++j) {
                                                    const double d = std::sqrt(dist[b * k + j]);
                                                    lo[j] = d;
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

    // Single-sample distances read contiguous rows: samples and centres
    // are copied sample-major and cluster-major.
    const std::vector<double> Xr = kmeans_ops::to_row_major(X, n, m);
    std::vector<double> Cr = kmeans_ops::to_row_major(centres.data(), k, m);
    std::vector<double> indicator(n * k, 0.0);  // column-major n x k one-hot
    std::vector<int> marked(n, -1);             // cluster set in the indicator's row i
    std::vector<double> sums(m * k);            // column-major m x k
    std::vector<double> next(k * m);
    std::vector<double> separation(k), movement(k);
    std::vector<int> counts(k);
    const int ni = static_cast<int>(n), mi = static_cast<int>(m), ki = static_cast<int>(k);

    int iterations = 0;
    for (long long t = 0; t < max_iter; ++t) {
        poll_interrupt();
        iterations = static_cast<int>(t + 1);
        // Update. Only the rows whose label changed are rewritten, which
        // leaves the same one-hot matrix as a rebuild from scratch.
        parallel_ranges(n, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i != end; ++i) {
                const int c = labels[i];
                if (marked[i] == c) continue;
                if (marked[i] >= 0) indicator[static_cast<std::size_t>(marked[i]) * n + i] = 0.0;
                indicator[static_cast<std::size_t>(c) * n + i] = 1.0;
                marked[i] = c;
            }
        });
        if (m > 0)
            cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, mi, ki, ni, 1.0, X, ni,
                        indicator.data(), ni, 0.0, sums.data(), mi);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(labels[i])];
        kmeans_ops::finish_cluster_means(sums.data(), counts.data(), k, m,
                                         kmeans_ops::SumsLayout::ClusterMajor, X, n, repair);
        for (std::size_t j = 0; j < k; ++j) {
            double d = 0.0;
            for (std::size_t f = 0; f < m; ++f) {
                const double value = sums[j * m + f];
                const double diff = centres[f * k + j] - value;
                d += diff * diff;
                next[f * k + j] = value;
            }
            movement[j] = std::sqrt(d);
        }
        centres.swap(next);
        Cr.swap(sums);  // the cluster-major means; sums is overwritten next time

        // Half the distance from each centroid to its nearest other one.
        for (std::size_t j = 0; j < k; ++j) {
            double nearest = kLargest;
            for (std::size_t h = 0; h < k; ++h) {
                if (h == j) continue;
                const double d = std::sqrt(sq_distance(Cr.data() + j * m, Cr.data() + h * m, m));
                if (d < nearest) nearest = d;
            }
            separation[j] = 0.5 * nearest;
        }

        // Bound update and reassignment, fused per block of samples (each
        // sample's bounds and label depend on nothing but its own). The
        // bounds first follow the centres' movement. Then a lower bound is
        // only ever replaced by an exactly computed distance, so every bound
        // stays valid for the centroid it belongs to, the sample's own
        // included. Blocks that need many distances get all of them from the
        // blocked kernel.
        const kmeans_ops::CentroidPanel panel(centres.data(), k, m);
        const bool changed =
            reassign_blocks(n, k, [&](std::size_t i0, std::size_t count, double* dist) {
                bool ch = false;
                std::size_t wanted = 0;  // distances the bounds cannot rule out
                for (std::size_t i = i0; i < i0 + count; ++i) {
                    const std::size_t a = static_cast<std::size_t>(labels[i]);
                    upper[i] += movement[a];
                    double* lo = lower.data() + i * k;
                    for (std::size_t j = 0; j < k; ++j) {
                        const double v = lo[j] - movement[j];
                        lo[j] = v > 0.0 ? v : 0.0;
                    }
                    if (separation[a] >= upper[i]) continue;
                    for (std::size_t j = 0; j < k; ++j) wanted += lo[j] < upper[i];
                }
                if (wanted == 0) return false;
                const bool dense = wanted * kDenseShare >= count * k;
                if (dense) kmeans_ops::block_sq_distances(X, n, panel, i0, count, dist);
                for (std::size_t b = 0; b < count; ++b) {
                    const std::size_t i = i0 + b;
                    const std::size_t a = static_cast<std::size_t>(labels[i]);
                    if (separation[a] >= upper[i]) continue;
                    const double* xi = Xr.data() + i * m;
                    auto distance = [&](std::size_t j) {
                        return std::sqrt(dense ? dist[b * k + j]
                                               : sq_distance(xi, Cr.data() + j * m, m));
                    };
                    double* lo = lower.data() + i * k;
                    double u = distance(a);
                    lo[a] = u;
                    for (std::size_t j = 0; j < k; ++j) {
                        if (j == a || !(lo[j] < u)) continue;
                        const double d = distance(j);
                        lo[j] = d;
                        if (d < u) {
                            u = d;
                            labels[i] = static_cast<int>(j);
                            ch = true;
                        }
                    }
                    upper[i] = u;
                }
                return ch;
            });
        if (!changed) break;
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

    const std::vector<double> Xr = kmeans_ops::to_row_major(X, n, m);
    std::vector<double> Cr;
    std::vector<double> sums(k * m);  // feature-major, like the centres
    std::vector<int> counts(k);
    std::vector<double> separation(k), movement(k);
    const bool tabulate = k <= kMaxTableClusters;
    std::vector<double> between(tabulate ? k * k : 0);  // centroid-to-centroid distances
    // Accumulation blocks: their number depends on the sizes only, never on
    // the thread count, and their partial sums are added in block order, so
    // the centres do not depend on thread scheduling.
    constexpr std::size_t kPartialBudget = std::size_t{1} << 22;  // doubles
    const std::size_t km = std::max<std::size_t>(k * m, 1);
    const std::size_t n_blocks = std::max<std::size_t>(
        1, std::min<std::size_t>({64, (n + 1023) / 1024, kPartialBudget / km}));
    const std::size_t block = (n + n_blocks - 1) / n_blocks;
    std::vector<double> part(n_blocks * k * m);
    std::vector<int> part_counts(n_blocks * k);

    auto centroid_distance = [&](std::size_t a, std::size_t b) {
        return tabulate ? between[a * k + b]
                        : std::sqrt(sq_distance(Cr.data() + a * m, Cr.data() + b * m, m));
    };

    int iterations = 0;
    for (long long t = 0; t < max_iter; ++t) {
        poll_interrupt();
        iterations = static_cast<int>(t + 1);
        // Accumulation: private sums per block of samples (each feature adds
        // its samples in order), then every entry adds the blocks in order.
        parallel_blocks(n, block, [&](std::size_t begin, std::size_t end) {
            const std::size_t b = begin / block;
            double* s0 = part.data() + b * k * m;
            int* c = part_counts.data() + b * k;
            std::fill(s0, s0 + k * m, 0.0);
            std::fill(c, c + k, 0);
            for (std::size_t i = begin; i != end; ++i) ++c[static_cast<std::size_t>(labels[i])];
            for (std::size_t f = 0; f < m; ++f) {
                const double* x = X + f * n;
                double* s = s0 + f * k;
                for (std::size_t i = begin; i != end; ++i) s[labels[i]] += x[i];
            }
        });
        const std::size_t used = (n + block - 1) / block;
        parallel_ranges(k * m, 1024, [&](std::size_t e0, std::size_t e1) {
            for (std::size_t e = e0; e != e1; ++e) {
                double s = 0.0;
                for (std::size_t b = 0; b < used; ++b) s += part[b * k * m + e];
                sums[e] = s;
            }
        });
        for (std::size_t j = 0; j < k; ++j) {
            int c = 0;
            for (std::size_t b = 0; b < used; ++b) c += part_counts[b * k + j];
            counts[j] = c;
        }
        kmeans_ops::finish_cluster_means(sums.data(), counts.data(), k, m,
                                         kmeans_ops::SumsLayout::FeatureMajor, X, n, repair);
        parallel_ranges(k, 1, [&](std::size_t j0, std::size_t j1) {
            for (std::size_t j = j0; j != j1; ++j) {
                double d = 0.0;
                for (std::size_t f = 0; f < m; ++f) {
                    const double diff = centres[f * k + j] - sums[f * k + j];
                    d += diff * diff;
                }
                movement[j] = std::sqrt(d);
            }
        });
        centres.swap(sums);
        Cr = kmeans_ops::to_row_major(centres.data(), k, m);

        parallel_ranges(k, 1, [&](std::size_t j0, std::size_t j1) {
            for (std::size_t j = j0; j != j1; ++j) {
                double nearest = kLargest;
                for (std::size_t h = 0; h < k; ++h) {
                    if (h == j) continue;
                    const double d =
                        std::sqrt(sq_distance(Cr.data() + j * m, Cr.data() + h * m, m));
                    if (tabulate) between[j * k + h] = d;
                    if (d < nearest) nearest = d;
                }
                separation[j] = 0.5 * nearest;
            }
        });

        parallel_ranges(n, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i != end; ++i)
                upper[i] += movement[static_cast<std::size_t>(labels[i])];
        });

        // Reassignment. A centroid j can be nearer than the current one only
        // if the current distance exceeds half the distance between the two
        // centres; the test uses the current label, which keeps it sound
        // after the label has changed within the pass.
        // Blocks in which many samples need distances get all of theirs from
        // the blocked kernel; sparse ones compute the few they need.
        const kmeans_ops::CentroidPanel panel(centres.data(), k, m);
        const bool changed =
            reassign_blocks(n, k, [&](std::size_t i0, std::size_t count, double* dist) {
                bool ch = false;
                std::size_t active = 0;
                for (std::size_t i = i0; i < i0 + count; ++i)
                    active += !(separation[static_cast<std::size_t>(labels[i])] >= upper[i]);
                if (active == 0) return false;
                const bool dense = active >= kDenseSamples;
                if (dense) kmeans_ops::block_sq_distances(X, n, panel, i0, count, dist);
                for (std::size_t b = 0; b < count; ++b) {
                    const std::size_t i = i0 + b;
                    const std::size_t a = static_cast<std::size_t>(labels[i]);
                    if (separation[a] >= upper[i]) continue;
                    const double* xi = Xr.data() + i * m;
                    auto distance = [&](std::size_t j) {
                        return std::sqrt(dense ? dist[b * k + j]
                                               : sq_distance(xi, Cr.data() + j * m, m));
                    };
                    double u = distance(a);
                    std::size_t current = a;
                    for (std::size_t j = 0; j < k; ++j) {
                        if (j == a || !(u > 0.5 * centroid_distance(current, j))) continue;
                        const double d = distance(j);
                        if (d < u) {
                            u = d;
                            current = j;
                            labels[i] = static_cast<int>(j);
                            ch = true;
                        }
                    }
                    upper[i] = u;
                }
                return ch;
            });
        if (!changed) break;
    }
    return iterations;
}

}  // namespace quorbin
