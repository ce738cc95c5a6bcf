#include "cluster/kmeans.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "cluster/centroid_ops.hpp"
#include "cluster/kd_tree.hpp"
#include "core/matrix_utils.hpp"

namespace quorbin {

using kmeans_ops::kLargest;

namespace {

// Sets a shared flag once per task rather than once per sample.
inline void raise_flag(std::atomic<bool>& flag, bool local) {
    if (local && !flag.load(std::memory_order_relaxed))
        flag.store(true, std::memory_order_relaxed);
}

// Samples gathered per block before their k-d tree queries.
constexpr std::size_t kQueryBlock = 64;

// Squared distances of every sample to sample s, written to D (first pass)
// or lowering D where the new distance is smaller. Blocks of samples run in
// parallel; within a block the features run in order so that the inner loop
// reads contiguous values.
void distances_to_sample(const std::vector<double>& X, std::size_t n, std::size_t m,
                         std::size_t s, bool first, std::vector<double>& D) {
    constexpr std::size_t kRows = 256;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          double d[kRows];
                          for (std::size_t blk = r.begin(); blk != r.end(); ++blk) {
                              const std::size_t i0 = blk * kRows;
                              const std::size_t count = std::min(kRows, n - i0);
                              std::fill(d, d + count, 0.0);
                              for (std::size_t f = 0; f < m; ++f) {
                                  const double* x = X.data() + f * n + i0;
                                  const double xs = X[f * n + s];
                                  for (std::size_t b = 0; b < count; ++b) {
                                      const double diff = x[b] - xs;
                                      d[b] += diff * diff;
                                  }
                              }
                              double* out = D.data() + i0;
                              if (first) {
                                  std::copy(d, d + count, out);
                              } else {
                                  for (std::size_t b = 0; b < count; ++b)
                                      if (!(d[b] >= out[b])) out[b] = d[b];
                              }
                          }
                      });
}

}  // namespace

KMeans::KMeans(int n_clusters, int max_iter, double tol, KMeansAlgorithm algorithm,
               bool use_kdtree)
    : n_clusters(n_clusters),
      max_iter(max_iter),
      tol(tol),
      algorithm(algorithm),
      use_kdtree(use_kdtree) {}

KMeans::~KMeans() {}

void KMeans::initialize_centroids(const std::vector<double>& X, unsigned long n,
                                  unsigned long m) {
    if (n_clusters < 1) throw std::invalid_argument("n_clusters must be >= 1");
    if (n == 0) throw std::invalid_argument("fit: X must contain at least one sample");
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    centroids.assign(k * m, 0.0);

    Engine generator = make_engine(Seed(fit_base_), 0);
    std::uniform_int_distribution<unsigned long> pick(0, n - 1);
    auto take = [&](std::size_t c, std::size_t index) {
        for (std::size_t f = 0; f < m; ++f) centroids[f * k + c] = X[f * n + index];
    };
    std::size_t chosen = pick(generator);
    take(0, chosen);
    if (k == 1) return;

    // D[i]: squared distance of sample i to its nearest chosen centroid.
    std::vector<double> D(n);
    distances_to_sample(X, n, m, chosen, true, D);
    for (std::size_t c = 1; c < k; ++c) {
        const double total = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, n, 1), 0.0,
            [&](const tbb::blocked_range<std::size_t>& r, double s) {
                for (std::size_t i = r.begin(); i != r.end(); ++i) s += D[i];
                return s;
            },
            std::plus<double>());
        double u = std::generate_canonical<double, std::numeric_limits<double>::digits>(
            generator);
        if (u >= 1.0) u = std::nextafter(1.0, 0.0);
        const double target = total * u;
        // The first sample at which the running sum reaches the target; 0 when
        // none does (for example a NaN target).
        chosen = 0;
        double running = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            running += D[i];
            if (target <= running) {
                chosen = i;
                break;
            }
        }
        take(c, chosen);
        distances_to_sample(X, n, m, chosen, false, D);
    }
}

bool KMeans::assign(const std::vector<double>& X, unsigned long n, unsigned long m,
                    std::vector<int>& labels, bool& no_label) const {
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::atomic<bool> changed{false};
    std::atomic<bool> missing{false};
    if (use_kdtree) {
        const std::vector<double> rows = kmeans_ops::to_row_major(centroids.data(), k, m);
        const KdTree tree(rows, k, m);
        const std::size_t blocks = (n + kQueryBlock - 1) / kQueryBlock;
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, blocks, 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                std::vector<double> queries(kQueryBlock * m);
                bool ch = false, miss = false;
                for (std::size_t blk = r.begin(); blk != r.end(); ++blk) {
                    const std::size_t i0 = blk * kQueryBlock;
                    const std::size_t count = std::min(kQueryBlock, n - i0);
                    // Gather the block's samples into contiguous rows.
                    for (std::size_t f = 0; f < m; ++f)
                        for (std::size_t b = 0; b < count; ++b)
                            queries[b * m + f] = X[f * n + i0 + b];
                    for (std::size_t b = 0; b < count; ++b) {
                        double best;
                        const int label = tree.nearest(queries.data() + b * m, best);
                        miss |= label < 0;
                        if (label != labels[i0 + b]) {
                            labels[i0 + b] = label;
                            ch = true;
                        }
                    }
                }
                raise_flag(changed, ch);
                raise_flag(missing, miss);
            });
    } else {
        kmeans_ops::for_each_nearest_block(
            X.data(), n, m, centroids.data(), k,
            [&](std::size_t i0, std::size_t count, const int* nearest, const double*) {
                bool ch = false, miss = false;
                for (std::size_t b = 0; b < count; ++b) {
                    miss |= nearest[b] < 0;
                    if (nearest[b] != labels[i0 + b]) {
                        labels[i0 + b] = nearest[b];
                        ch = true;
                    }
                }
                raise_flag(changed, ch);
                raise_flag(missing, miss);
            });
    }
    no_label = missing.load();
    return changed.load();
}

