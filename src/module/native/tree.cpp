// What the front needs from the tree and the forest beyond their
// c_quorbin_core methods: class codes and class probabilities as arrays (the
// forest's codes by soft vote), with X refused when it holds NaN or
// infinity, and the class count of the last fit.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix_utils.hpp"
#include "core/validation.hpp"
#include "module/common/array_adapters.hpp"
#include "module/native/native_module.hpp"
#include "tree/decision_tree.hpp"
#include "tree/random_forest.hpp"

namespace quorbin {
namespace native {

namespace {

using adapters::InputArray;
using adapters::OutputArray;

// Takes the largest class count over the trees, so trees with 3 and 2 classes give 3. Empty slots
// in the list are skipped, and a forest without trees gives 0, unlike the prediction functions
// below, which then work with one class.
int forest_classes(const RandomForestClassification& forest) {
    int classes = 0;
    for (const auto& tree : forest.get_trees())
        if (tree) classes = std::max(classes, tree->n_classes());
    return classes;
}

// The tree's row-block walk over X, each block checked for NaN and infinity
// right after it is gathered (while it is in cache), so that refusing
// non-finite input costs no separate pass over X. A body runs only on clean
// blocks; any other block stops the walk and the call throws.
template <class Body>
void finite_row_blocks(const MatrixView& X, Body&& body) {
    // Atomic, so that blocks handled on different threads may read and clear the flag without a
    // data race.
    std::atomic<bool> clean{true};
    DecisionTreeClassification::for_each_row_block(
        X, [&](std::size_t begin, std::size_t count, const double* rows, std::int32_t* leaf) {
            // A return leaves only the current block. Later blocks enter here again and go
            // straight back out. Relaxed order is enough because the flag guards no other data: a
            // block that misses the change merely does work whose result is thrown away.
            if (!clean.load(std::memory_order_relaxed)) return;
            // The gathered rows lie one after another with X.m values each, so a block of 4 rows
            // and 3 features is checked as one run of 12 values.
            if (!block_all_finite(rows, count * X.m)) {
                clean.store(false, std::memory_order_relaxed);
                return;
            }
            body(begin, count, rows, leaf);
        });
    // Judged only once the walk is over. By then earlier blocks may have written their part of the
    // output, so a caller must not hand that output on when this throws. The callers below keep it
    // in a local array that is dropped with the exception.
    if (!clean.load()) non_finite_input();
}

// Predicted class code (0 .. C-1) of every sample, as int64: NumPy's index
// type, so that the front turns codes into labels without converting them
// (or returns them as they are when the labels are 0 .. C-1).
py::array_t<std::int64_t> tree_codes(DecisionTreeClassification& tree, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict");
    // Runs before the output is allocated and the GIL is released, so a refused query costs
    // neither.
    tree.check_query(in.view);
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(in.view.n));
    // The raw pointer is fetched while the GIL is still held. The block bodies write through it
    // and touch no Python object, which is what lets them run without the GIL.
    std::int64_t* codes = out.mutable_data();
    bindings::without_gil([&] {
        finite_row_blocks(in.view, [&](std::size_t begin, std::size_t count, const double* rows,
                                       std::int32_t* leaf) {
            // Two steps per block: the rows are first sent down the tree, which leaves one leaf
            // number per row in the scratch array, and the numbers are then turned into class
            // codes.
            tree.leaves_of_rows(rows, in.view.m, count, leaf);
            // j counts within the block and begin places it in X: with begin 512, row 3 of the
            // block is written to codes[515]. Blocks cover separate row ranges, so their writes
            // need no lock.
            for (std::size_t j = 0; j < count; ++j) codes[begin + j] = tree.leaf_class(leaf[j]);
        });
    });
    return out;
}

// The (n, C) leaf distributions of every sample (C = n_classes(tree)).
OutputArray tree_probabilities(DecisionTreeClassification& tree, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict_proba");
    tree.check_query(in.view);
    // C is both the width of an output row and the number of values copied from each leaf, so it
    // is read once and used for both.
    const std::size_t C = static_cast<std::size_t>(tree.n_classes());
    // The size is checked before the array is made. For 1,000,000 samples and 10 classes it is
    // 10,000,000 doubles, or 80 MB.
    check_allocation(checked_mul(in.view.n, C, "predict_proba output"), sizeof(double),
                     "predict_proba output");
    OutputArray out({static_cast<py::ssize_t>(in.view.n), static_cast<py::ssize_t>(C)});
    double* proba = out.mutable_data();
    bindings::without_gil([&] {
        finite_row_blocks(in.view, [&](std::size_t begin, std::size_t count, const double* rows,
                                       std::int32_t* leaf) {
            tree.leaves_of_rows(rows, in.view.m, count, leaf);
            for (std::size_t j = 0; j < count; ++j) {
                const double* p = tree.leaf_probabilities(leaf[j]);
                // Output rows are stored one after another, C values each. With begin 2, j 1 and C
                // 3 the leaf's values go to positions 9 to 11.
                std::copy(p, p + C, proba + (begin + j) * C);
            }
        });
    });
    return out;
}

// The forest's mean class probabilities (n, C): every tree's leaf tables
// summed in tree order into the output rows of a block while it is in cache,
// then scaled by 1 / (number of trees).
OutputArray forest_probabilities(RandomForestClassification& forest, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict_proba");
    forest.check_query(in.view);
    // The tree count is fixed here, before the walk, and serves as both the divisor of the mean
    // and the test for an empty forest.
    const std::size_t T = forest.get_trees().size();
    // Without trees every sample is class 0 with certainty (as the core's
    // own predict_proba).
    const std::size_t C = T == 0 ? 1 : static_cast<std::size_t>(forest.n_classes());
    check_allocation(checked_mul(in.view.n, C, "predict_proba output"), sizeof(double),
                     "predict_proba output");
    OutputArray out({static_cast<py::ssize_t>(in.view.n), static_cast<py::ssize_t>(C)});
    double* proba = out.mutable_data();
    // The case T == 0 avoids a division by zero. With 4 trees the factor is 0.25.
    const double inv = T == 0 ? 1.0 : 1.0 / static_cast<double>(T);
    bindings::without_gil([&] {
        finite_row_blocks(in.view, [&](std::size_t begin, std::size_t count, const double* rows,
                                       std::int32_t* leaf) {
            double* block = proba + begin * C;
            // A new NumPy array is not zeroed and add_probabilities adds to what it finds, so the
            // rows must start at 0. Without trees the 1.0 written here is already the final answer
            // for the single column, hence the return right after.
            std::fill(block, block + count * C, T == 0 ? 1.0 : 0.0);
            if (T == 0) return;
            // The leaf array is only working space for this call. What matters is the block, which
            // afterwards holds sums over the trees, not yet means.
            forest.add_probabilities(rows, in.view.m, count, leaf, block);
            // Turns sums into means: a class whose share over 4 trees adds up to 2.0 ends at 0.5.
            // forest_codes multiplies by the same factor, and the two must stay alike for its
            // codes to match the arg-max of these rows.
            for (std::size_t x = 0; x != count * C; ++x) block[x] *= inv;
        });
    });
    return out;
}

// Soft vote: the class code (0 .. C-1, int64) of highest mean probability
// over the trees for every sample; among equal means the lowest code. The
// means are those forest_probabilities returns, so this is the arg-max of
// its rows, without the (n, C) table.
py::array_t<std::int64_t> forest_codes(RandomForestClassification& forest, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict");
    forest.check_query(in.view);
    const std::size_t T = forest.get_trees().size();
    const std::size_t C = T == 0 ? 1 : static_cast<std::size_t>(forest.n_classes());
    // One code per sample is all that is allocated at full length; the class sums live in a small
    // table inside each block.
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(in.view.n));
    std::int64_t* codes = out.mutable_data();
    const double inv = T == 0 ? 1.0 : 1.0 / static_cast<double>(T);
    // The block's sums are taken over sub-blocks of at most kSumValues
    // values, so that many classes do not make the table large.
    constexpr std::size_t kSumValues = 8192;
    // With 10 classes this gives 819 rows per sub-block. With 10000 classes the division gives 0
    // and the maximum lifts it to 1, since a step of 0 would keep the loop below from advancing;
    // the table then holds one row of 10000 values.
    const std::size_t sub_rows = std::max<std::size_t>(1, kSumValues / C);
    const std::size_t m = in.view.m;
    bindings::without_gil([&] {
        finite_row_blocks(in.view, [&](std::size_t begin, std::size_t count, const double* rows,
                                       std::int32_t* leaf) {
            // With one class or no trees there is nothing to choose, so the trees are not walked.
            // The block has still passed the check for NaN and infinity, because a body runs only
            // after it.
            if (T == 0 || C < 2) {
                std::fill(codes + begin, codes + begin + count, 0);
                return;
            }
            // Allocated inside the body, so each block has a table of its own. It is sized for the
            // smaller of block and sub-block: 512 rows and 100 classes give sub-blocks of 81 rows
            // and 8100 values.
            std::vector<double> sums(std::min(count, sub_rows) * C);
            for (std::size_t first = 0; first < count; first += sub_rows) {
                // The last sub-block may be short: 200 rows in steps of 81 are handled as 81, 81
                // and 38.
                const std::size_t rows_here = std::min(sub_rows, count - first);
                // The table is reused from one sub-block to the next, and add_probabilities
                // accumulates, so the old sums must be cleared first.
                std::fill_n(sums.begin(), rows_here * C, 0.0);
                // The row pointer moves on by first rows of m values, while the leaf scratch and
                // the table are used from their start each time. Both are large enough, as
                // rows_here exceeds neither count nor sub_rows.
                forest.add_probabilities(rows + first * m, m, rows_here, leaf, sums.data());
                for (std::size_t j = 0; j < rows_here; ++j) {
                    const double* row = sums.data() + j * C;
                    // Means are compared, not raw sums. Two sums that differ in the last bit can
                    // round to the same mean, and the tie must then go to the lower code, as in an
                    // arg-max over the rows of forest_probabilities.
                    double best_value = row[0] * inv;
                    std::int64_t best = 0;
                    for (std::size_t c = 1; c < C; ++c) {
                        const double v = row[c] * inv;
                        // The strict comparison is what gives ties to the lowest code: means of
                        // 0.4, 0.4 and 0.2 yield class 0. With >= the result would be class 1.
                        if (v > best_value) {
                            best_value = v;
                            best = static_cast<std::int64_t>(c);
                        }
                    }
                    codes[begin + first + j] = best;
                }
            }
        });
    });
    return out;
}

// The sample weights of a weighted fit: n finite, non-negative values.
adapters::TargetInput read_weights(const InputArray& w, std::size_t n) {
    // The dimension is tested first, so that shape(0) is read only from an array that has exactly
    // one axis.
    if (w.ndim() != 1 || static_cast<std::size_t>(w.shape(0)) != n)
        throw py::value_error("fit: sample_weight must hold one value per sample (" +
                              std::to_string(n) + ")");
    adapters::TargetInput in = adapters::read_targets(w, n);
    for (std::size_t i = 0; i < n; ++i)
        if (!(in.data[i] >= 0.0 && std::isfinite(in.data[i])))
            throw py::value_error("fit: sample_weight must be finite and non-negative");
    return in;
}

// A tree grown with real sample weights: the samples of positive weight,
// each weighing its weight in the counts and counting once in the stopping
// rules; the class count is at least n_classes.
void tree_fit_weighted(DecisionTreeClassification& tree, const InputArray& X, const InputArray& y,
                       const InputArray& sample_weight, std::int32_t n_classes,
                       double min_weight_fraction_leaf) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "fit");
    DecisionTreeClassification::check_training_data(in.view);
    const adapters::TargetInput target = adapters::read_targets(y, in.view.n);
    // The labels keep the full length n and are looked up by original sample number, so they are
    // not thinned out together with the weights below.
    const std::vector<std::int32_t> labels =
        DecisionTreeClassification::truncate_labels(target.data, in.view.n);
    const adapters::TargetInput w = read_weights(sample_weight, in.view.n);
    // The two vectors run in parallel: weights[k] belongs to sample indices[k]. Weights of 2, 0
    // and 0.5 give indices 0 and 2 with weights 2 and 0.5. Anything pushed to one must be pushed
    // to the other.
    std::vector<std::int32_t> indices;
    std::vector<double> weights;
    for (std::size_t i = 0; i < in.view.n; ++i)
        if (w.data[i] > 0.0) {
            indices.push_back(static_cast<std::int32_t>(i));
            weights.push_back(w.data[i]);
        }
    // Weights that are all zero pass read_weights, as each is valid alone, so the empty selection
    // is caught here. The same happens when X has no rows and gets this far.
    if (indices.empty()) throw py::value_error("fit: no sample has a positive weight");
    // Stored on the tree before the fit that is to use it, and after the input checks above, so
    // that input they refuse leaves the tree's setting as it was.
    tree.set_min_weight_fraction_leaf(min_weight_fraction_leaf);
    bindings::without_gil([&] {
        // The index and weight vectors are handed over and must not be used afterwards; the labels
        // are lent and stay alive in this function until the fit returns.
        tree.fit_weighted(in.view, labels.data(), std::move(indices), std::move(weights), n_classes,
                          true);
    });
}

