#include "tree/random_forest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <tbb/task_arena.h>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"

namespace quorbin {

namespace {

const char* const kNotFitted =
    "RandomForestClassification is not fitted yet: call fit before using the model";
// Up to this class count the vote tally indexes a table by label.
constexpr std::int32_t kDenseTallyClasses = 1 << 16;
// Up to this class count predict counts the votes of a block of samples in
// a table of votes per sample and class.
constexpr std::size_t kDenseVoteClasses = 64;

// Majority vote of one sample. Among labels with the highest count, the one
// whose first vote came from the highest-numbered tree wins.
class VoteTally {
public:
    explicit VoteTally(std::int32_t classes) {
        if (classes <= kDenseTallyClasses) slot.assign(static_cast<std::size_t>(classes), -1);
    }
    void add(std::int32_t label) {
        std::int32_t s;
        if (!slot.empty()) {
            s = slot[static_cast<std::size_t>(label)];
            if (s < 0)
                slot[static_cast<std::size_t>(label)] = s =
                    static_cast<std::int32_t>(entries.size());
        } else {
            auto it = sparse.emplace(label, static_cast<std::int32_t>(entries.size())).first;
            s = it->second;
        }
        if (static_cast<std::size_t>(s) == entries.size())
            entries.emplace_back(label, 1);
        else
            ++entries[static_cast<std::size_t>(s)].second;
    }
    std::int32_t winner_and_reset() {
        std::int32_t best_label = 0, best_count = 0;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->second > best_count) {
                best_count = it->second;
                best_label = it->first;
            }
        if (!slot.empty())
            for (const auto& e : entries) slot[static_cast<std::size_t>(e.first)] = -1;
        else
            sparse.clear();
        entries.clear();
        return best_label;
    }

private:
    std::vector<std::pair<std::int32_t, std::int32_t>> entries;  // (label, count) by first vote
    std::vector<std::int32_t> slot;                              // label -> entry, or -1
    std::unordered_map<std::int32_t, std::int32_t> sparse;       // for very many classes
};

}  // namespace

RandomForestClassification::RandomForestClassification(
    int n_trees_arg, int max_depth_arg, int min_samples_leaf_arg, int min_samples_split_arg,
    double min_impurity_decrease_arg, int max_leaf_nodes_arg, int max_bins_arg,
    Criterion tree_mode_arg, SplitAlgorithm tree_split_mode_arg, int max_features_arg,
    int n_jobs_arg, int random_seed_arg)
    : n_trees(n_trees_arg),
      max_depth(max_depth_arg),
      min_samples_leaf(min_samples_leaf_arg),
      min_samples_split(min_samples_split_arg),
      min_impurity_decrease(min_impurity_decrease_arg),
      max_leaf_nodes(max_leaf_nodes_arg),
      max_bins(max_bins_arg),
      max_features(max_features_arg),
      tree_mode(tree_mode_arg),
      tree_split_mode(tree_split_mode_arg),
      n_jobs(n_jobs_arg),
      random_seed(random_seed_arg) {
    if (random_seed == -1) {
        rng.seed(random_device_seed());
    } else {
        rng.seed(static_cast<std::uint32_t>(random_seed));
    }
}

void RandomForestClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                                     unsigned long n, unsigned long m) {
    check_input_sizes(X.size(), y.size(), n, m);
    fit_view(MatrixView(X.data(), n, m), y.data());
}

void RandomForestClassification::fit_view(MatrixView X, const double* y) {
    fit_trees(X, y, Weighting{});
}

void RandomForestClassification::fit_weighted(MatrixView X, const double* y,
                                              const double* sample_weight, bool balanced_subsample,
                                              std::int32_t min_classes,
                                              double min_weight_fraction_leaf) {
    fit_weighted(X, y, sample_weight, balanced_subsample, min_classes, min_weight_fraction_leaf,
                 Bagging{});
}

