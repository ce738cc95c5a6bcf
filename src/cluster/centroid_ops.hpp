#pragma once
// Steps shared by the k-means phases: squared distances between feature-major
// samples and centroids, the nearest-centroid scan, layout conversions, and
// the finishing step of every centroid update (reciprocal scaling of the
// sums, random sample for an empty cluster).
//
// Layouts: X holds n samples feature-major (feature f of sample i at
// X[f*n + i]); feature-major centroids hold k centroids the same way
// (coordinate f of centroid j at C[f*k + j]).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/parallel.hpp"

namespace quorbin {
namespace kmeans_ops {

constexpr double kLargest = std::numeric_limits<double>::max();

// Sets a shared flag once per task rather than once per sample.
inline void raise_flag(std::atomic<bool>& flag, bool local) {
    if (local && !flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
}

// A sample whose squared distance to every centroid overflows (or is NaN)
// has no nearest centroid; the fit cannot go on.
[[noreturn]] void throw_no_label();

// Samples per distance block: each block's squared distances to all k
// centroids are computed together so that the inner loops run over
// contiguous samples of one feature.
constexpr std::size_t kBlock = 16;
// Samples per wide block (the k-d tree's packets without pruning).
constexpr std::size_t kWideBlock = 64;
// Centroids per tile of the distance kernel.
constexpr std::size_t kCentroidTile = 4;
// Centroids per tile of the inner-product kernel of the nearest-centroid
// scan.
constexpr std::size_t kProductTile = 8;

// The centroids prepared for the distance kernels: feature-major with the
// centroid count padded to a whole number of tiles (padding columns are 0
// and their distances are never reported), and for the inner-product scan
// -2 times the coordinates with the squared norms (padding norms are the
// largest double, so a padding column never ranks first).
struct CentroidPanel {
    CentroidPanel(const double* C, std::size_t k, std::size_t m);
    std::vector<double> values;  // coordinate f of centroid j at f*padded + j
    std::vector<double> scaled;  // -2 times coordinate f of centroid j at f*wide + j
    std::vector<double> norms;   // |c_j|^2, wide entries
    double reach = 0.0;          // largest |c_j| (NaN or infinite when out of range)
    std::size_t k;
    std::size_t padded;
    std::size_t wide;  // k padded to whole product tiles
    std::size_t m;
};

// The samples i0 .. i0+count-1 (count <= kBlock) with feature f at x + f*ld:
// X itself for a full block, else a zero-padded copy, so that every sample
// goes through the same kernel.
struct BlockView {
    BlockView(const double* X, std::size_t n, std::size_t m, std::size_t i0, std::size_t count);
    const double* x;
    std::size_t ld;
    std::vector<double> padded;
};

// Squared distances of samples i0 .. i0+count-1 (count <= kBlock) to all k
// centroids: out[b*k + j] for sample i0+b and centroid j. Every distance is
// the sum over features in order of (x - c)^2, starting from 0, evaluated by
// the same operations for every sample and centroid, so equal distances
// compare equal.
void block_sq_distances(const double* X, std::size_t n, const CentroidPanel& panel, std::size_t i0,
                        std::size_t count, double* out);

// Runs body(i0, count, scratch) over blocks of at most kBlock samples,
// blocks in parallel; every task builds its own scratch once with
// make_scratch() and hands it to each of its blocks.
template <class MakeScratch, class Body>
void for_each_sample_block(std::size_t n, MakeScratch&& make_scratch, Body&& body) {
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    parallel_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
        auto scratch = make_scratch();
        for (std::size_t blk = first; blk != last; ++blk) {
            const std::size_t i0 = blk * kBlock;
            body(i0, std::min(kBlock, n - i0), scratch);
        }
    });
}

// Runs body(i0, count, dist) in parallel over blocks of at most kBlock
// samples, with dist holding the block's squared distances to the k
// feature-major centroids C (count*k values, dist[b*k + j] as above). Each
// block is handed to exactly one call.
template <class Body>
void for_each_distance_block(const double* X, std::size_t n, std::size_t m, const double* C,
                             std::size_t k, Body&& body) {
    const CentroidPanel panel(C, k, m);
    for_each_sample_block(
        n, [k] { return std::vector<double>(kBlock * k); },
        [&](std::size_t i0, std::size_t count, std::vector<double>& dist) {
            block_sq_distances(X, n, panel, i0, count, dist.data());
            body(i0, count, static_cast<const double*>(dist.data()));
        });
}

// Nearest centroid by scan for samples i0 .. i0+count-1 (count <= kBlock):
// label[b] and, when best is not null, best[b] (its squared distance) for
// sample i0+b. The result is that of visiting the centroids in index order
// and letting only a strictly smaller squared distance (the sum over the
// features in order of (x - c)^2) replace the best one, so ties go to the
// lowest index; a sample with no distance below the largest finite double
// (NaN or infinite ones) gets -1. The centroids are ranked by inner products
// first; a block in which that ranking leaves some sample's nearest centroid
// open (a tie within the rounding margin, values out of range) is scanned by
// the sums of squares; such a block sets *close (when close is not null),
// and only in such a block can two centroids be equally near a sample.
void block_nearest(const double* X, std::size_t n, const CentroidPanel& panel, std::size_t i0,
                   std::size_t count, int* label, double* best, bool* close = nullptr);

// The nearest-centroid step of the bound-based phases for samples i0 ..
// i0+count-1 (count <= kBlock), over the centroids of the tiles t with
// need[t] set (all tiles when need is null): label[b] and best[b] (an upper
// bound on its squared distance, exact when the ranks left the block open)
// for sample i0+b, as block_nearest gives, except that a
// sample whose current centroid own[b] is among its nearest keeps it (own
// may be null; own[b] < 0 prefers nothing; the tile of own[b] must be
// needed). Where bounds is not null, every centroid j computed gets
// bounds[j*kBlock + b] = a float no greater than sqrt(d) + offset[j] for
// each of the kBlock lanes b (lanes past count hold the distances of zero
// samples); the centroids of a needed tile's neighbour in the same product
// tile may be computed too. Like block_nearest, the centroids are ranked by
// inner products (the bounds then come from the rank less its rounding
// margin), and a block left open by that ranking is done again by sums of
// squares.
void block_nearest_tiles(const double* X, std::size_t n, const CentroidPanel& panel, std::size_t i0,
                         std::size_t count, const unsigned char* need, const int* own, int* label,
                         double* best, float* bounds, const double* offset);

// The Elkan reassignment of the open lanes (open[b] != 0) of samples i0 ..
// i0+count-1 (count <= kBlock) by sums of squares, one centroid at a time:
// each lane starts from its own centroid own[b], and every centroid j with
// masks[j] != 0 (the lanes whose lower bound for j lies below their upper
// bound) is computed for the whole block, in index order; an open lane
// takes a strictly nearer one. label[b] and best[b] (its squared distance)
// as block_nearest_tiles gives them, for every lane (settled lanes keep
// their own centroid). bounds[j*kBlock + b] is refreshed, as there, for the
// centroids computed.
void block_nearest_columns(const double* X, std::size_t n, const CentroidPanel& panel,
                           std::size_t i0, std::size_t count, const std::uint16_t* masks,
                           const int* own, const unsigned char* open, int* label, double* best,
                           float* bounds, const double* offset);

// The lower-bound test of the Elkan phase for one block: lane b is open
// (open[b] != 0) while its own centroid own[b] may not be its nearest. For
// every centroid j other than own[b] whose bound bounds[j*kBlock + b] -
// offset[j] lies below upper[b], the tile of j is marked in need; a lane with
// no such centroid is closed (open[b] = 0). Where masks is not null,
// masks[j] receives those lanes of centroid j (bit b for lane b). Returns
// whether any lane stays open.
bool tiles_below(const float* bounds, const double* offset, std::size_t k, const double* upper,
                 const int* own, unsigned char* open, unsigned char* need,
                 std::uint16_t* masks = nullptr);

// A float no greater than v >= 0: the conversion's rounding is covered by a
// relative shrink, values in the subnormal range become 0 and values past
// the float range the largest float.
float float_below(double v);

// A block's nearest centroids and their squared distances, as block_nearest
// gives them.
struct NearestBlock {
    int label[kBlock];
    double best[kBlock];
};

// Runs body(i0, count, label, best) in parallel over blocks of at most
// kBlock samples with the block's nearest centroids as block_nearest gives.
template <class Body>
void for_each_nearest_block(const double* X, std::size_t n, std::size_t m, const double* C,
                            std::size_t k, Body&& body) {
    const CentroidPanel panel(C, k, m);
    for_each_sample_block(
        n, [] { return NearestBlock(); },
        [&](std::size_t i0, std::size_t count, NearestBlock& nearest) {
            block_nearest(X, n, panel, i0, count, nearest.label, nearest.best);
            body(i0, count, static_cast<const int*>(nearest.label),
                 static_cast<const double*>(nearest.best));
        });
}

// Per-cluster coordinate sums and sample counts, gathered during a pass
// over the samples in blocks: the samples are cut into fixed chunks of whole
// blocks (their number depends on the sizes only), each chunk's blocks run
// in order on one task, which adds every block's samples to the chunk's
// private sums right after the block's labels are set (while the block is in
// cache), and finish() adds the chunks in chunk order, so the result does not
// depend on the thread count.
class ClusterAccumulator {
public:
    // With weights (n values), sample i adds weights[i] times its
    // coordinates to the sums and weights[i] to its cluster's mass.
    ClusterAccumulator(std::size_t n, std::size_t k, std::size_t m,
                       const double* weights = nullptr);

