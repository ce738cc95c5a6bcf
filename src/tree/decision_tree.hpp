#pragma once
// Classification tree with two-way splits (L. Breiman, J. H. Friedman,
// R. A. Olshen, C. J. Stone, "Classification and Regression Trees",
// Wadsworth, 1984), grown depth-first in pre-order on a histogram threshold
// search (tree/histogram_split). Leaves hold the class distribution of their
// training samples.
//
// Class labels are the label values truncated toward zero; there is no
// mapping to a dense range: a fit's classes are 0 .. C-1 with C the largest
// label plus one (at least 1). A negative label is never counted in a class
// but still counts toward its node's sample total.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/estimator_base.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_view.hpp"
#include "core/parallel.hpp"
#include "core/random.hpp"
#include "tree/impurity.hpp"

namespace quorbin {

// Recorded and reported only: both values run the same histogram search.
enum class SplitAlgorithm : int { Standard = 0, Histogram = 1 };

struct TreeNode {
    std::int32_t feature_index = 0;  // internal: feature tested
    double threshold = 0.0;          // internal: value <= threshold goes left
    std::int32_t left = 0;           // child indices in the node array
    std::int32_t right = 0;
    bool is_leaf = false;
    std::int32_t predicted_class = 0;         // leaves: most frequent class
    std::vector<double> class_probabilities;  // leaves: C entries
    std::int32_t n_samples = 0;               // training samples reaching the node
    double impurity = 0.0;                    // impurity of those samples
    double weight = 0.0;                      // their summed weight (fits only)
};

// Growth settings beyond the constructor's, shared by the single tree and the
// forest's trees. The defaults grow the tree the constructor alone describes.
struct TreeGrowthOptions {
    // Least summed weight of a leaf, as a fraction of the weight of all the
    // fit's samples (real-weight fits only): boundaries that leave less on
    // either side are not candidates, and a node weighing less than twice
    // that is a leaf.
    double min_weight_fraction_leaf = 0.0;
    // Each candidate feature is tried at one boundary only: a value drawn
    // uniformly between the feature's least and largest value over the node
    // (from the tree's seeded engine), moved to the nearest inner edge of
    // the node's equal-width histogram.
    bool random_thresholds = false;
    // Per feature, empty or one entry per feature of the fit: +1 when the
    // probability of class 1 may only rise with the feature, -1 when it may
    // only fall, 0 when free. Only for at most two classes. A boundary of a
    // constrained feature whose two sides break the direction, or leave the
    // node's bounds, is not a candidate; children inherit bounds split at
    // the midpoint of their class-1 shares, and every node's distribution is
    // clipped to its bounds.
    std::vector<std::int8_t> monotonic;
    // Minimal cost-complexity pruning after growth: the weakest links are
    // collapsed while their effective alpha is at most this (0: none).
    double ccp_alpha = 0.0;
    // Factor applied to node impurities in the cost-complexity measure (for
    // example 1 / ln 2 to measure entropy in bits).
    double impurity_scale = 1.0;
    // A node whose impurity is at most the double epsilon (a pure node) is
    // a leaf. Without it such a node is still split while some feature
    // varies over it (its children carry the same distribution, so the
    // predictions are the same either way).
    bool pure_nodes_are_leaves = false;
    // max_leaf_nodes bounds the leaves of the grown tree. Without it the
    // budget counts finished leaves only: once it is spent, the nodes still
    // waiting (the right siblings along the path grown so far) become extra
    // leaves.
    bool strict_leaf_budget = false;
};

// A fitted tree as parallel per-node arrays in pre-order (the numbering of
// get_nodes() and apply), the layout tree viewers read: node p tests
// "X[:, feature[p]] <= threshold[p]" and sends the sample to left[p] when it
// holds, else to right[p]. A leaf has left = right = -1 and feature =
// threshold = -2. value holds N x C entries, row p the class distribution of
// node p's training samples (fractions of their summed weight); an internal
// node's row is the weight-average of its children's rows, so for a leaf it
// is exactly the leaf's prediction.
struct TreeNodeTable {
    static constexpr std::int32_t kLeaf = -1;
    static constexpr std::int32_t kUndefined = -2;
    std::vector<std::int32_t> left, right, feature;
    std::vector<double> threshold;
    std::vector<double> impurity;  // as the tree measures it (natural logarithms)
    std::vector<std::int32_t> n_samples;
    // Summed sample weight per node; the sample counts for a tree loaded
    // from a state (which keeps no node weights).
    std::vector<double> weight;
    std::vector<double> value;
    std::size_t n_classes = 0;
};

// Throws std::invalid_argument for options a tree refuses (see
// DecisionTreeClassification::set_growth_options).
void check_growth_options(const TreeGrowthOptions& options);

class DecisionTreeClassification : public ClassificationBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    DecisionTreeClassification(int max_depth, int min_samples_split, int max_bins,
                               Criterion criterion = Criterion::Gini,
                               SplitAlgorithm split_algorithm = SplitAlgorithm::Standard,
                               int min_samples_leaf = 1, int max_leaf_nodes = 10,
                               double min_impurity_decrease = 0.0, int max_features = 5);

