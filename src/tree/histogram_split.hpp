#pragma once
// Histogram threshold search for one feature over the samples of one node:
// only the boundaries of a class-count histogram are scored, not every
// distinct value, as in histogram-based tree learners (K. Alsabti, S. Ranka,
// V. Singh, "CLOUDS: a decision tree classifier for large datasets", KDD
// 1998, which also cuts each node's own range into intervals; G. Ke et al.,
// "LightGBM: a highly efficient gradient boosting decision tree", NIPS 2017).
//
// The feature's range over the node [min, max] is cut into max_bins equal-
// width bins, class counts are accumulated per bin and every bin boundary
// b = 0 .. max_bins-2 is scored by the weighted impurity of the two sides
// (all of bins 0..b on the left). Ties between equal scores keep the lowest
// bin, also when the scan is split into chunks for a parallel reduction
// (a join keeps the lower chunk's candidate on a tie), so the result never
// depends on how the scheduler divided the range.
//
// The threshold of the winning boundary lies halfway between the largest
// value of the node in bins 0..b and the smallest value in the bins above,
// so the samples that a threshold test sends left are exactly those that
// were scored on the left, and an unseen value falls on the side of the
// training value it is nearer to.
//
// The counts are of type W: std::int32_t for samples counted by occurrence
// (HistogramSplitSearch), double for real sample weights
// (WeightedHistogramSplitSearch). With real weights every sample listed at a
// node must weigh more than zero; a boundary is scored only while some bin
// above it holds a sample, which does not depend on how the weights round.
//
// One object serves a whole fit: its scratch tables are sized once (the
// large ones lazily, in proportion to the largest node that needs them) and
// reused at every node and feature.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "tree/impurity.hpp"

namespace quorbin {

// Weighted child impurity of a split after bin `bin_index`; bin_index -1
// means "no candidate". This is the value reduced over the bins.
struct CandidateImpurity {
    double impurity;
    std::int32_t bin_index;
};

// Outcome of the search of one feature.
struct SplitResult {
    double impurity;     // weighted impurity of the best boundary (0 without one)
    std::int32_t bin;    // last bin on the left side, -1 when no boundary separates
    std::size_t n_left;  // samples in bins 0..bin (all of them when bin is -1)
    // Distinct listed samples in bins 0..bin (all of them when bin is -1),
    // each counted once whatever its weight.
    std::size_t distinct_left;
    double weight_left;  // summed weight in bins 0..bin (real weights only)
    double lo, hi;       // the feature's range over the node
    bool constant() const { return !(lo < hi); }
};

// Conditions a boundary must meet to be a candidate at all (checked inside
// the scan, so that the best boundary meeting them is found).
struct SplitRule {
    // Least counted weight on each side (0: none).
    double min_weight = 0.0;
    // Nonzero: the share of class 0 on the left minus that on the right,
    // times this sign, must not be positive, and both shares must lie in
    // [lower, upper].
    int monotonic = 0;
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    bool active() const { return min_weight > 0.0 || monotonic != 0; }
    // Whether the split with class counts `left` (total n_left) on the left
    // and totals - left on the right meets the rule.
    template <class W>
    bool accepts(const W* left, const W* totals, W n_left, W n_total) const {
        const double nl = static_cast<double>(n_left);
        const double nr = static_cast<double>(n_total - n_left);
        if (min_weight > 0.0 && (nl < min_weight || nr < min_weight)) return false;
        if (monotonic == 0) return true;
        const double vl = static_cast<double>(left[0]) / nl;
        const double vr = static_cast<double>(totals[0] - left[0]) / nr;
        return vl >= lower && vr >= lower && vl <= upper && vr <= upper &&
               (vl - vr) * static_cast<double>(monotonic) <= 0.0;
    }
};

template <class W>
class BasicHistogramSplitSearch {
public:
    // Throws std::length_error for a negative max_bins (a table of
    // C * max_bins entries cannot exist) and std::invalid_argument for 0.
    BasicHistogramSplitSearch(int max_bins, int n_classes, Criterion criterion);