void RandomForestClassification::fit_weighted(MatrixView X, const double* y,
                                              const double* sample_weight, bool balanced_subsample,
                                              std::int32_t min_classes,
                                              double min_weight_fraction_leaf,
                                              const Bagging& bagging) {
    if (sample_weight) {
        for (std::size_t i = 0; i < X.n; ++i)
            if (!(sample_weight[i] >= 0.0 && sample_weight[i] < HUGE_VAL))
                throw std::invalid_argument("fit: sample weights must be finite and non-negative");
    }
    if (bagging.bootstrap && bagging.draws > X.n)
        throw std::invalid_argument("fit: a bootstrap sample of " + std::to_string(bagging.draws) +
                                    " draws from " + std::to_string(X.n) + " samples");
    if (bagging.kept_trees > 0) {
        const RandomForestClassification& source = bagging.kept_from ? *bagging.kept_from : *this;
        if (!source.fitted || bagging.kept_trees > source.trees.size())
            throw std::invalid_argument("fit: cannot keep " + std::to_string(bagging.kept_trees) +
                                        " trees of " +
                                        std::to_string(source.fitted ? source.trees.size() : 0));
        if (X.m != static_cast<std::size_t>(source.n_features))
            throw std::invalid_argument("fit: X has " + std::to_string(X.m) +
                                        " features, but the kept trees were grown on " +
                                        std::to_string(source.n_features));
    }
    const std::int64_t total = bagging.total_trees < 0 ? n_trees : bagging.total_trees;
    if (static_cast<std::int64_t>(bagging.kept_trees) > total)
        throw std::invalid_argument("fit: fewer trees than the kept ones");
    Weighting weighting;
    weighting.per_sample = true;
    weighting.sample_weight = sample_weight;
    weighting.balanced_subsample = balanced_subsample;
    weighting.min_classes = min_classes;
    weighting.min_weight_fraction_leaf = min_weight_fraction_leaf;
    weighting.bagging = bagging;
    fit_trees(X, y, weighting);
}