// The growth options of the next fits (see TreeGrowthOptions); monotonic is
// None or one entry (-1, 0 or 1) per feature.
TreeGrowthOptions growth_options(double min_weight_fraction_leaf, bool random_thresholds,
                                 const py::object& monotonic, double ccp_alpha,
                                 double impurity_scale, bool pure_nodes_are_leaves,
                                 bool strict_leaf_budget) {
    // Only collects the values in a struct. The monotonic entries are checked here, while the
    // numbers and flags are passed on as given.
    TreeGrowthOptions options;
    options.pure_nodes_are_leaves = pure_nodes_are_leaves;
    options.strict_leaf_budget = strict_leaf_budget;
    options.min_weight_fraction_leaf = min_weight_fraction_leaf;
    options.random_thresholds = random_thresholds;
    // None adds no entries, so the list is left as the options were constructed.
    if (!monotonic.is_none()) {
        // The flags make NumPy deliver contiguous int64 data, converting a strided or differently
        // typed array where needed. That is what allows plain indexing through v below.
        const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> cst(monotonic);
        if (cst.ndim() != 1) throw py::value_error("monotonic constraints must be one-dimensional");
        const std::int64_t* v = cst.data();
        for (py::ssize_t j = 0; j < cst.shape(0); ++j) {
            // The range is tested on the 64-bit value, before the cast. Narrowed first, 256 would
            // become 0 and pass as a valid entry.
            if (v[j] < -1 || v[j] > 1)
                throw py::value_error("monotonic constraints must be -1, 0 or 1");
            options.monotonic.push_back(static_cast<std::int8_t>(v[j]));
        }
    }
    options.ccp_alpha = ccp_alpha;
    options.impurity_scale = impurity_scale;
    return options;
}

