// The bound-based iteration phases of KMeans. Both keep an upper bound on
// each sample's distance to its own centroid and skip the samples that the
// bounds prove to be settled; the Elkan phase also keeps a lower bound on the
// distance to every centroid. They work with Euclidean distances (roots).
//
// C. Elkan, "Using the triangle inequality to accelerate k-means", ICML 2003.
// G. Hamerly, "Making k-means even faster", SIAM International Conference on
// Data Mining (SDM) 2010.
//
// Both go through the samples in the blocks of the tiled distance kernel
// that the Lloyd phase uses: the bounds are tested for a whole block at once,
// and the distances the block still needs come from the kernel, tile by tile
// of centroids. A sample whose bounds do not settle it gets the nearest of
// the computed centroids, keeping its own on a tie; a centroid left out has
// no lower bound below the sample's upper bound, so it cannot be nearer.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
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
using kmeans_ops::sq_distance;
using kmeans_ops::throw_no_label;

namespace {

// Moves the new centroids (feature-major sums) into `centres`: movement[j]
// is how far centroid j moved.
void move_centres(std::vector<double>& centres, std::vector<double>& next, std::size_t k,
                  std::size_t m, std::vector<double>& movement) {
    for (std::size_t j = 0; j < k; ++j) {
        double d = 0.0;
        for (std::size_t f = 0; f < m; ++f) {
            const double diff = centres[f * k + j] - next[f * k + j];
            d += diff * diff;
        }
        movement[j] = std::sqrt(d);
    }
    centres.swap(next);
}

// Half the distance from each centroid to its nearest other one (half the
// largest double for a single centroid).
void separations(const std::vector<double>& centres, std::size_t k, std::size_t m,
                 std::vector<double>& separation) {
    const std::vector<double> rows = kmeans_ops::to_row_major(centres.data(), k, m);
    // Parallel only when the k*k table is worth it.
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 16) / (k * m + 1));
    parallel_ranges(k, grain, [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j != j1; ++j) {
            double nearest = kLargest;
            for (std::size_t h = 0; h < k; ++h) {
                if (h == j) continue;
                const double d =
                    std::sqrt(sq_distance(rows.data() + j * m, rows.data() + h * m, m));
                if (d < nearest) nearest = d;
            }
            separation[j] = 0.5 * nearest;
        }
    });
}

// One block's state at the start of a reassignment pass: the labels, the
// upper bounds moved with their centroids, and which samples the
// separation leaves undecided. Lanes past the block's end are settled.
struct BlockState {
    int own[kBlock];
    double upper[kBlock];
    unsigned char open[kBlock];
    bool any = false;

    BlockState(std::size_t i0, std::size_t count, const std::vector<int>& labels,
               const std::vector<double>& upper_bounds, const std::vector<double>& movement,
               const std::vector<double>& separation) {
        for (std::size_t b = 0; b < kBlock; ++b) {
            own[b] = -1;
            upper[b] = 0.0;
            open[b] = 0;
        }
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t a = static_cast<std::size_t>(labels[i0 + b]);
            own[b] = static_cast<int>(a);
            upper[b] = upper_bounds[i0 + b] + movement[a];
            open[b] = !(separation[a] >= upper[b]);
            any |= open[b] != 0;
        }
    }
};

// Writes a block's pass back: an open sample takes the nearest computed
// centroid and the root of best (its squared distance, or an upper bound on
// it) as upper bound, a settled one keeps its moved bound. Returns whether a
// label changed.
bool finish_block(std::size_t i0, std::size_t count, const BlockState& st, const int* nearest,
                  const double* best, std::vector<int>& labels, std::vector<double>& upper) {
    // The roots first, in a loop of their own that runs four or eight at a
    // time.
    double root[kBlock];
    for (std::size_t b = 0; b < kBlock; ++b) root[b] = std::sqrt(b < count ? best[b] : 0.0);
    bool changed = false;
    for (std::size_t b = 0; b < count; ++b) {
        if (!st.open[b]) {
            upper[i0 + b] = st.upper[b];
            continue;
        }
        upper[i0 + b] = root[b];
        if (nearest[b] != st.own[b]) {
            labels[i0 + b] = nearest[b];
            changed = true;
        }
    }
    return changed;
}

using Nearest = kmeans_ops::NearestBlock;

// Records a block's nearest centroids as its samples' labels and their
// distances as the samples' upper bounds; returns whether a sample found no
// centroid.
bool record_nearest(const Nearest& near, std::size_t i0, std::size_t count, int* labels,
                    double* upper) {
    bool miss = false;
    for (std::size_t b = 0; b < count; ++b) {
        labels[i0 + b] = near.label[b];
        upper[i0 + b] = std::sqrt(near.best[b]);
        miss |= near.label[b] < 0;
    }
    return miss;
}