void RandomForestClassification::fit_trees(MatrixView X, const double* y,
                                           const Weighting& weighting) {
    // Bad input is refused before anything changes (the engine included).
    DecisionTreeClassification::check_training_data(X);
    const std::size_t n = X.n, m = X.m;
    const std::vector<std::int32_t> labels = DecisionTreeClassification::truncate_labels(y, n);
    std::int32_t label_bound = 0;  // classes of the labels: the largest one plus one
    for (std::int32_t l : labels) label_bound = std::max(label_bound, l + 1);

    initialized = true;
    if (n_trees < 0) {
        n_features = static_cast<std::int32_t>(m);
        trees.clear();
        fitted = false;
        classes = 0;
        throw std::length_error("vector::_M_default_append");
    }
    const Bagging& bagging = weighting.bagging;
    const std::size_t T = bagging.total_trees < 0 ? static_cast<std::size_t>(n_trees)
                                                  : static_cast<std::size_t>(bagging.total_trees);
    // Trees 0 .. K-1 are kept from the fitted forest (checked by fit_weighted).
    const std::size_t K = bagging.kept_trees;
    // Draws per bootstrap sample; 0 without bootstrap.
    const std::size_t D = !bagging.bootstrap ? 0 : bagging.draws == 0 ? n : bagging.draws;
    // Everything is grown into locals and committed at the end: a fit that
    // fails or is interrupted leaves the previous forest (and the engine)
    // exactly as they were.
    const std::mt19937 rng_before = rng;
    // Tree t's bootstrap sample is drawn from `starts[t]`, the engine as it
    // stands before that sample's draws: the forest's engine runs through
    // every tree's draws in tree order and sample order, as if the samples
    // were drawn up front, while each sample itself is drawn (again) only
    // when its tree is grown, so no more than one sample per running tree is
    // ever held. With a seed, each tree has an engine of its own instead.
    std::vector<std::mt19937> starts;
    std::vector<std::uint32_t> tree_seeds(T);
    std::uniform_int_distribution<std::uint32_t> draw(0, static_cast<std::uint32_t>(n - 1));
    // What each tree's sample is drawn from (see bag_seeds).
    std::vector<std::int32_t> seeds_of_bags(T, 0), draws_of_bags(T, -1), rows_of_bags(T, 0);
    if (seed_) {
        // Tree t's streams: 2t for its bootstrap sample, 2t + 1 for its
        // feature draws.
        for (std::size_t t = K; t < T; ++t) {
            tree_seeds[t] = derive_seed(*seed_, 2 * t + 1);
            seeds_of_bags[t] = static_cast<std::int32_t>(derive_seed(*seed_, 2 * t));
            draws_of_bags[t] = static_cast<std::int32_t>(D);
            rows_of_bags[t] = static_cast<std::int32_t>(n);
        }
    } else {
        starts.resize(T);
        for (std::size_t t = K; t < T; ++t) {
            starts[t] = rng;
            for (std::size_t j = 0; j < D; ++j) draw(rng);
        }
        // Every tree's feature draws are derived from the value the engine
        // would give next, read from a copy: the engine itself serves the
        // bootstrap samples only, so that successive fits continue one
        // bootstrap stream, while each fit (which starts from another engine
        // state) still gets feature draws of its own.
        std::mt19937 peek = rng;
        const std::uint64_t base = peek();
        for (std::size_t t = K; t < T; ++t) tree_seeds[t] = derive_seed(base, t);
    }
    // The kept trees keep their records (unknown when the forest has none).
    const RandomForestClassification& source = bagging.kept_from ? *bagging.kept_from : *this;
    const bool recorded = source.bag_draws.size() == source.trees.size();
    for (std::size_t t = 0; t < K; ++t) {
        seeds_of_bags[t] = recorded ? source.bag_seeds[t] : 0;
        draws_of_bags[t] = recorded ? source.bag_draws[t] : -1;
        rows_of_bags[t] = recorded ? source.bag_rows[t] : 0;
    }

    std::vector<std::unique_ptr<DecisionTreeClassification>> grown(T);
    auto grow_tree = [&](std::size_t t) {
        auto tree = std::make_unique<DecisionTreeClassification>(
            max_depth, min_samples_split, max_bins, tree_mode, tree_split_mode, min_samples_leaf,
            max_leaf_nodes, min_impurity_decrease, max_features);
        tree->set_seed(Seed(tree_seeds[t]));
        tree->set_growth_options(tree_options_);
        // The tree depends only on how often each sample was drawn: count the
        // draws, then hand the tree the drawn samples in increasing order
        // (which reads the feature columns front to back) with their counts.
        std::vector<std::int32_t> multiplicity(n, D == 0 ? 1 : 0);
        std::uniform_int_distribution<std::uint32_t> pick = draw;
        if (D == 0) {
            // No bootstrap: every sample once.
        } else if (seed_) {
            Engine engine = make_engine(seed_, 2 * t);
            for (std::size_t j = 0; j < D; ++j) ++multiplicity[pick(engine)];
        } else {
            std::mt19937 engine = starts[t];
            for (std::size_t j = 0; j < D; ++j) ++multiplicity[pick(engine)];
        }
        if (weighting.sample_weight || weighting.balanced_subsample ||
            weighting.min_weight_fraction_leaf > 0.0) {
            tree->set_min_weight_fraction_leaf(weighting.min_weight_fraction_leaf);
            // Real weights: the draws times the sample weights (times the
            // class balance of the draws), the samples of weight zero left
            // out as if never drawn.
            std::vector<double> balance;
            if (weighting.balanced_subsample) {
                std::vector<double> drawn(static_cast<std::size_t>(label_bound), 0.0);
                for (std::size_t i = 0; i < n; ++i)
                    if (labels[i] >= 0)
                        drawn[static_cast<std::size_t>(labels[i])] += multiplicity[i];
                double present = 0.0, draws = 0.0;
                for (double d : drawn) {
                    present += d > 0.0;
                    draws += d;
                }
                balance.resize(drawn.size());
                for (std::size_t c = 0; c < drawn.size(); ++c)
                    balance[c] = drawn[c] > 0.0 ? draws / (present * drawn[c]) : 0.0;
            }
            std::vector<std::int32_t> sample;
            std::vector<double> weights;
            for (std::size_t i = 0; i < n; ++i) {
                if (multiplicity[i] == 0) continue;
                double w = static_cast<double>(multiplicity[i]);
                if (weighting.sample_weight) w *= weighting.sample_weight[i];
                if (weighting.balanced_subsample)
                    w *= labels[i] >= 0 ? balance[static_cast<std::size_t>(labels[i])] : 0.0;
                if (!(w > 0.0)) continue;
                sample.push_back(static_cast<std::int32_t>(i));
                weights.push_back(w);
            }
            std::vector<std::int32_t>().swap(multiplicity);
            if (sample.empty())
                throw std::invalid_argument(
                    "fit: the bootstrap sample of a tree holds no sample of positive weight, "
                    "so no class to learn; give more samples a positive weight");
            tree->fit_weighted(X, labels.data(), std::move(sample), std::move(weights),
                               weighting.min_classes);
            grown[t] = std::move(tree);
            return;
        }
        std::size_t distinct = 0;
        for (std::size_t i = 0; i < n; ++i) distinct += multiplicity[i] != 0;
        std::vector<std::int32_t> sample(distinct), weights(distinct);
        for (std::size_t i = 0, k = 0; i < n; ++i)
            if (multiplicity[i] != 0) {
                sample[k] = static_cast<std::int32_t>(i);
                weights[k++] = multiplicity[i];
            }
        std::vector<std::int32_t>().swap(multiplicity);
        // The tree reads the bootstrap rows of X in place: the same tree as
        // on a copied sample, without the copy.
        if (weighting.per_sample)
            tree->fit_distinct_samples(X, labels.data(), std::move(sample), std::move(weights),
                                       weighting.min_classes);
        else
            tree->fit_distinct(X, labels.data(), std::move(sample), std::move(weights));
        grown[t] = std::move(tree);
    };
    try {
        // Trees are grown in parallel, a wave at a time; between waves the
        // calling thread checks for an interrupt (Ctrl-C), which ends the fit
        // and keeps the previous forest.
        const std::size_t wave =
            4 * static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
        for (std::size_t first = K; first < T; first += wave) {
            poll_interrupt();
            const std::size_t count = std::min(wave, T - first);
            parallel_ranges(count, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t t = begin; t != end; ++t) grow_tree(first + t);
            });
        }
    } catch (...) {
        rng = rng_before;
        throw;
    }
    for (std::size_t t = 0; t < K; ++t)
        grown[t] = &source == this ? std::move(trees[t])
                                   : std::make_unique<DecisionTreeClassification>(*source.trees[t]);
    std::int32_t grown_classes = 0;
    for (const auto& tree : grown) grown_classes = std::max(grown_classes, tree->n_classes());
    n_features = static_cast<std::int32_t>(m);
    n_trees = static_cast<std::int32_t>(T);
    trees = std::move(grown);
    classes = grown_classes;
    bag_seeds = std::move(seeds_of_bags);
    bag_draws = std::move(draws_of_bags);
    bag_rows = std::move(rows_of_bags);
    fitted = true;
}

