#pragma once
// Bagged ensemble of classification trees with random feature subsets at
// every node (L. Breiman, "Random forests", Machine Learning 45(1), 2001).
// fit draws one bootstrap sample per tree (from the forest's own seeded
// Mersenne Twister, serially, tree by tree, sample by sample; or, with
// set_seed, from one stream per tree), then grows the trees in parallel;
// predict takes a majority vote of the trees' labels, predict_proba averages
// their class probabilities and feature_importances their normalised
// importances.
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/estimator_base.hpp"
#include "core/random.hpp"
#include "tree/decision_tree.hpp"

namespace quorbin {

class RandomForestClassification : public ClassificationBase {
    // Reads and restores the complete state for serialisation.
    friend struct StateAccess;

public:
    // random_seed -1 seeds the engine from the system's random device; any
    // other value seeds it with its 32-bit pattern.
    RandomForestClassification(int n_trees, int max_depth, int min_samples_leaf,
                               int min_samples_split, double min_impurity_decrease,
                               int max_leaf_nodes, int max_bins, Criterion tree_mode,
                               SplitAlgorithm tree_split_mode, int max_features, int n_jobs = 1,
                               int random_seed = -1);

    void fit(const std::vector<double>& X, const std::vector<double>& y, unsigned long n,
             unsigned long m) override;
    // Majority vote per sample; with no trees every prediction is 0.
    std::vector<double> predict(const std::vector<double>& X, unsigned long n,
                                unsigned long m) override;
    // n x C mean class probabilities, sample by sample, with C the largest
    // class count of any tree (a class a tree never saw counts as 0 for it).
    // X must hold exactly n * m values.
    std::vector<double> predict_proba(const std::vector<double>& X, unsigned long n,
                                      unsigned long m) override;
    // View entries: X is read in place. A fit that fails (bad input, an
    // interrupt) leaves the previous forest and the engine as they were.
    void fit_view(MatrixView X, const double* y) override;
    std::vector<double> predict_view(MatrixView X) override;
    std::vector<double> predict_proba_view(MatrixView X) override;
    // A fit whose trees count samples as weighted fits do: each tree grows on
    // its bootstrap sample with every drawn sample weighing its number of
    // draws times sample_weight[i] (n finite, non-negative values; null for
    // all ones), times, with balanced_subsample, n / (P * d_c) for its class
    // c, where d_c counts the draws of class c and P the classes drawn. The
    // stopping rules count distinct samples of positive weight, and every
    // tree has at least min_classes classes. The draws are those of
    // fit_view. A tree whose sample holds no positive weight makes the fit
    // throw std::invalid_argument (the previous forest is kept).
    // min_weight_fraction_leaf applies to each tree's weights (see
    // DecisionTreeClassification::set_min_weight_fraction_leaf).
    void fit_weighted(MatrixView X, const double* y, const double* sample_weight,
                      bool balanced_subsample, std::int32_t min_classes,
                      double min_weight_fraction_leaf = 0.0);
    // Growth options every tree of the next fits takes (see
    // DecisionTreeClassification::set_growth_options: monotonic constraints,
    // cost-complexity pruning, ...). A fit's own min_weight_fraction_leaf
    // takes the place of the field of the same name. Throws
    // std::invalid_argument for options a tree refuses; not part of the
    // saved state, as the trees' own options are not.
    void set_tree_options(TreeGrowthOptions options) {
        check_growth_options(options);
        tree_options_ = std::move(options);
    }
    // How the trees of a weighted fit draw their samples, and which trees
    // the fit grows.
    struct Bagging {
        // False: every tree is grown on every sample, once (no draws).
        bool bootstrap = true;
        // Draws per tree's bootstrap sample, 1 .. n (0: n).
        std::size_t draws = 0;
        // Trees 0 .. kept_trees-1 of the fitted forest kept_from (null: this
        // one) are kept as they are (copied from another forest, with their
        // bootstrap records) and trees kept_trees .. total_trees-1 are grown
        // (with a seed, tree t draws from its streams 2t and 2t + 1 as in a
        // fresh fit, so the grown trees are those a fresh fit of total_trees
        // trees would grow from the same seed). Keeping trees requires a
        // forest fitted on as many features as X has.
        std::size_t kept_trees = 0;
        const RandomForestClassification* kept_from = nullptr;
        // The forest's tree count after the fit (-1: the constructor's).
        std::int32_t total_trees = -1;
    };
    void fit_weighted(MatrixView X, const double* y, const double* sample_weight,
                      bool balanced_subsample, std::int32_t min_classes,
                      double min_weight_fraction_leaf, const Bagging& bagging);
    // Out-of-bag class probabilities of the training samples X (n x C,
    // sample by sample): row i is the mean of the class probabilities of
    // the trees whose bootstrap sample left sample i out, or NaN values when
    // no tree did (never_out counts those rows). Every tree must have been
    // grown from a seed (set_seed) on a bootstrap sample of X.n samples, or
    // without bootstrap (then it leaves no sample out); otherwise this
    // throws std::invalid_argument. Each tree's bootstrap sample is drawn
    // again from its seed, trees in parallel, a wave of trees at a time, so
    // no table of in-bag counts per sample and tree is kept.
    std::vector<double> oob_probabilities(MatrixView X, std::size_t* never_out = nullptr) const;
    // The samples tree t was grown on, as its fit drew them: the bootstrap
    // draws in the order drawn (repetitions included), or every sample
    // 0 .. n-1 once for a tree grown without bootstrap. Throws
    // std::invalid_argument for a tree index out of range or a tree whose
    // draws are unknown (see oob_probabilities).
    std::vector<std::int32_t> tree_samples(std::size_t t) const;
    // Mean of the trees' normalised importances (zeros without trees).
    std::vector<double> feature_importances() const;
    // The mean of the trees' weighted_feature_importances over the trees
    // whose importances are not all zero (the trees with a split of some
    // impurity decrease; all zeros when there is none): each such tree's
    // importances sum to 1, so the mean does.
    std::vector<double> weighted_feature_importances() const;