// Sets the whole group of options in one call, so a caller who wants to change one must pass the
// others again. The struct is built first: if a monotonic entry is refused, the tree is not
// touched.
void tree_set_options(DecisionTreeClassification& tree, double min_weight_fraction_leaf,
                      bool random_thresholds, const py::object& monotonic, double ccp_alpha,
                      double impurity_scale, bool pure_nodes_are_leaves, bool strict_leaf_budget) {
    tree.set_growth_options(growth_options(min_weight_fraction_leaf, random_thresholds, monotonic,
                                           ccp_alpha, impurity_scale, pure_nodes_are_leaves,
                                           strict_leaf_budget));
}

// The forest variant takes no weight fraction and no random thresholds and fills them with 0.0 and
// false. The weight fraction of a forest is given to forest_fit_weighted instead.
void forest_set_tree_options(RandomForestClassification& forest, const py::object& monotonic,
                             double ccp_alpha, double impurity_scale, bool pure_nodes_are_leaves,
                             bool strict_leaf_budget) {
    forest.set_tree_options(growth_options(0.0, false, monotonic, ccp_alpha, impurity_scale,
                                           pure_nodes_are_leaves, strict_leaf_budget));
}

// Node index (pre-order, as in the tree's node list) of the leaf each sample
// reaches, int64.
py::array_t<std::int64_t> tree_apply(DecisionTreeClassification& tree, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "apply");
    tree.check_query(in.view);
    // Maps leaf numbers to node indices. It is built once before the walk and only read by the
    // blocks, so they can share it.
    const std::vector<std::int32_t> node_of = tree.leaf_nodes();
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(in.view.n));
    std::int64_t* nodes = out.mutable_data();
    bindings::without_gil([&] {
        finite_row_blocks(in.view, [&](std::size_t begin, std::size_t count, const double* rows,
                                       std::int32_t* leaf) {
            // Yields leaf numbers, which are not node indices; the loop below translates them. If
            // node_of is {1, 3, 4}, a row with leaf number 1 is reported at node 3.
            tree.leaves_of_rows(rows, in.view.m, count, leaf);
            for (std::size_t j = 0; j < count; ++j)
                nodes[begin + j] = node_of[static_cast<std::size_t>(leaf[j])];
        });
    });
    return out;
}

