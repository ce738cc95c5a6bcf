// KMeans on sparse samples (CSR): the Lloyd phase, nearest centroids and
// distances, each pass one sparse-times-dense product per tile of samples.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "cluster/centroid_ops.hpp"
#include "cluster/kmeans.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "sparse/sparse_ops.hpp"

namespace quorbin {

using kmeans_ops::kLargest;
using kmeans_ops::raise_flag;

namespace {

// Samples per tile: the tile's products with the k centroids are formed
// together, then turned into squared distances.
constexpr std::size_t kTile = 128;

// Squared norms of the k feature-major centroids C, each summed over the
// features in order.
std::vector<double> centroid_norms(const double* C, std::size_t k, std::size_t m) {
    std::vector<double> cc(k, 0.0);
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t j = 0; j < k; ++j) cc[j] += C[f * k + j] * C[f * k + j];
    return cc;
}

// Runs body(i0, count, dist) in parallel over tiles of samples of the CSR X,
// dist holding the tile's squared distances to the k feature-major centroids
// C (dist[b*k + j] for sample i0+b and centroid j): |x|^2 - 2 x.c + |c|^2,
// clamped at 0. The feature-major centroids are the m x k operand of the
// product as they are.
template <class Body>
void for_each_sparse_tile(const CompressedView& X, const double* xx, const double* C, std::size_t k,
                          Body&& body) {
    const std::vector<double> cc = centroid_norms(C, k, X.m);
    const std::size_t tiles = (X.n + kTile - 1) / kTile;
    parallel_ranges(tiles, 1, [&](std::size_t t0, std::size_t t1) {
        std::vector<double> dist(kTile * k);
        for (std::size_t t = t0; t != t1; ++t) {
            const std::size_t i0 = t * kTile, count = std::min(kTile, X.n - i0);
            sparse::rows_times_dense(X, C, k, i0, count, dist.data());
            for (std::size_t b = 0; b < count; ++b) {
                double* d = dist.data() + b * k;
                const double x = xx[i0 + b];
                for (std::size_t j = 0; j < k; ++j) {
                    const double v = x - 2.0 * d[j] + cc[j];
                    d[j] = v < 0.0 ? 0.0 : v;  // NaN stays NaN
                }
            }
            body(i0, count, static_cast<const double*>(dist.data()));
        }
    });
}

// Nearest centroid of every sample (the first strictly smaller squared
// distance wins; -1 when none is below the largest double) into labels and
// best. Returns whether a label changed; sets missing when a sample has none.
bool nearest_rows(const CompressedView& X, const double* xx, const double* C, std::size_t k,
                  int* labels, double* best, bool& missing) {
    std::atomic<bool> changed{false}, none{false};
    for_each_sparse_tile(X, xx, C, k, [&](std::size_t i0, std::size_t count, const double* dist) {
        bool ch = false, miss = false;
        for (std::size_t b = 0; b < count; ++b) {
            const double* d = dist + b * k;
            double lowest = kLargest;
            int label = -1;
            for (std::size_t j = 0; j < k; ++j)
                if (d[j] < lowest) {
                    lowest = d[j];
                    label = static_cast<int>(j);
                }
            miss |= label < 0;
            ch |= labels[i0 + b] != label;
            labels[i0 + b] = label;
            if (best) best[i0 + b] = label < 0 ? kLargest : lowest;
        }
        raise_flag(changed, ch);
        raise_flag(none, miss);
    });
    missing = none.load();
    return changed.load();
}

}  // namespace

int KMeans::sparse_lloyd(const CompressedView& X, const std::vector<double>& xx,
                         std::vector<double>& C) const {
    if (max_iter < 1) return 0;
    const std::size_t n = X.n, m = X.m;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::vector<int> labels(n, -1);
    std::vector<double> best(n), sums(k * m), mass(k), movement(k);
    std::vector<int> counts(k);
    const double* w = fit_weights_;
    kmeans_ops::SampleSource samples;
    // A sample's distance to the centroid that labelled it is its best one.
    samples.distances = [&](double* out) { std::copy(best.begin(), best.end(), out); };
    samples.add = [&](std::size_t i, double scale, double* S, std::size_t j) {
        for (std::size_t p = X.begin(i), e = X.end(i); p != e; ++p)
            S[static_cast<std::size_t>(X.minor[p]) * k + j] += scale * X.values[p];
    };
    int iterations = 0;
    for (long long t = 0;; ++t) {
        poll_interrupt();
        iterations = static_cast<int>(t + 1);
        bool missing = false;
        const bool changed =
            nearest_rows(X, xx.data(), C.data(), k, labels.data(), best.data(), missing);
        if (missing) kmeans_ops::throw_no_label();
        if (fit_record_) {
            double inertia = 0.0;
            for (std::size_t i = 0; i < n; ++i) inertia += w ? w[i] * best[i] : best[i];
            fit_record_->inertia.push_back(inertia);
        }
        if (t >= 1 && !changed) {
            if (fit_record_) fit_record_->stop = IterationRecord::kStrict;
            break;
        }
        sparse::grouped_row_sums(X, labels.data(), w, k, sums.data());
        std::fill(counts.begin(), counts.end(), 0);
        std::fill(mass.begin(), mass.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const auto j = static_cast<std::size_t>(labels[i]);
            ++counts[j];
            if (w) mass[j] += w[i];
        }
        kmeans_ops::finish_cluster_means(sums.data(), counts.data(), w ? mass.data() : nullptr, k,
                                         m, n, labels.data(), w, samples);
        for (std::size_t j = 0; j < k; ++j) {
            double d = 0.0;
            for (std::size_t f = 0; f < m; ++f) {
                const double diff = C[f * k + j] - sums[f * k + j];
                d += diff * diff;
            }
            movement[j] = std::sqrt(d);
        }
        C.swap(sums);
        if (shift_converged(movement)) break;
        if (t + 1 >= max_iter) break;
    }
    return iterations;
}