struct ElkanScratch {
    ElkanScratch(std::size_t tiles, std::size_t k) : need(tiles), masks(k) {}
    Nearest near;
    std::vector<unsigned char> need;
    std::vector<std::uint16_t> masks;  // lanes whose bound for centroid j is below
};

}  // namespace

int KMeans::elkan(MatrixView Xv, std::vector<double>& centres) const {
    const std::size_t n = Xv.n, m = Xv.m;
    const double* X = Xv.data;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    const std::size_t padded = (k + kCentroidTile - 1) / kCentroidTile * kCentroidTile;
    const std::size_t tiles = padded / kCentroidTile;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<int> labels(n, -1);
    std::vector<double> upper(n, kLargest);
    // Lower bounds, per block of samples: centroid j, sample b of block blk
    // at (blk*padded + j)*kBlock + b. They are stored relative to the
    // centroids' total movement: the lower bound on d(i, j) is the stored
    // value minus drift[j]. That is the bound of subtracting every movement
    // from it, without rewriting all n*k bounds at every update.
    std::vector<float> lower(blocks * padded * kBlock, 0.0f);
    std::vector<double> drift(padded, 0.0);

    // Initial assignment: every distance is exact and is its own lower bound.
    // Every pass adds the samples to the sums of their new clusters.
    kmeans_ops::ClusterAccumulator accumulate(n, k, m, fit_weights_);
    std::vector<double> mass(fit_weights_ ? k : 0);
    std::atomic<bool> missing{false};
    {
        const kmeans_ops::CentroidPanel panel(centres.data(), k, m);
        accumulate.pass(
            X, labels.data(), [] { return Nearest(); },
            [&](std::size_t i0, std::size_t count, Nearest& near) {
                float* bounds = lower.data() + i0 / kBlock * padded * kBlock;
                kmeans_ops::block_nearest_tiles(X, n, panel, i0, count, nullptr, nullptr,
                                                near.label, near.best, bounds, drift.data());
                raise_flag(missing, record_nearest(near, i0, count, labels.data(), upper.data()));
            });
    }
    if (missing.load()) throw_no_label();
    if (fit_record_)
        fit_record_->inertia.push_back(assignment_inertia(Xv, centres.data(), labels.data()));
    if (max_iter < 1) return 0;

    std::vector<double> next(k * m);
    std::vector<int> counts(k);
    std::vector<double> separation(k), movement(k);

    int iterations = 0;
    for (long long t = 0; t < max_iter; ++t) {
        poll_interrupt();
        iterations = static_cast<int>(t + 1);
        accumulate.finish(next.data(), counts.data(), mass.data());
        kmeans_ops::finish_cluster_means(
            next.data(), counts.data(), fit_weights_ ? mass.data() : nullptr, k, m, n,
            labels.data(), fit_weights_,
            kmeans_ops::dense_samples(X, n, m, centres.data(), k, labels.data()), repair_);
        move_centres(centres, next, k, m, movement);
        if (shift_converged(movement)) break;
        for (std::size_t j = 0; j < k; ++j) drift[j] += movement[j];
        separations(centres, k, m, separation);

        // A sample not settled by the separation of its centroid still needs
        // the centroids whose lower bound lies below its upper bound; one
        // with no such centroid is settled too.
        const kmeans_ops::CentroidPanel panel(centres.data(), k, m);
        std::atomic<bool> changed{false};
        accumulate.pass(
            X, labels.data(), [&] { return ElkanScratch(tiles, k); },
            [&](std::size_t i0, std::size_t count, ElkanScratch& scratch) {
                BlockState st(i0, count, labels, upper, movement, separation);
                if (st.any) {
                    float* bounds = lower.data() + i0 / kBlock * padded * kBlock;
                    unsigned char* need = scratch.need.data();
                    const bool any =
                        kmeans_ops::tiles_below(bounds, drift.data(), k, st.upper, st.own, st.open,
                                                need, scratch.masks.data());
                    if (any) {
                        // The centroids the open lanes need, for the whole block:
                        // one at a time by sums of squares (4m + 20 operations per
                        // centroid), or by the inner-product kernel in the tiles of
                        // 8 that hold them (2m + 24 per centroid, the unneeded ones
                        // of a tile included), whichever costs less.
                        std::size_t columns = 1, tiled = 0;  // the own centroid first
                        for (std::size_t j = 0; j < k; ++j) columns += scratch.masks[j] != 0;
                        for (std::size_t b = 0; b < count; ++b)
                            if (st.open[b])
                                need[static_cast<std::size_t>(st.own[b]) / kCentroidTile] = 1;
                        for (std::size_t tile = 0; tile < tiles; tile += 2)
                            tiled += need[tile] || (tile + 1 < tiles && need[tile + 1]) ? 8 : 0;
                        Nearest& near = scratch.near;
                        if (columns * (4 * m + 20) < tiled * (2 * m + 24)) {
                            kmeans_ops::block_nearest_columns(
                                X, n, panel, i0, count, scratch.masks.data(), st.own, st.open,
                                near.label, near.best, bounds, drift.data());
                        } else {
                            kmeans_ops::block_nearest_tiles(X, n, panel, i0, count, need, st.own,
                                                            near.label, near.best, bounds,
                                                            drift.data());
                        }
                        raise_flag(changed, finish_block(i0, count, st, near.label, near.best,
                                                         labels, upper));
                        return;
                    }
                }
                for (std::size_t b = 0; b < count; ++b) upper[i0 + b] = st.upper[b];
            });
        if (fit_record_)
            fit_record_->inertia.push_back(assignment_inertia(Xv, centres.data(), labels.data()));
        if (!changed.load()) {
            // The pass that changed nothing counts as an iteration, as the
            // Lloyd phase counts its last assignment.
            iterations = static_cast<int>(std::min<long long>(t + 2, max_iter));
            if (fit_record_) fit_record_->stop = IterationRecord::kStrict;
            break;
        }
    }
    return iterations;
}