// The fitted tree's node arrays (see TreeNodeTable), as a dict of NumPy
// arrays named after the fields of scikit-learn's tree nodes: int64
// left_child, right_child, feature and n_node_samples, float64 threshold,
// impurity and weighted_n_node_samples, and value of shape (nodes, C).
py::dict tree_nodes(const DecisionTreeClassification& tree) {
    if (!tree.is_fitted()) throw py::value_error("tree_nodes: the tree is not fitted");
    TreeNodeTable table;
    // The table is plain C++ data and can be filled without the GIL. The NumPy arrays are created
    // after this line, when the GIL is held again.
    bindings::without_gil([&] { table = tree.node_table(); });
    // The node count is taken from one column and used for all, so the table must keep its
    // per-node columns equally long; the helpers below copy a whole vector into an array of N
    // entries.
    const py::ssize_t N = static_cast<py::ssize_t>(table.left.size());
    // Copies element by element, which widens each 32-bit value to int64 on the way; negative
    // markers such as -1 keep their value.
    auto integers = [N](const std::vector<std::int32_t>& v) {
        py::array_t<std::int64_t> a(N);
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    };
    auto reals = [N](const std::vector<double>& v) {
        OutputArray a(N);
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    };
    // The table holds the class values flat, node after node, in the row order of a new NumPy
    // array, so one copy fills it: class c of node i is at i * n_classes + c.
    OutputArray value({N, static_cast<py::ssize_t>(table.n_classes)});
    std::copy(table.value.begin(), table.value.end(), value.mutable_data());
    py::dict out;
    out["left_child"] = integers(table.left);
    out["right_child"] = integers(table.right);
    out["feature"] = integers(table.feature);
    out["threshold"] = reals(table.threshold);
    out["impurity"] = reals(table.impurity);
    out["n_node_samples"] = integers(table.n_samples);
    out["weighted_n_node_samples"] = reals(table.weight);
    out["value"] = value;
    // The one entry that is a single number for the whole tree and not a column over the nodes.
    out["max_depth"] = tree.depth();
    return out;
}