    // Runs body(i0, count, scratch) over the blocks of at most W samples
    // (W = kBlock or kWideBlock; every task builds its scratch once with
    // make_scratch()), and after each block adds samples i0 .. i0+count-1
    // under labels[i] (a label outside [0, k) is not counted) to the chunk's
    // sums.
    template <std::size_t W = kBlock, class MakeScratch, class Body>
    void pass(const double* X, const int* labels, MakeScratch&& make_scratch, Body&& body) {
        static_assert(W == kBlock || W == kWideBlock, "chunks hold whole blocks");
        parallel_ranges(used_, 1, [&](std::size_t c0, std::size_t c1) {
            auto scratch = make_scratch();
            for (std::size_t c = c0; c != c1; ++c) {
                clear_chunk(c);
                const std::size_t end = std::min(n_, (c + 1) * chunk_);
                for (std::size_t i0 = c * chunk_; i0 < end; i0 += W) {
                    const std::size_t count = std::min(W, end - i0);
                    body(i0, count, scratch);
                    for (std::size_t j0 = i0; j0 < i0 + count; j0 += kBlock)
                        add_block(c, X, labels, j0, std::min(kBlock, i0 + count - j0));
                }
            }
        });
    }
    // A pass that only adds the samples under their labels.
    void pass(const double* X, const int* labels) {
        pass(
            X, labels, [] { return 0; }, [](std::size_t, std::size_t, int) {});
    }
    // sums[f*k + j] (feature-major) and counts[j] of the last pass, and
    // with weights mass[j] (when not null), the summed weight of cluster j.
    void finish(double* sums, int* counts, double* mass = nullptr) const;
    bool weighted() const { return weights_ != nullptr; }

private:
    void clear_chunk(std::size_t c);
    void add_block(std::size_t c, const double* X, const int* labels, std::size_t i0,
                   std::size_t count);