std::vector<double> RandomForestClassification::oob_probabilities(MatrixView X,
                                                                  std::size_t* never_out) const {
    if (!fitted) throw std::invalid_argument(kNotFitted);
    check_feature_count(X.m, static_cast<std::size_t>(n_features));
    const std::size_t n = X.n, m = X.m, T = trees.size();
    const bool recorded = bag_draws.size() == T;
    for (std::size_t t = 0; t < T; ++t) {
        if (!recorded || bag_draws[t] < 0)
            throw std::invalid_argument(
                "the out-of-bag samples of tree " + std::to_string(t) +
                " are unknown (it was not grown from a seed, or was loaded from an older state)");
        if (bag_draws[t] > 0 && static_cast<std::size_t>(bag_rows[t]) != n)
            throw std::invalid_argument("tree " + std::to_string(t) + " was grown on " +
                                        std::to_string(bag_rows[t]) + " samples, X has " +
                                        std::to_string(n));
    }
    const std::size_t C = static_cast<std::size_t>(classes);
    const std::size_t size = checked_mul(n, C, "RandomForestClassification out-of-bag estimates");
    check_allocation(size, sizeof(double), "RandomForestClassification out-of-bag estimates");
    std::vector<double> sums(size, 0.0);
    std::vector<std::int32_t> counts(n, 0);
    // A wave of trees at a time: each tree of the wave draws its bootstrap
    // sample again and writes the leaf that each of its out-of-bag samples
    // reaches (-1 for the samples it drew); then the samples' sums take the
    // wave's leaves tree by tree in tree order, samples in parallel, so the
    // result does not depend on the scheduling.
    const std::size_t wave = std::min<std::size_t>(
        T, 4 * static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
    std::vector<std::vector<std::int32_t>> leaves(wave);
    const std::size_t B = DecisionTreeClassification::block_rows(m);
    for (std::size_t first = 0; first < T; first += wave) {
        poll_interrupt();
        const std::size_t count = std::min(wave, T - first);
        parallel_ranges(count, 1, [&](std::size_t begin, std::size_t end) {
            std::vector<double> rows(B * m);
            std::vector<std::int32_t> block_leaf(B);
            std::vector<std::size_t> picked(B);
            for (std::size_t w = begin; w != end; ++w) {
                const std::size_t t = first + w;
                std::vector<std::int32_t>& leaf = leaves[w];
                leaf.assign(n, -1);
                if (bag_draws[t] == 0) continue;  // no bootstrap: nothing left out
                // -2 marks an out-of-bag sample until its leaf is known.
                std::fill(leaf.begin(), leaf.end(), -2);
                Engine engine(static_cast<std::uint32_t>(bag_seeds[t]));
                std::uniform_int_distribution<std::uint32_t> pick(
                    0, static_cast<std::uint32_t>(n - 1));
                for (std::int32_t j = 0; j < bag_draws[t]; ++j) leaf[pick(engine)] = -1;
                const DecisionTreeClassification& tree = *trees[t];
                std::size_t held = 0;
                auto flush = [&] {
                    tree.leaves_of_rows(rows.data(), m, held, block_leaf.data());
                    for (std::size_t k = 0; k < held; ++k) leaf[picked[k]] = block_leaf[k];
                    held = 0;
                };
                for (std::size_t i = 0; i < n; ++i) {
                    if (leaf[i] != -2) continue;
                    double* row = rows.data() + held * m;
                    for (std::size_t j = 0; j < m; ++j) row[j] = X(i, j);
                    picked[held++] = i;
                    if (held == B) flush();
                }
                if (held > 0) flush();
            }
        });
        parallel_ranges(n, 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t w = 0; w < count; ++w) {
                const DecisionTreeClassification& tree = *trees[first + w];
                const std::size_t tree_classes = static_cast<std::size_t>(tree.n_classes());
                const std::int32_t* leaf = leaves[w].data();
                for (std::size_t i = begin; i != end; ++i) {
                    if (leaf[i] < 0) continue;
                    const double* p = tree.leaf_probabilities(leaf[i]);
                    double* s = sums.data() + i * C;
                    for (std::size_t c = 0; c < tree_classes; ++c) s[c] += p[c];
                    ++counts[i];
                }
            }
        });
    }
    std::size_t never = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double* s = sums.data() + i * C;
        if (counts[i] == 0) {
            ++never;
            std::fill(s, s + C, std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        const double inv = 1.0 / static_cast<double>(counts[i]);
        for (std::size_t c = 0; c < C; ++c) s[c] *= inv;
    }
    if (never_out) *never_out = never;
    return sums;
}