// Pre-order node index (int64) of the leaf every sample reaches in every
// tree of the forest, shape (n, trees).
py::array_t<std::int64_t> forest_apply(RandomForestClassification& forest, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "apply");
    forest.check_query(in.view);
    const auto& trees = forest.get_trees();
    const std::size_t T = trees.size();
    // The output grows with both samples and trees: 100,000 samples and 500 trees make 50,000,000
    // entries, or 400 MB. The size is therefore checked before anything is built.
    check_allocation(checked_mul(in.view.n, T, "apply output"), sizeof(std::int64_t),
                     "apply output");
    std::vector<std::vector<std::int32_t>> node_of(T);
    // One map per tree, since leaf numbers mean something only within their own tree. All are
    // ready before the walk, and the blocks only read them.
    for (std::size_t t = 0; t < T; ++t) node_of[t] = trees[t]->leaf_nodes();
    py::array_t<std::int64_t> out(
        {static_cast<py::ssize_t>(in.view.n), static_cast<py::ssize_t>(T)});
    std::int64_t* nodes = out.mutable_data();
    bindings::without_gil([&] {
        finite_row_blocks(in.view, [&](std::size_t begin, std::size_t count, const double* rows,
                                       std::int32_t* leaf) {
            // The whole block goes down one tree before the next is started. The leaf array is
            // overwritten in every round, so its numbers must be translated and stored before the
            // loop moves on.
            for (std::size_t t = 0; t < T; ++t) {
                trees[t]->leaves_of_rows(rows, in.view.m, count, leaf);
                const std::int32_t* map = node_of[t].data();
                // Each sample owns a row of T entries, and tree t fills column t with stride T.
                // With begin 4, j 1, T 3 and t 2 the target is 5 * 3 + 2 = 17.
                for (std::size_t j = 0; j < count; ++j)
                    nodes[(begin + j) * T + t] = map[static_cast<std::size_t>(leaf[j])];
            }
        });
    });
    return out;
}

// The samples tree t of the forest was grown on (int32; see
// RandomForestClassification::tree_samples).
py::array_t<std::int32_t> forest_tree_samples(const RandomForestClassification& forest,
                                              std::int64_t t) {
    // Negative numbers are refused before the cast below, which would turn -1 into the largest
    // size_t.
    if (t < 0) throw py::index_error("forest_tree_samples: no tree " + std::to_string(t));
    std::vector<std::int32_t> samples;
    bindings::without_gil([&] { samples = forest.tree_samples(static_cast<std::size_t>(t)); });
    // The length is known only once the samples are there, and creating the array needs the GIL,
    // so the result goes through a vector and is copied.
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), out.mutable_data());
    return out;
}

// Lets the tree fill two vectors without the GIL and copies them into a pair of arrays, alphas
// first and impurities second. The order of the pair is what Python callers unpack.
py::tuple tree_pruning_path(const DecisionTreeClassification& tree, double impurity_scale) {
    std::vector<double> alphas, impurities;
    bindings::without_gil([&] { tree.cost_complexity_path(impurity_scale, alphas, impurities); });
    OutputArray a(static_cast<py::ssize_t>(alphas.size()));
    OutputArray i(static_cast<py::ssize_t>(impurities.size()));
    std::copy(alphas.begin(), alphas.end(), a.mutable_data());
    std::copy(impurities.begin(), impurities.end(), i.mutable_data());
    return py::make_tuple(a, i);
}

