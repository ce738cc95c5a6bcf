// KMeans on sparse samples (CSR): the Lloyd phase (each pass one
// sparse-times-dense product per tile of samples), the Elkan phase (bounds
// per sample and centroid, each distance it still needs from the sample's
// stored entries), nearest centroids and distances.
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
    // C stores all k values of one feature together, so taking the features in the outer loop
    // walks memory in order and fills the k sums in a single pass.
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
    // The norms are computed once, before the parallel part, and then only read by the workers.
    const std::vector<double> cc = centroid_norms(C, k, X.m);
    // Rounds up so that a partial last tile is kept: 300 samples give (300 + 127) / 128 = 3 tiles,
    // of 128, 128 and 44 samples.
    const std::size_t tiles = (X.n + kTile - 1) / kTile;
    parallel_ranges(tiles, 1, [&](std::size_t t0, std::size_t t1) {
        // One buffer per range of tiles, reused from tile to tile, so body must finish with dist
        // before it returns.
        std::vector<double> dist(kTile * k);
        for (std::size_t t = t0; t != t1; ++t) {
            const std::size_t i0 = t * kTile, count = std::min(kTile, X.n - i0);
            // dist first receives the inner products x.c; the loop below replaces each one in
            // place by its squared distance.
            sparse::row_tile_times_dense(X, C, k, i0, count, dist.data());
            for (std::size_t b = 0; b < count; ++b) {
                double* d = dist.data() + b * k;
                const double x = xx[i0 + b];
                for (std::size_t j = 0; j < k; ++j) {
                    // With x = (1, 2) and c = (1, 0) this is 5 - 2 + 1 = 4, the same as 0 + 4 from
                    // the differences. When x and c nearly coincide, rounding can leave a tiny
                    // negative value, which would break the square roots taken later.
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
    // Workers on different tiles report through these two flags, hence the atomics; each tile
    // gathers its own result in plain bools and raises a flag once at its end.
    std::atomic<bool> changed{false}, none{false};
    for_each_sparse_tile(X, xx, C, k, [&](std::size_t i0, std::size_t count, const double* dist) {
        bool ch = false, miss = false;
        for (std::size_t b = 0; b < count; ++b) {
            const double* d = dist + b * k;
            // NaN and infinity both fail the strict comparison with this start value, so a sample
            // whose distances are all of that kind keeps label -1.
            double lowest = kLargest;
            int label = -1;
            for (std::size_t j = 0; j < k; ++j)
                if (d[j] < lowest) {
                    lowest = d[j];
                    label = static_cast<int>(j);
                }
            miss |= label < 0;
            // Compared with what the caller left in labels. The fits start them at -1, so their
            // first pass reports a change for each sample that finds a centroid.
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

// Squared distance of sample i of the CSR X (squared norm xx) to centroid j
// of the k feature-major centroids C (squared norm cc), in the form of the
// tiles.
double sparse_sq_distance(const CompressedView& X, std::size_t i, double xx, const double* C,
                          std::size_t k, std::size_t j, double cc) {
    // Only stored entries are visited, since an absent feature adds nothing to x.c; what the
    // centroid holds there still counts through cc.
    double dot = 0.0;
    for (std::size_t p = X.begin(i), e = X.end(i); p != e; ++p)
        dot += X.values[p] * C[static_cast<std::size_t>(X.minor[p]) * k + j];
    const double v = xx - 2.0 * dot + cc;
    return v < 0.0 ? 0.0 : v;
}

// The SampleSource of a CSR X whose samples are labelled with the k
// feature-major centroids C.
kmeans_ops::SampleSource sparse_samples(const CompressedView& X, const double* xx, const double* C,
                                        std::size_t k, const int* labels) {
    // Both callbacks refer to X, and distances also keeps the raw pointers xx, C and labels, so
    // the result must not outlive them. The contents of C and labels are read when distances is
    // called, not here.
    kmeans_ops::SampleSource s;
    s.distances = [&X, xx, C, k, labels](double* out) {
        const std::vector<double> cc = centroid_norms(C, k, X.m);
        parallel_ranges(X.n, 1024, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i != last; ++i) {
                const auto j = static_cast<std::size_t>(labels[i]);
                // A label of -1 becomes a huge unsigned value, fails j < k and gives distance 0
                // instead of indexing outside C.
                out[i] = j < k ? sparse_sq_distance(X, i, xx[i], C, k, j, cc[j]) : 0.0;
            }
        });
    };
    // Adds scale times sample i to column j of the feature-major sums S. It depends on X and k but
    // not on C, so it stays usable after the centroid buffers are swapped.
    s.add = [&X, k](std::size_t i, double scale, double* S, std::size_t j) {
        for (std::size_t p = X.begin(i), e = X.end(i); p != e; ++p)
            S[static_cast<std::size_t>(X.minor[p]) * k + j] += scale * X.values[p];
    };
    return s;
}

// The new centroids from the labels (every label in [0, k)): sums,
// counts and weights, then finish_cluster_means with `samples`.
void update_centroids(const CompressedView& X, const int* labels, const double* w, std::size_t k,
                      std::vector<double>& sums, std::vector<int>& counts,
                      std::vector<double>& mass, const kmeans_ops::SampleSource& samples) {
    sparse::grouped_row_sums(X, labels, w, k, sums.data());
    // The caller reuses these vectors from one iteration to the next, so the old totals must be
    // cleared first.
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(mass.begin(), mass.end(), 0.0);
    for (std::size_t i = 0; i < X.n; ++i) {
        // The label is used as an index without a check, which is why both phases throw on a
        // sample without a centroid before they get here.
        const auto j = static_cast<std::size_t>(labels[i]);
        ++counts[j];
        if (w) mass[j] += w[i];
    }
    // On return sums holds the new centroids themselves, which the callers swap into C. Without
    // weights mass stays zero and a null pointer is passed in its place.
    kmeans_ops::finish_cluster_means(sums.data(), counts.data(), w ? mass.data() : nullptr, k, X.m,
                                     X.n, labels, w, samples);
}

// How far each centroid moved from C to next (both feature-major).
void centroid_movement(const std::vector<double>& C, const std::vector<double>& next, std::size_t k,
                       std::size_t m, std::vector<double>& movement) {
    for (std::size_t j = 0; j < k; ++j) {
        double d = 0.0;
        for (std::size_t f = 0; f < m; ++f) {
            const double diff = C[f * k + j] - next[f * k + j];
            d += diff * diff;
        }
        // A plain distance, not a squared one: the Elkan bounds rest on the triangle inequality,
        // which squared distances do not obey.
        movement[j] = std::sqrt(d);
    }
}

}  // namespace

// Keeps for each sample an upper bound on the distance to its own centroid and k lower bounds on
// the distances to all centroids. After every update the bounds are shifted by how far the
// centroids moved, and a distance is recomputed only where the bounds cannot rule a centroid out.
// C enters as the start and leaves as the final centroids; the return value is the iteration
// count.
int KMeans::sparse_elkan(const CompressedView& X, const std::vector<double>& xx,
                         std::vector<double>& C) const {
    const std::size_t n = X.n, m = X.m;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    const double* w = fit_weights_;
    std::vector<int> labels(n, -1);
    std::vector<double> upper(n);
    // lower[i*k + j]: a lower bound on the distance of sample i to centroid j.
    std::vector<double> lower(n * k);
    // The first assignment computes every distance, each its own bound.
    {
        std::atomic<bool> none{false};
        for_each_sparse_tile(X, xx.data(), C.data(), k,
                             [&](std::size_t i0, std::size_t count, const double* dist) {
                                 bool miss = false;
                                 for (std::size_t b = 0; b < count; ++b) {
                                     const double* d = dist + b * k;
                                     double* low = lower.data() + (i0 + b) * k;
                                     double lowest = kLargest;
                                     int label = -1;
                                     for (std::size_t j = 0; j < k; ++j) {
                                         // Bounds are kept as true distances, while the search for
                                         // the nearest centroid can compare the squares.
                                         low[j] = std::sqrt(d[j]);
                                         if (d[j] < lowest) {
                                             lowest = d[j];
                                             label = static_cast<int>(j);
                                         }
                                     }
                                     miss |= label < 0;
                                     labels[i0 + b] = label;
                                     upper[i0 + b] = std::sqrt(lowest);
                                 }
                                 raise_flag(none, miss);
                             });
        // Checked once the parallel pass is over and before any label is used as an index.
        if (none.load()) kmeans_ops::throw_no_label();
    }
    // The bounds are not exact distances, so the inertia needs a pass of its own over the samples,
    // made only when a record is wanted. The sum is taken serially in sample order.
    const auto record_inertia = [&] {
        if (!fit_record_) return;
        std::vector<double> d(n);
        sparse_samples(X, xx.data(), C.data(), k, labels.data()).distances(d.data());
        double inertia = 0.0;
        for (std::size_t i = 0; i < n; ++i) inertia += w ? w[i] * d[i] : d[i];
        fit_record_->inertia.push_back(inertia);
    };
    record_inertia();
    // The centroids stay at their starting values in this case.
    if (max_iter < 1) return 0;

    std::vector<double> next(k * m), mass(k), movement(k), half(k * k), separation(k);
    std::vector<int> counts(k);
    int iterations = 0;
    // The wide counter keeps t + 1 and t + 2 from overflowing when max_iter is near the largest
    // int.
    for (long long t = 0; t < max_iter; ++t) {
        poll_interrupt();
        iterations = static_cast<int>(t + 1);
        // C must still hold the centroids that produced the labels, because the sample source
        // measures against them. The source is rebuilt in each iteration since the swap below
        // changes what C.data() points to.
        update_centroids(X, labels.data(), w, k, next, counts, mass,
                         sparse_samples(X, xx.data(), C.data(), k, labels.data()));
        centroid_movement(C, next, k, m, movement);
        C.swap(next);
        // Labels and bounds are now behind the centroids, which does no harm as they are local and
        // only C and the count leave this method.
        if (shift_converged(movement)) break;

        // Half the distance between every two centroids, and from each to
        // its nearest other one.
        const std::vector<double> rows = kmeans_ops::to_row_major(C.data(), k, m);
        for (std::size_t j = 0; j < k; ++j) {
            half[j * k + j] = 0.0;
            separation[j] = kLargest;
            for (std::size_t h = 0; h < j; ++h) {
                // If two centroids are 10 apart, half is 5: a sample at most 4 from the first is
                // at least 6 from the second, so the second needs no distance.
                const double d = 0.5 * std::sqrt(kmeans_ops::sq_distance(rows.data() + j * m,
                                                                         rows.data() + h * m, m));
                half[j * k + h] = half[h * k + j] = d;
            }
        }
        // The zero diagonal is left out, otherwise every separation would be 0. With a single
        // centroid the separation stays at kLargest.
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t h = 0; h < k; ++h)
                if (h != j && half[j * k + h] < separation[j]) separation[j] = half[j * k + h];
        const std::vector<double> cc = centroid_norms(C.data(), k, m);

        std::atomic<bool> changed{false};
        parallel_ranges(n, 256, [&](std::size_t first, std::size_t last) {
            bool ch = false;
            for (std::size_t i = first; i != last; ++i) {
                auto own = static_cast<std::size_t>(labels[i]);
                // The own centroid may have moved straight away from the sample, so the bound
                // grows by the whole movement: 3 with a movement of 0.5 becomes 3.5.
                double up = upper[i] + movement[own];
                double* low = lower.data() + i * k;
                for (std::size_t j = 0; j < k; ++j) {
                    // Any centroid may have come closer by its full movement, so 7 with a movement
                    // of 1 becomes 6. This must run before the early exit below, or the skipped
                    // samples would carry stale bounds into the next iteration.
                    const double l = low[j] - movement[j];
                    low[j] = l > 0.0 ? l : 0.0;
                }
                // No other centroid can be closer than the own one when the upper bound is within
                // half the distance to the nearest other centroid.
                if (!(up > separation[own])) {
                    upper[i] = up;
                    continue;
                }
                bool tight = false;
                for (std::size_t j = 0; j < k; ++j) {
                    // Centroid j is passed over if its lower bound, or half its distance from the
                    // current own centroid, already reaches the upper bound. own can change during
                    // this loop, so the row of half in use follows it.
                    if (j == own || !(up > low[j]) || !(up > half[own * k + j])) continue;
                    if (!tight) {
                        // The exact distance to the own centroid first: it may
                        // settle the rest.
                        up = std::sqrt(sparse_sq_distance(X, i, xx[i], C.data(), k, own, cc[own]));
                        low[own] = up;
                        tight = true;
                        // The exact distance is often smaller than the shifted bound, so both
                        // tests are repeated before paying for the distance to j.
                        if (!(up > low[j]) || !(up > half[own * k + j])) continue;
                    }
                    const double d =
                        std::sqrt(sparse_sq_distance(X, i, xx[i], C.data(), k, j, cc[j]));
                    low[j] = d;
                    // On a tie the sample stays with its current centroid. After a switch up is
                    // the exact distance to the new one, so tight remains true.
                    if (d < up) {
                        up = d;
                        own = j;
                    }
                }
                upper[i] = up;
                if (static_cast<int>(own) != labels[i]) {
                    labels[i] = static_cast<int>(own);
                    ch = true;
                }
            }
            raise_flag(changed, ch);
        });
        record_inertia();
        if (!changed.load()) {
            // The pass that changed nothing counts as an iteration, as in the
            // dense phases.
            iterations = static_cast<int>(std::min<long long>(t + 2, max_iter));
            if (fit_record_) fit_record_->stop = IterationRecord::kStrict;
            break;
        }
    }
    return iterations;
}

// Alternates a full assignment with an update of the centroids until the labels repeat, the
// movement counts as converged or max_iter is reached. The vectors C and sums trade places in each
// round, so no centroids are copied.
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
    // Only add is taken from this source; its distances callback would hold a pointer to C that
    // the swap makes out of date.
    samples.add = sparse_samples(X, xx.data(), C.data(), k, labels.data()).add;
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
        // Unchanged labels mean that C was already computed from this same assignment, so another
        // update is not needed.
        if (t >= 1 && !changed) {
            if (fit_record_) fit_record_->stop = IterationRecord::kStrict;
            break;
        }
        update_centroids(X, labels.data(), w, k, sums, counts, mass, samples);
        centroid_movement(C, sums, k, m, movement);
        C.swap(sums);
        if (shift_converged(movement)) break;
        // Tested after the update, so max_iter = 1 still performs one assignment and one update.
        if (t + 1 >= max_iter) break;
    }
    return iterations;
}

// Validates everything, runs the chosen phase on local copies and stores the result last. An
// exception from the checks or the iteration therefore leaves the earlier centroids and iteration
// count as they were.
void KMeans::fit_sparse_from(const CompressedView& X, const std::vector<double>& start,
                             const double* weights) {
    if (!X.by_rows) throw std::invalid_argument("fit: sparse X must be in the CSR layout");
    if (n_clusters < 1) throw std::invalid_argument("n_clusters must be >= 1");
    if (X.n == 0) throw std::invalid_argument("fit: X must contain at least one sample");
    // Labels and cluster sizes are held as int, and one cluster may contain all the samples.
    constexpr unsigned long int_max = static_cast<unsigned long>(INT_MAX);
    if (X.n > int_max || X.m > int_max)
        throw std::invalid_argument("fit: X has too many samples or features");
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    check_allocation(checked_mul(k, X.m, "KMeans centroids"), 4 * sizeof(double),
                     "KMeans centroids");
    check_allocation(checked_mul(kTile, k, "KMeans distance tile"), sizeof(double),
                     "KMeans distance tile");
    // Only the Elkan phase stores a value per sample and centroid: a million samples and 100
    // centroids take 800 MB.
    if (algorithm == KMeansAlgorithm::ELKAN)
        check_allocation(checked_mul(X.n, k, "KMeans bounds"), sizeof(double), "KMeans bounds");
    sparse::check_finite(X);
    if (start.size() != k * X.m)
        throw std::invalid_argument("fit: the initial centroids must hold n_clusters * " +
                                    std::to_string(X.m) + " values, got " +
                                    std::to_string(start.size()));
    if (!all_finite(start.data(), start.size()))
        throw std::invalid_argument("fit: the initial centroids contain NaN or infinity");
    if (weights) check_fit_weights(weights, X.n);
    // Clears both members on every way out, exceptions included. They point to the caller's
    // weights and to a local record, and would dangle after the return.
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
    const int iterations =
        algorithm == KMeansAlgorithm::ELKAN ? sparse_elkan(X, xx, C) : sparse_lloyd(X, xx, C);
    // Finite input can still overflow while being summed or squared, so the outcome is tested
    // before it replaces the stored centroids.
    if (!all_finite(C.data(), C.size()))
        throw std::invalid_argument(
            "fit: centroid coordinates overflowed (the coordinates are too large)");
    centroids.swap(C);
    n_features = X.m;
    n_iter_ = iterations;
    initialized = true;
    record_ = std::move(record);
}

// Returns one label per sample and, if distances is given, fills it with squared distances, not
// their roots. A sample with no centroid below the largest double gets label -1 and distance
// kLargest; unlike in the fit, this does not throw.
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

// Returns n * k distances, the k values of sample 0 first, then those of sample 1, and so on.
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
                             // The tile's distances already have the layout of the output, so one
                             // flat loop copies them. With k = 3 the second tile starts at 128 * 3
                             // = 384, and since tiles cover separate ranges the workers need no
                             // locking.
                             for (std::size_t t = 0; t < count * k; ++t)
                                 out[i0 * k + t] = std::sqrt(dist[t]);
                         });
    return out;
}

}  // namespace quorbin