    // The vector operations check that X holds n*m values (and y n) and
    // read them through the view entries.
    void fit(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
             unsigned long m) override;
    // n labels, as doubles.
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    // n x C probabilities, sample by sample (C values of sample 0 first).
    std::vector<double> predict_proba(const std::vector<double>& X, unsigned long n,
                                      unsigned long m) override;

    // View entries: X is read in place. A fit that fails (bad input, an
    // interrupt) leaves the previous tree.
    void fit_view(MatrixView X, const double* y) override;
    std::vector<double> predict_view(MatrixView X) override;
    std::vector<double> predict_proba_view(MatrixView X) override;
    // Impurity decrease per feature weighted by node size, normalised to sum
    // 1 unless the tree has no split (then all zeros).
    std::vector<double> feature_importances() const;
    // The same with each node weighted by the summed weight of its training
    // samples (for a weighted fit; a tree loaded from a state, which keeps
    // no node weights, weighs nodes by their sample counts).
    std::vector<double> weighted_feature_importances() const;

    // Impurity under the tree's criterion of the listed samples' labels.
    double compute_impurity(const std::vector<std::int32_t>& indices, const std::vector<double>& y,
                            int n_classes) const;
    // Best threshold of one feature over the listed samples: the threshold,
    // the weighted impurity of the bin-level split, and the listed samples
    // split by the threshold (appended to left and right in list order).
    void find_best_threshold(const std::vector<double>& X, unsigned long n_samples,
                             unsigned long n_features, const std::vector<double>& y,
                             const std::vector<std::int32_t>& indices, int feature, int n_classes,
                             double& threshold, double& impurity, std::vector<std::int32_t>& left,
                             std::vector<std::int32_t>& right) const;

    // Grows the tree on the samples listed in `indices` (repetitions allowed)
    // of the feature-major n_rows x m matrix X, with labels[i] the truncated
    // label of row i. The inputs must already be checked (finite values,
    // labels below 2^31 - 1, indices below n_rows). Used by the forest to fit
    // a bootstrap sample without copying it; the tree is the one a fit on the
    // copied sample would grow. With poll set (only on the thread that
    // entered the native call) growth checks for an interrupt as it goes. On
    // failure the previous tree is kept.
    void fit_indexed(MatrixView X, const std::int32_t* labels, std::vector<std::int32_t> indices,
                     bool poll = false);
    // The same list given as its distinct samples, in increasing order, with
    // the number of times each occurs (every weight at least 1).
    void fit_distinct(MatrixView X, const std::int32_t* labels, std::vector<std::int32_t> indices,
                      std::vector<std::int32_t> weights, bool poll = false);

    // Grows the tree on distinct samples (increasing indices) with real
    // weights: sample indices[k] weighs weights[k] (finite, above zero) in
    // every class count, impurity and leaf distribution, while the stopping
    // rules (min_samples_split, min_samples_leaf) and the node sample counts
    // count each sample once, whatever its weight. The class count is at
    // least `min_classes` (classes without weight keep their column). The
    // inputs must already be checked, as for fit_indexed.
    void fit_weighted(MatrixView X, const std::int32_t* labels, std::vector<std::int32_t> indices,
                      std::vector<double> weights, std::int32_t min_classes, bool poll = false);
    // The least summed weight of a leaf in fit_weighted, as a fraction of
    // the weight of all the fit's samples: a split leaving less on either
    // side is not made (0, the default, accepts any). Read by fits only.
    void set_min_weight_fraction_leaf(double fraction) {
        options_.min_weight_fraction_leaf = fraction;
    }
    // Replaces every growth option at once (read by fits only). Throws
    // std::invalid_argument for a monotonic entry outside -1, 0, 1, a
    // negative or NaN ccp_alpha or a non-positive impurity_scale; the
    // length of `monotonic` is checked against the data at the fit.
    void set_growth_options(TreeGrowthOptions options);
    const TreeGrowthOptions& growth_options() const { return options_; }