// A forest whose trees count samples as weighted fits do (see
// RandomForestClassification::fit_weighted); sample_weight None weighs every
// sample 1. draws 0 draws n samples per tree; kept_trees and n_trees as
// RandomForestClassification::Bagging.
void forest_fit_weighted(RandomForestClassification& forest, const InputArray& X,
                         const InputArray& y, const py::object& sample_weight,
                         bool balanced_subsample, std::int32_t n_classes,
                         double min_weight_fraction_leaf, bool bootstrap, std::int64_t draws,
                         std::int64_t kept_trees, const RandomForestClassification* kept_from,
                         std::int64_t n_trees) {
    // The counts are checked as 64-bit values, before the narrowing casts below. A negative
    // n_trees means that no total is given and skips the comparison: 10 kept trees with n_trees 5
    // are refused, with n_trees -1 they are accepted.
    if (draws < 0 || kept_trees < 0 || n_trees > INT32_MAX ||
        (n_trees >= 0 && n_trees < kept_trees))
        throw py::value_error("fit: invalid tree or draw counts");
    RandomForestClassification::Bagging bagging;
    bagging.bootstrap = bootstrap;
    bagging.draws = static_cast<std::size_t>(draws);
    bagging.kept_trees = static_cast<std::size_t>(kept_trees);
    // A borrowed pointer, needed only while this call runs. pybind11 passes None as a null
    // pointer.
    bagging.kept_from = kept_from;
    // Every negative value is folded into the single marker -1.
    bagging.total_trees = n_trees < 0 ? -1 : static_cast<std::int32_t>(n_trees);
    const adapters::MatrixInput in = adapters::read_matrix(X, "fit");
    const adapters::TargetInput target = adapters::read_targets(y, in.view.n);
    // With sample_weight None this stays as constructed, and its data member is passed to the fit
    // without any weights having been read.
    adapters::TargetInput w;
    // Declared outside the if so that the array made by the cast lives until the fit is done,
    // because w may refer to its memory.
    InputArray held;
    if (!sample_weight.is_none()) {
        held = sample_weight.cast<InputArray>();
        // Zero weights are checked but not filtered out here, unlike in tree_fit_weighted; the
        // forest receives all n values.
        w = read_weights(held, in.view.n);
    }
    bindings::without_gil([&] {
        forest.fit_weighted(in.view, target.data, w.data, balanced_subsample, n_classes,
                            min_weight_fraction_leaf, bagging);
    });
}

// The out-of-bag class probabilities (n, C) of the training samples X (see
// RandomForestClassification::oob_probabilities) and the number of samples
// no tree left out (their rows are NaN).
py::tuple forest_oob_proba(const RandomForestClassification& forest, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "oob");
    std::vector<double> proba;
    std::size_t never = 0;
    // The call returns the table and reports the count of samples without an estimate through the
    // pointer, so both are set together.
    bindings::without_gil([&] { proba = forest.oob_probabilities(in.view, &never); });
    const std::size_t C = static_cast<std::size_t>(forest.n_classes());
    OutputArray out({static_cast<py::ssize_t>(in.view.n), static_cast<py::ssize_t>(C)});
    // The vector is flat with one row of C values per sample, in the same order as the new array,
    // and must hold exactly n * C values to fill it.
    std::copy(proba.begin(), proba.end(), out.mutable_data());
    return py::make_tuple(out, never);
}

// A copy of tree t of a fitted forest, as a DecisionTreeClassification of
// its own.
std::shared_ptr<DecisionTreeClassification> forest_tree(const RandomForestClassification& forest,
                                                        std::int64_t t) {
    const auto& trees = forest.get_trees();
    // The order of the tests matters: the sign comes first because the cast of a negative t would
    // wrap, then the bound, and only then is the slot read to see whether it holds a tree.
    if (t < 0 || static_cast<std::size_t>(t) >= trees.size() || !trees[t])
        throw py::index_error("forest_tree: no tree " + std::to_string(t));
    // The shared pointer owns a newly made object, so the result does not depend on the forest
    // staying alive to keep the pointer valid.
    return std::make_shared<DecisionTreeClassification>(*trees[static_cast<std::size_t>(t)]);
}

}  // namespace