    std::size_t n_, k_, m_, chunk_, used_;
    std::vector<double> part_;
    std::vector<int> part_counts_;
    const double* weights_;
    std::vector<double> part_mass_;
};

// Sum over m contiguous coordinates of (a - b)^2.
inline double sq_distance(const double* a, const double* b, std::size_t m) {
    double s = 0.0;
    for (std::size_t f = 0; f < m; ++f) {
        const double diff = a[f] - b[f];
        s += diff * diff;
    }
    return s;
}

// Row-major copy of a feature-major matrix of `rows` rows and `cols`
// columns: out[r*cols + f] = A[f*rows + r]. Parallel over row blocks.
std::vector<double> to_row_major(const double* A, std::size_t rows, std::size_t cols);

// The core's rule for empty clusters: each takes the coordinates of one
// sample drawn uniformly. Repair r of a fit draws its index from stream
// r + 1 of the fit's base seed (stream 0 is the k-means++ seeding), so a
// seeded fit repairs the same clusters with the same samples on every run.
class RepairDraw {
public:
    explicit RepairDraw(std::uint64_t base) : base_(base) {}
    // An index drawn uniformly from [0, n-1] (n >= 1).
    std::size_t operator()(std::size_t n);

private:
    std::uint64_t base_;
    std::uint64_t next_stream_ = 1;
};

// How the repair of empty clusters reads the samples (see
// finish_cluster_means).
struct SampleSource {
    // out[i]: the squared distance of sample i to the centroid, among those
    // before the update, that it is labelled with (n values).
    std::function<void(double* out)> distances;
    // sums[f*k + j] += scale * (feature f of sample i), for every feature.
    std::function<void(std::size_t i, double scale, double* sums, std::size_t j)> add;
};

// Turns per-cluster sums into centroids as scikit-learn does.
//
// sums: k x m, feature-major (sums[f*k + j]); counts[j]: the samples of
// cluster j, and with mass (not null) mass[j] its summed weight (the sums
// are then weighted, weights[i] being sample i's weight). A cluster is empty
// when it has no sample (without weights) or no weight.
//
// Empty clusters are refilled first, with the samples farthest from their
// centroids (labels[i]: sample i's cluster before the update, `source` its
// distance to that centroid): the e-th empty cluster (in index order) takes
// the e-th farthest sample (equal distances in index order), which leaves
// its own cluster. When every sample lies on its centroid (more clusters
// than distinct samples) nothing is moved. Then each cluster with a positive
// weight becomes its mean, and a cluster still empty takes the centroid of
// the heaviest cluster (the first of equal ones). counts and mass are
// updated with the moves.
//
// With `draw` (the core estimator's rule), each empty cluster in index order
// instead takes the coordinates of the sample `draw` picks, and nothing else
// moves.
void finish_cluster_means(double* sums, int* counts, double* mass, std::size_t k, std::size_t m,
                          std::size_t n, const int* labels, const double* weights,
                          const SampleSource& source, RepairDraw* draw = nullptr);

// The SampleSource of a dense, feature-major X (n samples) whose samples are
// labelled with the feature-major centroids C (k of them).
SampleSource dense_samples(const double* X, std::size_t n, std::size_t m, const double* C,
                           std::size_t k, const int* labels);

}  // namespace kmeans_ops
}  // namespace quorbin