    // Minimal cost-complexity pruning path of the fitted tree: alphas[k] is
    // the effective alpha at which the k-th weakest link is collapsed
    // (alphas[0] = 0, the tree as grown), impurities[k] the total leaf
    // impurity of the tree then left, each leaf's impurity (times
    // impurity_scale) weighted by its share of the root's weight. The last
    // entry is the root alone. Nodes are weighted by their summed sample
    // weight (by their sample count for a tree loaded from a state).
    void cost_complexity_path(double impurity_scale, std::vector<double>& alphas,
                              std::vector<double>& impurities) const;
    // Node index, in the pre-order node array of get_nodes(), of each leaf
    // number 0 .. leaves-1.
    std::vector<std::int32_t> leaf_nodes() const;
    // Depth of the deepest leaf (the root alone: 0), and number of leaves.
    std::int32_t depth() const { return height; }
    std::int32_t n_leaves() const { return static_cast<std::int32_t>(leaf_classes.size()); }
    // fit_distinct with the same counting as fit_weighted: the occurrences
    // weigh in the counts, the stopping rules count distinct samples.
    void fit_distinct_samples(MatrixView X, const std::int32_t* labels,
                              std::vector<std::int32_t> indices, std::vector<std::int32_t> weights,
                              std::int32_t min_classes, bool poll = false);

    // Checks labels (finite, integer part within the 32-bit range, class
    // count at most max_classes(n)) and returns them truncated.
    static std::vector<std::int32_t> truncate_labels(const double* y, std::size_t n);
    // Largest class count a fit on n samples accepts: max(n, 65536).
    static std::size_t max_classes(std::size_t n);
    static constexpr std::size_t kMinClassBound = 65536;
    // Checks X's size and values; throws std::invalid_argument on failure.
    static void check_training_data(MatrixView X);

    // Seeds the per-node feature draws. With a seed, every fit draws from
    // an engine seeded from it, so the tree depends only on the seed and the
    // data; without one (the default) each fit seeds its engine from the
    // random device.
    void set_seed(const Seed& seed) { seed_ = seed; }
    const Seed& get_seed() const { return seed_; }

    bool is_fitted() const { return !route.empty(); }
    // Number of classes C of the last fit (length of every leaf's table).
    int n_classes() const { return classes; }
    // Prediction works on blocks of samples laid out row by row (sample j's
    // m values at rows[j*m .. j*m + m)), which keeps every sample's values in
    // one place while it descends. gather_rows copies samples begin ..
    // begin+count of the feature-major n-row matrix X into such a block.
    static void gather_rows(const double* X, std::size_t n, std::size_t m, std::size_t begin,
                            std::size_t count, double* rows);
    // Leaf number (0 .. leaves-1, in pre-order) of the leaf reached by each
    // sample of a row block.
    void leaves_of_rows(const double* rows, std::size_t m, std::size_t count,
                        std::int32_t* leaf) const;
    std::int32_t leaf_class(std::int32_t leaf) const {
        return leaf_classes[static_cast<std::size_t>(leaf)];
    }
    // The leaf's C class probabilities.
    const double* leaf_probabilities(std::int32_t leaf) const {
        return leaf_values.data() +
               static_cast<std::size_t>(leaf) * static_cast<std::size_t>(classes);
    }
    // Adds the class probabilities of the leaves that the samples of a row
    // block reach to sums (count rows of `stride` values; classes C <= stride
    // of each row). leaf is scratch for count leaf numbers.
    void add_probabilities(const double* rows, std::size_t m, std::size_t count, std::int32_t* leaf,
                           double* sums, std::size_t stride) const;
    // Samples per row block of about 64 KiB (at least one sample).
    static std::size_t block_rows(std::size_t m);
    // Runs body(begin, count, rows, leaf) for every block of samples, blocks
    // in parallel: rows holds samples begin .. begin+count gathered row by
    // row, leaf has room for one leaf index per sample. A body writes only
    // its own block's outputs. The blocks are taken kChunkBlocks at a time,
    // the calling thread checking for an interrupt (Ctrl-C) between chunks,
    // so that a prediction on a huge input can be stopped; call it only
    // from the thread that entered the native call.
    template <class Body>
    static void for_each_row_block(MatrixView X, Body&& body) {
        const std::size_t n = X.n, m = X.m;
        const std::size_t B = block_rows(m);
        const std::size_t blocks = (n + B - 1) / B;
        ThrottledPoll check_interrupt;
        for (std::size_t c0 = 0; c0 < blocks; c0 += kChunkBlocks) {
            if (c0 > 0) check_interrupt();
            const std::size_t c1 = std::min(blocks, c0 + kChunkBlocks);
            parallel_ranges(c1 - c0, 1, [&](std::size_t first, std::size_t last) {
                std::vector<double> rows(B * m);
                std::vector<std::int32_t> leaf(B);
                for (std::size_t b = c0 + first; b != c0 + last; ++b) {
                    const std::size_t begin = b * B;
                    const std::size_t count = std::min(B, n - begin);
                    gather_rows(X.data, n, m, begin, count, rows.data());
                    body(begin, count, rows.data(), leaf.data());
                }
            });
        }
    }
    // Row blocks per interrupt check of for_each_row_block.
    static constexpr std::size_t kChunkBlocks = 128;