int KMeans::hamerly(MatrixView Xv, std::vector<double>& centres) const {
    const std::size_t n = Xv.n, m = Xv.m;
    const double* X = Xv.data;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::vector<int> labels(n, -1);
    std::vector<double> upper(n, kLargest);

    kmeans_ops::ClusterAccumulator accumulate(n, k, m, fit_weights_);
    std::vector<double> mass(fit_weights_ ? k : 0);
    std::atomic<bool> missing{false};
    {
        const kmeans_ops::CentroidPanel panel(centres.data(), k, m);
        accumulate.pass(
            X, labels.data(), [] { return Nearest(); },
            [&](std::size_t i0, std::size_t count, Nearest& near) {
                kmeans_ops::block_nearest(X, n, panel, i0, count, near.label, near.best);
                raise_flag(missing, record_nearest(near, i0, count, labels.data(), upper.data()));
            });
    }
    if (missing.load()) throw_no_label();
    if (fit_record_)
        fit_record_->inertia.push_back(assignment_inertia(Xv, centres.data(), labels.data()));
    if (max_iter < 1) return 0;

    std::vector<double> next(k * m);
    std::vector<int> counts(k);
    std::vector<double> separation(k), movement(k);

    int iterations = 0;
    for (long long t = 0; t < max_iter; ++t) {
        poll_interrupt();
        iterations = static_cast<int>(t + 1);
        accumulate.finish(next.data(), counts.data(), mass.data());
        kmeans_ops::finish_cluster_means(
            next.data(), counts.data(), fit_weights_ ? mass.data() : nullptr, k, m, n,
            labels.data(), fit_weights_,
            kmeans_ops::dense_samples(X, n, m, centres.data(), k, labels.data()), repair_);
        move_centres(centres, next, k, m, movement);
        if (shift_converged(movement)) break;
        separations(centres, k, m, separation);

        // A block whose samples the separation settles is skipped; any other
        // gets its distances to every centroid.
        const kmeans_ops::CentroidPanel panel(centres.data(), k, m);
        std::atomic<bool> changed{false};
        accumulate.pass(
            X, labels.data(), [] { return Nearest(); },
            [&](std::size_t i0, std::size_t count, Nearest& near) {
                const BlockState st(i0, count, labels, upper, movement, separation);
                if (!st.any) {
                    for (std::size_t b = 0; b < count; ++b) upper[i0 + b] = st.upper[b];
                    return;
                }
                kmeans_ops::block_nearest_tiles(X, n, panel, i0, count, nullptr, st.own, near.label,
                                                near.best, nullptr, nullptr);
                raise_flag(changed,
                           finish_block(i0, count, st, near.label, near.best, labels, upper));
            });
        if (fit_record_)
            fit_record_->inertia.push_back(assignment_inertia(Xv, centres.data(), labels.data()));
        if (!changed.load()) {
            // The pass that changed nothing counts as an iteration, as the
            // Lloyd phase counts its last assignment.
            iterations = static_cast<int>(std::min<long long>(t + 2, max_iter));
            if (fit_record_) fit_record_->stop = IterationRecord::kStrict;
            break;
        }
    }
    return iterations;
}

}  // namespace quorbin