void KMeans::fit_sparse_from(const CompressedView& X, const std::vector<double>& start,
                             const double* weights) {
    if (!X.by_rows) throw std::invalid_argument("fit: sparse X must be in the CSR layout");
    if (n_clusters < 1) throw std::invalid_argument("n_clusters must be >= 1");
    if (X.n == 0) throw std::invalid_argument("fit: X must contain at least one sample");
    constexpr unsigned long int_max = static_cast<unsigned long>(INT_MAX);
    if (X.n > int_max || X.m > int_max)
        throw std::invalid_argument("fit: X has too many samples or features");
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    check_allocation(checked_mul(k, X.m, "KMeans centroids"), 4 * sizeof(double),
                     "KMeans centroids");
    check_allocation(checked_mul(kTile, k, "KMeans distance tile"), sizeof(double),
                     "KMeans distance tile");
    sparse::check_finite(X);
    if (start.size() != k * X.m)
        throw std::invalid_argument("fit: the initial centroids must hold n_clusters * " +
                                    std::to_string(X.m) + " values, got " +
                                    std::to_string(start.size()));
    if (!all_finite(start.data(), start.size()))
        throw std::invalid_argument("fit: the initial centroids contain NaN or infinity");
    if (weights) {
        double total = 0.0;
        for (std::size_t i = 0; i < X.n; ++i) {
            if (!(weights[i] >= 0.0 && std::isfinite(weights[i])))
                throw std::invalid_argument("fit: sample weights must be finite and non-negative");
            total += weights[i];
        }
        if (!(total > 0.0) || !std::isfinite(total))
            throw std::invalid_argument("fit: the sample weights must have a finite positive sum");
    }
    struct Reset {
        const double*& weights;
        IterationRecord*& record;
        ~Reset() {
            weights = nullptr;
            record = nullptr;
        }
    } reset{fit_weights_, fit_record_};
    fit_weights_ = weights;
    IterationRecord record;
    fit_record_ = record_iterations_ ? &record : nullptr;
    std::vector<double> C = start;
    const std::vector<double> xx = sparse::row_norms_squared(X);
    const int iterations = sparse_lloyd(X, xx, C);
    if (!all_finite(C.data(), C.size()))
        throw std::invalid_argument(
            "fit: centroid coordinates overflowed (the coordinates are too large)");
    centroids.swap(C);
    n_features = X.m;
    n_iter_ = iterations;
    initialized = true;
    record_ = std::move(record);
}

std::vector<int> KMeans::nearest_sparse(const CompressedView& X,
                                        std::vector<double>* distances) const {
    check_fitted(initialized, "predict");
    check_feature_count(X.m, n_features);
    if (!X.by_rows) throw std::invalid_argument("predict: sparse X must be in the CSR layout");
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    check_allocation(checked_mul(kTile, k, "KMeans distance tile"), sizeof(double),
                     "KMeans distance tile");
    std::vector<int> labels(X.n, -1);
    if (distances) distances->assign(X.n, 0.0);
    if (X.n == 0) return labels;
    const std::vector<double> xx = sparse::row_norms_squared(X);
    bool missing = false;
    nearest_rows(X, xx.data(), centroids.data(), k, labels.data(),
                 distances ? distances->data() : nullptr, missing);
    return labels;
}

std::vector<double> KMeans::transform_sparse(const CompressedView& X) const {
    check_fitted(initialized, "transform");
    check_feature_count(X.m, n_features);
    if (!X.by_rows) throw std::invalid_argument("transform: sparse X must be in the CSR layout");
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    const std::size_t size = checked_mul(X.n, k, "KMeans.transform output");
    check_allocation(size, sizeof(double), "KMeans.transform output");
    std::vector<double> out(size, 0.0);
    if (X.n == 0) return out;
    const std::vector<double> xx = sparse::row_norms_squared(X);
    for_each_sparse_tile(X, xx.data(), centroids.data(), k,
                         [&](std::size_t i0, std::size_t count, const double* dist) {
                             for (std::size_t t = 0; t < count * k; ++t)
                                 out[i0 * k + t] = std::sqrt(dist[t]);
                         });
    return out;
}

}  // namespace quorbin