    // Throws std::invalid_argument unless the tree is fitted on X.m features.
    void check_query(MatrixView X) const;

    // The fitted tree as node arrays (see TreeNodeTable; empty before a fit).
    TreeNodeTable node_table() const;
    // The fitted tree as one record per node, in pre-order (built on demand
    // from the compact form the tree keeps; empty before a fit).
    std::vector<TreeNode> get_nodes() const;
    int get_leaf_count() const { return leaf_count; }
    int get_n_features() const { return n_features; }

private:
    // The fitted tree is kept in a compact form: per node 16 bytes for the
    // descent, its sample count and impurity (for the importances and the
    // node records), and per leaf its class and C probabilities in one flat
    // table. The node records of a fit or a loaded state are turned into it
    // by compact(), and rebuilt from it by get_nodes().
    //
    // Descent node: in pre-order the left child of node p is p + 1, so only
    // the right child is kept. A leaf points to itself with a NaN threshold
    // (every comparison fails and the sample stays), so a block of samples
    // can descend level by level without a branch per sample.
    struct RouteNode {
        double threshold;
        std::int32_t feature;
        std::int32_t next;
    };
    // Replaces the compact tree by the one described by records (pre-order,
    // as grown or as checked by the state loader); sets height.
    void compact(const std::vector<TreeNode>& records);
    void clear_compact();
    // The level-by-level descent of a row block, eight samples at a time
    // (built where AVX-512 is available).
    // Impurity decreases per feature with node p weighing size(p).
    template <class Size>
    std::vector<double> importances_by(Size size) const;
    void descend_simd(const double* rows, std::size_t m, std::size_t count, std::int32_t* leaf,
                      std::int32_t levels) const;
    // Grows the tree on the distinct samples `indices`, sample indices[k]
    // occurring weights[k] times, into `grown`.
    // With count_distinct, the stopping rules and node sample counts count
    // the distinct samples instead of the weights.
    template <class W>
    void grow(MatrixView X, const std::int32_t* labels, std::vector<std::int32_t>& indices,
              std::vector<W>& weights, bool count_distinct, bool poll,
              std::vector<TreeNode>& grown);
    template <class W>
    void fit_samples(MatrixView X, const std::int32_t* labels, std::vector<std::int32_t> indices,
                     std::vector<W> weights, bool count_distinct, std::int32_t min_classes,
                     bool poll);

    std::int32_t max_depth;
    std::int32_t min_samples_split;
    std::int32_t max_bins;
    Criterion criterion;
    SplitAlgorithm split_algorithm;
    std::int32_t min_samples_leaf;
    std::int32_t max_leaf_nodes;
    double min_impurity_decrease;
    std::int32_t leaf_count = 0;
    std::int32_t max_features;
    std::int32_t n_features = 0;
    std::int32_t classes = 0;
    // Node records of a state being loaded, checked and compacted by the
    // loader; empty otherwise.
    std::vector<TreeNode> nodes;
    std::vector<RouteNode> route;
    std::vector<std::int32_t> node_samples;  // per node: training samples reaching it
    std::vector<double> node_impurity;       // per node: their impurity
    std::vector<double> node_weight;         // per node: their summed weight (not in states)
    std::vector<std::int32_t> leaf_number;   // per node: its leaf number, -1 if internal
    std::vector<std::int32_t> leaf_classes;  // per leaf: most frequent class
    std::vector<double> leaf_values;         // per leaf: C class probabilities
    std::int32_t height = 0;                 // depth of the deepest leaf
    TreeGrowthOptions options_;              // see set_growth_options
    Seed seed_;
};

}  // namespace quorbin