// Publishes the functions above to Python. Those that fit, predict or build arrays run under the
// guard, while the small lambdas that return a depth, a count or the importances are bound without
// it.
void register_tree(py::module_& m) {
    // pybind11 keeps an object of the guard type alive for as long as the bound function runs, so
    // its constructor and destructor frame each guarded call.
    const auto guard = py::call_guard<bindings::NativeCall>();
    // pybind11 pairs the py::arg names with the C++ parameters by position, so a parameter that is
    // added or moved above must be changed here in the same place.
    m.def("tree_fit_weighted", &tree_fit_weighted, py::arg("tree"), py::arg("X"), py::arg("y"),
          py::arg("sample_weight"), py::arg("n_classes"), py::arg("min_weight_fraction_leaf"),
          guard,
          "Fits a DecisionTreeClassification with sample weights (finite, non-negative, one\n"
          "per sample, some positive): a sample of weight zero is left out, the others weigh\n"
          "their weight in every class count, impurity and leaf distribution and count once\n"
          "in min_samples_split and min_samples_leaf. The tree has at least n_classes\n"
          "classes. A split leaving either side less than min_weight_fraction_leaf of the\n"
          "total weight is not made. A failed fit keeps the previous tree.");
    // Only strict_leaf_budget has a default and may be left out. The monotonic argument has none,
    // so None must be passed to set no constraints.
    m.def("tree_set_options", &tree_set_options, py::arg("tree"),
          py::arg("min_weight_fraction_leaf"), py::arg("random_thresholds"), py::arg("monotonic"),
          py::arg("ccp_alpha"), py::arg("impurity_scale"), py::arg("pure_nodes_are_leaves"),
          py::arg("strict_leaf_budget") = false, guard,
          "Sets the growth options of a DecisionTreeClassification's next fits: the least\n"
          "leaf weight fraction (weighted fits), one boundary per candidate feature at a\n"
          "drawn value snapped to a bin edge (random_thresholds), monotonic constraints on\n"
          "the probability of class 1 (None or -1/0/1 per feature, at most two classes) and\n"
          "minimal cost-complexity pruning with impurities times impurity_scale; with\n"
          "pure_nodes_are_leaves a node of (numerically) zero impurity is not split; with\n"
          "strict_leaf_budget the tree has at most max_leaf_nodes leaves (without it the\n"
          "budget counts finished leaves only, and the nodes waiting when it is spent\n"
          "become extra leaves).");
    m.def("forest_set_tree_options", &forest_set_tree_options, py::arg("forest"),
          py::arg("monotonic"), py::arg("ccp_alpha"), py::arg("impurity_scale"),
          py::arg("pure_nodes_are_leaves"), py::arg("strict_leaf_budget") = false, guard,
          "Sets the growth options every tree of a RandomForestClassification's next fits\n"
          "takes: monotonic constraints on the probability of class 1 (None or -1/0/1 per\n"
          "feature, at most two classes), minimal cost-complexity pruning with impurities\n"
          "times impurity_scale, whether a node of (numerically) zero impurity is a leaf, and\n"
          "whether max_leaf_nodes bounds every tree's leaves (strict_leaf_budget).");
    m.def("tree_apply", &tree_apply, py::arg("tree"), py::arg("X"), guard,
          "Pre-order node index (int64) of the leaf every sample reaches in a fitted\n"
          "DecisionTreeClassification. X holding NaN or infinity raises ValueError.");
    m.def("tree_nodes", &tree_nodes, py::arg("tree"), guard,
          "The nodes of a fitted DecisionTreeClassification in pre-order, as a dict of\n"
          "arrays: left_child, right_child (-1 at a leaf), feature (-2 at a leaf),\n"
          "threshold (-2 at a leaf; X[:, feature] <= threshold goes left), impurity,\n"
          "n_node_samples, weighted_n_node_samples, value (nodes, C) (each node's class\n"
          "distribution, fractions of its summed weight) and max_depth.");
    m.def("forest_apply", &forest_apply, py::arg("forest"), py::arg("X"), guard,
          "Pre-order node index (int64) of the leaf every sample reaches in every tree of a\n"
          "fitted RandomForestClassification, shape (n, trees). X holding NaN or infinity\n"
          "raises ValueError.");
    m.def("forest_tree_samples", &forest_tree_samples, py::arg("forest"), py::arg("t"), guard,
          "The samples (int32 indices) tree t of a fitted RandomForestClassification was\n"
          "grown on: its bootstrap draws in the order drawn, or 0 .. n-1 without bootstrap.");
    m.def("tree_pruning_path", &tree_pruning_path, py::arg("tree"), py::arg("impurity_scale"),
          guard,
          "Minimal cost-complexity pruning path of a fitted DecisionTreeClassification:\n"
          "(effective alphas, total leaf impurities), starting at (0, the grown tree).");
    m.def(
        "tree_depth", [](const DecisionTreeClassification& tree) { return tree.depth(); },
        py::arg("tree"), "Depth of the deepest leaf of a DecisionTreeClassification.");
    m.def(
        "tree_n_leaves", [](const DecisionTreeClassification& tree) { return tree.n_leaves(); },
        py::arg("tree"), "Number of leaves of a DecisionTreeClassification.");
    // No argument has a default: a caller passes None for sample_weight and kept_from, 0 for draws
    // and kept_trees, and a negative n_trees explicitly when they do not apply.
    m.def("forest_fit_weighted", &forest_fit_weighted, py::arg("forest"), py::arg("X"),
          py::arg("y"), py::arg("sample_weight"), py::arg("balanced_subsample"),
          py::arg("n_classes"), py::arg("min_weight_fraction_leaf"), py::arg("bootstrap"),
          py::arg("draws"), py::arg("kept_trees"), py::arg("kept_from"), py::arg("n_trees"), guard,
          "Fits a RandomForestClassification whose trees weigh each drawn sample by its\n"
          "number of draws times its sample weight (None: 1), times the class balance of the\n"
          "tree's draws with balanced_subsample; the trees' stopping rules count distinct\n"
          "samples. Every tree has at least n_classes classes, and min_weight_fraction_leaf\n"
          "of its own total weight in every leaf. Each tree draws `draws` samples (0: n), or\n"
          "takes every sample once without bootstrap. Trees 0 .. kept_trees-1 of the fitted\n"
          "forest kept_from (None: this one) are kept and the others grown up to n_trees\n"
          "trees. A failed fit keeps the previous forest.");
    m.def("forest_oob_proba", &forest_oob_proba, py::arg("forest"), py::arg("X"), guard,
          "(proba, never): the out-of-bag class probabilities (n, C) of the training samples\n"
          "X of a forest grown from a seed, each row the mean over the trees that left the\n"
          "sample out of their bootstrap sample, NaN for the `never` samples no tree left out.");
    m.def("forest_tree", &forest_tree, py::arg("forest"), py::arg("t"), guard,
          "A copy of tree t of a fitted RandomForestClassification.");
    // The Python names of the four prediction functions differ from the C++ ones, which are named
    // after what they return: probabilities or codes.
    m.def("tree_predict_proba", &tree_probabilities, py::arg("tree"), py::arg("X"), guard,
          "Class probabilities of a fitted DecisionTreeClassification, shape (n, C): row i\n"
          "holds sample i's leaf distribution over classes 0 .. C-1 (C = n_classes(tree)).\n"
          "X holding NaN or infinity raises ValueError.");
    m.def("tree_predict", &tree_codes, py::arg("tree"), py::arg("X"), guard,
          "Predicted class code of every sample (int64, 0 .. C-1) of a fitted\n"
          "DecisionTreeClassification. X holding NaN or infinity raises ValueError.");
    m.def("forest_predict", &forest_codes, py::arg("forest"), py::arg("X"), guard,
          "Soft vote of a fitted RandomForestClassification: for every sample the class code\n"
          "(int64, 0 .. C-1) of highest mean class probability over the trees, the lowest\n"
          "code among equal means (the arg-max of forest_predict_proba's rows). X holding NaN\n"
          "or infinity raises ValueError.");
    m.def("forest_predict_proba", &forest_probabilities, py::arg("forest"), py::arg("X"), guard,
          "Mean class probabilities of a fitted RandomForestClassification, shape (n, C), from\n"
          "an array (the core method takes a flat list). X holding NaN or infinity raises\n"
          "ValueError.");
    // Bound twice under one name, for a tree and for a forest. pybind11 picks the overload whose
    // parameter type accepts the object passed.
    m.def(
        "weighted_feature_importances",
        [](const DecisionTreeClassification& tree) { return tree.weighted_feature_importances(); },
        py::arg("estimator"),
        "Impurity decrease per feature, each node weighted by the summed sample weight of its\n"
        "training samples in the last fit (by its sample count for a tree loaded from a\n"
        "state), normalised to sum 1 unless the tree has no split.");
    // The argument is named estimator here as well, so that a call by keyword works for both kinds
    // of model.
    m.def(
        "weighted_feature_importances",
        [](const RandomForestClassification& forest) {
            return forest.weighted_feature_importances();
        },
        py::arg("estimator"));
    m.def(
        "n_classes", [](const DecisionTreeClassification& tree) { return tree.n_classes(); },
        py::arg("estimator"),
        "Number of classes C of the last fit (the largest label plus one; 0 before a fit).");
    // Goes through forest_classes and so reports 0 for a forest without trees, although
    // forest_predict_proba returns one column in that case.
    m.def(
        "n_classes",
        [](const RandomForestClassification& forest) { return forest_classes(forest); },
        py::arg("estimator"));
}

}  // namespace native
}  // namespace quorbin