void KMeans::run_lloyd(const std::vector<double>& X, unsigned long n, unsigned long m) {
    if (max_iter < 1) return;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    // One label vector serves as both the previous and the new assignment:
    // the assignment pass compares each new label with the one it replaces.
    std::vector<int> labels(n, -1);
    std::vector<double> sums(k * m);
    std::vector<int> counts(k);
    kmeans_ops::RepairDraw repair(fit_base_);
    for (long long t = 0;; ++t) {
        n_iter_ = static_cast<int>(t + 1);
        bool no_label = false;
        const bool changed = assign(X, n, m, labels, no_label);
        if (no_label)
            throw std::invalid_argument(
                "fit: a sample has no centroid at a finite squared distance (the "
                "coordinates are too large)");
        if (t >= 1 && !changed) break;

        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(labels[i])];
        // Each feature sums its samples in order, so the result does not
        // depend on how the features are spread over threads.
        std::fill(sums.begin(), sums.end(), 0.0);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t f = r.begin(); f != r.end(); ++f) {
                                  const double* x = X.data() + f * n;
                                  double* s = sums.data() + f * k;
                                  for (std::size_t i = 0; i < n; ++i) s[labels[i]] += x[i];
                              }
                          });
        kmeans_ops::finish_cluster_means(sums.data(), counts.data(), k, m,
                                         kmeans_ops::SumsLayout::FeatureMajor, X.data(), n,
                                         repair);

        double shift = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            double d = 0.0;
            for (std::size_t f = 0; f < m; ++f) {
                const double diff = centroids[f * k + j] - sums[f * k + j];
                d += diff * diff;
            }
            shift += std::sqrt(d);
        }
        centroids.swap(sums);
        // Written so that a NaN shift (or tolerance) also stops.
        if (!(shift >= tol)) break;
        if (t + 1 >= max_iter) break;
    }
}

void KMeans::fit(const std::vector<double>& X, unsigned long n, unsigned long m) {
    if (n_clusters < 1) throw std::invalid_argument("n_clusters must be >= 1");
    if (algorithm != KMeansAlgorithm::STANDARD && algorithm != KMeansAlgorithm::ELKAN &&
        algorithm != KMeansAlgorithm::HAMERLY)
        throw std::runtime_error("Unsupported k-means algorithm");
    if (n == 0) throw std::invalid_argument("fit: X must contain at least one sample");
    constexpr unsigned long int_max = static_cast<unsigned long>(INT_MAX);
    if (n > int_max || m > int_max)
        throw std::invalid_argument("fit: X has too many samples or features");
    if (X.size() != n * m) throw std::invalid_argument("Input size does not match dimensions");
    if (m == 0 && use_kdtree)
        throw std::invalid_argument("fit: the k-d tree needs at least one feature");
    if (!all_finite(X.data(), X.size()))
        throw std::invalid_argument("fit: X contains NaN or infinite values");

    fit_base_ = seed_ ? *seed_ : random_device_seed();
    n_iter_ = 0;
    initialize_centroids(X, n, m);
    initialized = true;
    n_features = m;
    switch (algorithm) {
        case KMeansAlgorithm::ELKAN: run_elkan(X, n, m); break;
        case KMeansAlgorithm::HAMERLY: run_hamerly(X, n, m); break;
        default: run_lloyd(X, n, m); break;
    }
    if (!all_finite(centroids.data(), centroids.size()))
        throw std::invalid_argument(
            "fit: centroid coordinates overflowed (the coordinates are too large)");
}

void KMeans::check_fitted(unsigned long m, const char* operation) const {
    if (!initialized)
        throw std::invalid_argument(std::string(operation) +
                                    ": the model has not been fitted yet");
    if (m != n_features)
        throw std::invalid_argument(std::string(operation) + ": X has " + std::to_string(m) +
                                    " features, but the model was fitted with " +
                                    std::to_string(n_features));
}

std::vector<double> KMeans::predict(const std::vector<double>& X, unsigned long n,
                                    unsigned long m) {
    check_fitted(m, "predict");
    if (X.size() != n * m) throw std::invalid_argument("Input size does not match dimensions");
    std::vector<double> out(n, 0.0);
    if (n == 0) return out;
    std::vector<int> labels(n, -1);
    bool no_label = false;
    assign(X, n, m, labels, no_label);
    // A sample without a nearest centroid (NaN coordinates) is labelled -1.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(labels[i]);
    return out;
}

std::vector<double> KMeans::transform(const std::vector<double>& X, unsigned long n,
                                      unsigned long m) {
    check_fitted(m, "transform");
    if (X.size() != n * m) throw std::invalid_argument("Input size does not match dimensions");
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::vector<double> out(n * k, 0.0);
    kmeans_ops::for_each_distance_block(
        X.data(), n, m, centroids.data(), k,
        [&](std::size_t i0, std::size_t count, const double* dist) {
            for (std::size_t b = 0; b < count; ++b)
                for (std::size_t j = 0; j < k; ++j)
                    out[(i0 + b) * k + j] = std::sqrt(dist[b * k + j]);
        });
    return out;
}

std::vector<double> KMeans::fit_transform(const std::vector<double>& X, unsigned long n,
                                          unsigned long m) {
    fit(X, n, m);
    return transform(X, n, m);
}

}  // namespace quorbin