std::vector<std::int32_t> RandomForestClassification::tree_samples(std::size_t t) const {
    if (!fitted) throw std::invalid_argument(kNotFitted);
    if (t >= trees.size())
        throw std::invalid_argument("tree_samples: no tree " + std::to_string(t) +
                                    " (the forest has " + std::to_string(trees.size()) + ")");
    if (bag_draws.size() != trees.size() || bag_draws[t] < 0)
        throw std::invalid_argument(
            "the samples of tree " + std::to_string(t) +
            " are unknown (it was not grown from a seed, or was loaded from an older state)");
    const std::size_t n = static_cast<std::size_t>(bag_rows[t]);
    // The counts come from the fit or a checked state (draws <= rows); a
    // state's counts are not trusted to fit in memory.
    check_allocation(bag_draws[t] == 0 ? n : static_cast<std::size_t>(bag_draws[t]),
                     sizeof(std::int32_t), "the samples of a forest tree");
    std::vector<std::int32_t> samples;
    if (bag_draws[t] == 0) {
        samples.resize(n);
        std::iota(samples.begin(), samples.end(), 0);
        return samples;
    }
    // The draws of the fit (and of oob_probabilities), from the same engine.
    samples.resize(static_cast<std::size_t>(bag_draws[t]));
    Engine engine(static_cast<std::uint32_t>(bag_seeds[t]));
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(n - 1));
    for (std::int32_t& s : samples) s = static_cast<std::int32_t>(pick(engine));
    return samples;
}