    // Searches one feature. column[i] is the feature's value for sample i;
    // idx[0..count) are the node's distinct samples, weights[k] the number of
    // times idx[k] occurs in the node (a bootstrap sample repeats samples),
    // labels[k] the class of idx[k] (negative for labels that are not
    // counted), totals[0..C) the node's class counts and n_total the node's
    // sample total, the sum of the weights. count must be at least 1. Sample
    // totals in the result count every occurrence.
    // With real weights, n_left in the result is 0 (the distinct counts
    // apply).
    // With an active rule only the boundaries that meet it are scored.
    SplitResult search(const double* column, const std::int32_t* idx, const std::int32_t* labels,
                       const W* weights, const W* totals, std::size_t count, W n_total,
                       const SplitRule* rule = nullptr);
    // The same inputs scored at one boundary only: u in [0, 1) picks the
    // value lo + u (hi - lo) of the feature's range over the node, which is
    // moved to the nearest inner bin edge (edges 1 .. max_bins-1 of the
    // equal-width bins; max_bins at least 2). The result has no boundary
    // (bin -1) when the rule refuses that one or a side holds no counted
    // sample.
    SplitResult search_at(const double* column, const std::int32_t* idx, const std::int32_t* labels,
                          const W* weights, const W* totals, std::size_t count, W n_total, double u,
                          const SplitRule* rule = nullptr);
    // Keeps the values and bins of the samples of the last search.
    void keep() {
        kept_values.swap(values);
        kept_codes.swap(codes);
    }
    // The values of the kept search, in the order of its samples.
    const double* kept() const { return kept_values.data(); }
    // Threshold of the kept search, whose result is r, over its `count`
    // samples: halfway between the two sides of its boundary; the range's
    // midpoint (a constant feature: its value) when it has no boundary.
    double threshold(std::size_t count, const SplitResult& r) const;

    // The three scans of the candidate boundaries: serial and parallel over a
    // dense histogram already in place, and over the occupied bins only.
    // `last` is the highest occupied bin: no boundary from it on is scored.
    CandidateImpurity scan_serial(const W* totals, W n_total, std::int32_t last);
    CandidateImpurity scan_parallel(const W* totals, W n_total);
    CandidateImpurity scan_sparse(const std::int32_t* labels, const W* weights, const W* totals,
                                  std::size_t count, W n_total, const SplitRule* rule = nullptr);

private:
    int max_bins;
    int C;
    Criterion criterion;

    std::vector<double> values;            // the node's feature values, gathered
    std::vector<std::int32_t> codes;       // their bins
    std::vector<double> kept_values;       // the values of the kept search
    std::vector<std::int32_t> kept_codes;  // and their bins
    std::vector<W> hist;                   // bin b, class l at b*C + l
    std::vector<W> bin_count;              // counted samples per bin (large tables)
    std::vector<std::int32_t> occupied;    // bins filled by the current search
    std::vector<W> left;                   // running left-side class counts
    std::vector<W> cumulative;             // prefix of hist over the occupied bins
    std::vector<W> cumulative_n;           // prefix of bin_count over them
    std::vector<std::uint64_t> keyed;      // (bin << 32 | position) for sparse nodes
    // The serial Gini scan's candidate boundaries (the occupied bins), in
    // bin order: bin, left total, left class counts (class-major) and score.
    std::vector<std::int32_t> candidate_bin, candidate_n, candidate_left;
    std::vector<double> candidate_score;

    CandidateImpurity scan_serial_gini(const W* totals, W n_total);
    // Gathers the node's values into `values`; returns their range.
    void gather(const double* column, const std::int32_t* idx, std::size_t count, double& lo,
                double& hi);
    // The result for boundary b of the last search's bins.
    SplitResult result_at(std::int32_t b, double impurity, const W* weights, std::size_t count,
                          double lo, double hi) const;
};

using HistogramSplitSearch = BasicHistogramSplitSearch<std::int32_t>;
using WeightedHistogramSplitSearch = BasicHistogramSplitSearch<double>;

}  // namespace quorbin