    int get_n_trees() const { return n_trees; }
    int get_max_depth() const { return max_depth; }
    int get_min_samples_leaf() const { return min_samples_leaf; }
    int get_min_samples_split() const { return min_samples_split; }
    double get_min_impurity_decrease() const { return min_impurity_decrease; }
    int get_max_leaf_nodes() const { return max_leaf_nodes; }
    int get_max_bins() const { return max_bins; }
    int get_max_features() const { return max_features; }
    Criterion get_tree_mode() const { return tree_mode; }
    SplitAlgorithm get_tree_split_mode() const { return tree_split_mode; }
    int get_n_jobs() const { return n_jobs; }
    int get_random_seed() const { return random_seed; }
    // Seeds every fit from `seed` alone: tree t draws its bootstrap sample
    // from stream 2t and seeds its feature draws from stream 2t + 1, so
    // every fit with the same seed and data grows the same forest, whatever
    // the thread scheduling. An empty seed returns to the engine seeded at
    // construction, whose stream carries over from one fit to the next.
    void set_seed(const Seed& seed) { seed_ = seed; }
    const Seed& get_seed() const { return seed_; }
    // Largest class count C of the trees (0 before a fit).
    int n_classes() const { return classes; }
    // Adds, tree by tree in tree order, the class probabilities of the
    // leaves that the samples of a row block reach to sums (count rows of C
    // values; a class beyond a tree's table adds nothing). The mean over the
    // trees is these sums times 1 / (number of trees). leaf is scratch for
    // count leaf numbers.
    void add_probabilities(const double* rows, std::size_t m, std::size_t count, std::int32_t* leaf,
                           double* sums) const;
    // Throws unless the forest is fitted on X.m features.
    void check_query(MatrixView X) const;
    // True once fit has been entered (even if it then failed).
    bool check_initialize() const { return initialized; }
    const std::vector<std::unique_ptr<DecisionTreeClassification>>& get_trees() const {
        return trees;
    }

private:
    struct Weighting {
        bool per_sample = false;  // the trees count samples as fit_weighted describes
        const double* sample_weight = nullptr;
        bool balanced_subsample = false;
        std::int32_t min_classes = 0;
        double min_weight_fraction_leaf = 0.0;
        Bagging bagging;
    };
    void fit_trees(MatrixView X, const double* y, const Weighting& weighting);
    std::vector<double> mean_importances(bool weighted) const;

    std::int32_t n_trees;
    std::int32_t max_depth;
    std::int32_t min_samples_leaf;
    std::int32_t min_samples_split;
    double min_impurity_decrease;
    std::int32_t max_leaf_nodes;
    std::int32_t max_bins;
    std::int32_t max_features;
    Criterion tree_mode;
    SplitAlgorithm tree_split_mode;
    std::int32_t n_jobs;
    std::int32_t n_features = 0;
    bool initialized = false;
    std::int32_t random_seed;
    std::vector<std::unique_ptr<DecisionTreeClassification>> trees;
    TreeGrowthOptions tree_options_;  // see set_tree_options
    std::mt19937 rng;
    Seed seed_;

    bool fitted = false;       // the last fit completed: every slot holds a tree
    std::int32_t classes = 0;  // largest class count of the trees

    // Per tree, what its bootstrap sample was drawn from, for out-of-bag
    // estimates (all three empty, or one entry per tree): the seed of its
    // bootstrap engine (a 32-bit pattern), its number of draws (0: no
    // bootstrap, every sample in its sample; -1: unknown, the tree was drawn
    // from the forest's own engine or loaded from an older state) and the
    // sample count the draws were taken from.
    std::vector<std::int32_t> bag_seeds;
    std::vector<std::int32_t> bag_draws;
    std::vector<std::int32_t> bag_rows;
};

}  // namespace quorbin