void RandomForestClassification::check_query(MatrixView X) const {
    if (n_trees < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    if (!fitted) throw std::invalid_argument(kNotFitted);
    check_feature_count(X.m, static_cast<std::size_t>(n_features));
}

void RandomForestClassification::add_probabilities(const double* rows, std::size_t m,
                                                   std::size_t count, std::int32_t* leaf,
                                                   double* sums) const {
    const std::size_t C = static_cast<std::size_t>(classes);
    for (const auto& tree : trees) tree->add_probabilities(rows, m, count, leaf, sums, C);
}

std::vector<double> RandomForestClassification::predict_view(MatrixView X) {
    check_query(X);
    check_allocation(X.n, sizeof(double), "RandomForestClassification.predict output");
    std::vector<double> out(X.n, 0.0);
    const std::size_t T = trees.size();
    if (T == 0 || X.n == 0) return out;
    const std::size_t C = static_cast<std::size_t>(classes);
    if (C <= kDenseVoteClasses) {
        // Per sample and class of a block: the number of votes and the tree
        // that cast the first one. The winner has the most votes; among
        // labels with as many, the one whose first vote came last.
        DecisionTreeClassification::for_each_row_block(
            X, [&](std::size_t begin, std::size_t count, const double* rows, std::int32_t* leaf) {
                std::vector<std::int32_t> votes(count * C, 0), first(count * C);
                for (std::size_t t = 0; t < T; ++t) {
                    const DecisionTreeClassification& tree = *trees[t];
                    tree.leaves_of_rows(rows, X.m, count, leaf);
                    for (std::size_t j = 0; j < count; ++j) {
                        const std::size_t cell =
                            j * C + static_cast<std::size_t>(tree.leaf_class(leaf[j]));
                        if (votes[cell]++ == 0) first[cell] = static_cast<std::int32_t>(t);
                    }
                }
                for (std::size_t j = 0; j < count; ++j) {
                    const std::int32_t* v = votes.data() + j * C;
                    const std::int32_t* f = first.data() + j * C;
                    std::size_t best = 0;
                    for (std::size_t c = 1; c < C; ++c)
                        if (v[c] > v[best] || (v[c] == v[best] && v[c] > 0 && f[c] > f[best]))
                            best = c;
                    out[begin + j] = static_cast<double>(best);
                }
            });
        return out;
    }
    DecisionTreeClassification::for_each_row_block(
        X, [&](std::size_t begin, std::size_t count, const double* rows, std::int32_t* leaf) {
            // Every tree over the block, so each tree is read once per block.
            std::vector<std::int32_t> votes(T * count);
            for (std::size_t t = 0; t < T; ++t) {
                const DecisionTreeClassification& tree = *trees[t];
                tree.leaves_of_rows(rows, X.m, count, leaf);
                for (std::size_t j = 0; j < count; ++j)
                    votes[t * count + j] = tree.leaf_class(leaf[j]);
            }
            VoteTally tally(classes);
            for (std::size_t j = 0; j < count; ++j) {
                for (std::size_t t = 0; t < T; ++t) tally.add(votes[t * count + j]);
                out[begin + j] = tally.winner_and_reset();
            }
        });
    return out;
}

std::vector<double> RandomForestClassification::predict_proba_view(MatrixView X) {
    check_query(X);
    const std::size_t T = trees.size();
    // No tree: every sample is predicted as class 0, with certainty.
    const std::size_t C = T == 0 ? 1 : static_cast<std::size_t>(classes);
    const std::size_t size = checked_mul(X.n, C, "RandomForestClassification.predict_proba");
    check_allocation(size, sizeof(double), "RandomForestClassification.predict_proba output");
    if (T == 0) return std::vector<double>(size, 1.0);
    std::vector<double> out(size, 0.0);
    const double inv = 1.0 / static_cast<double>(T);
    DecisionTreeClassification::for_each_row_block(
        X, [&](std::size_t begin, std::size_t count, const double* rows, std::int32_t* leaf) {
            add_probabilities(rows, X.m, count, leaf, out.data() + begin * C);
            for (std::size_t x = begin * C; x != (begin + count) * C; ++x) out[x] *= inv;
        });
    return out;
}

namespace {

// The flat input of the vector operations must hold exactly n*m values.
MatrixView query_view(const std::vector<double>& X, unsigned long n, unsigned long m) {
    const std::size_t expected = checked_mul(n, m, "RandomForestClassification input");
    if (X.size() != expected)
        throw std::invalid_argument("X has " + std::to_string(X.size()) +
                                    " values but n_samples x n_features is " +
                                    std::to_string(expected));
    return MatrixView(X.data(), n, m);
}

}  // namespace

std::vector<double> RandomForestClassification::predict(const std::vector<double>& X,
                                                        unsigned long n, unsigned long m) {
    return predict_view(query_view(X, n, m));
}

std::vector<double> RandomForestClassification::predict_proba(const std::vector<double>& X,
                                                              unsigned long n, unsigned long m) {
    return predict_proba_view(query_view(X, n, m));
}

std::vector<double> RandomForestClassification::feature_importances() const {
    return mean_importances(false);
}

std::vector<double> RandomForestClassification::weighted_feature_importances() const {
    return mean_importances(true);
}

std::vector<double> RandomForestClassification::mean_importances(bool weighted) const {
    if (!fitted) throw std::invalid_argument(kNotFitted);
    std::vector<double> importances(static_cast<std::size_t>(n_features), 0.0);
    if (trees.empty()) return importances;
    // The weighted mean counts only the trees with a split, whose
    // importances sum to 1 (a tree without one has all zeros, nothing to
    // share out); the other, every tree.
    std::size_t counted = 0;
    for (const auto& tree : trees) {
        const std::vector<double> v =
            weighted ? tree->weighted_feature_importances() : tree->feature_importances();
        if (weighted && !(std::accumulate(v.begin(), v.end(), 0.0) > 0.0)) continue;
        for (std::size_t f = 0; f < importances.size(); ++f) importances[f] += v[f];
        ++counted;
    }
    if (counted == 0) return importances;
    const double inv = 1.0 / static_cast<double>(counted);
    for (double& v : importances) v *= inv;
    return importances;
}

}  // namespace quorbin
