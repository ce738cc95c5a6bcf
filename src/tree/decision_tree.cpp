#include "tree/decision_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "core/validation.hpp"
#include "tree/histogram_split.hpp"
#include "tree/partition.hpp"
#include "tree/pruning.hpp"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace quorbin {

namespace {

constexpr std::size_t kInt32Max =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

const char* const kNotFitted =
    "DecisionTreeClassification is not fitted yet: call fit before using the model";

// Truncated label, or -1 for a value that is not a usable class index.
inline std::int32_t class_of(double v, int C) {
    if (!(v > -1.0 && v < static_cast<double>(C))) return -1;
    return static_cast<std::int32_t>(v);
}

}  // namespace

DecisionTreeClassification::DecisionTreeClassification(
    int max_depth_arg, int min_samples_split_arg, int max_bins_arg, Criterion criterion_arg,
    SplitAlgorithm split_algorithm_arg, int min_samples_leaf_arg, int max_leaf_nodes_arg,
    double min_impurity_decrease_arg, int max_features_arg)
    : max_depth(max_depth_arg),
      min_samples_split(min_samples_split_arg),
      max_bins(max_bins_arg),
      criterion(criterion_arg),
      split_algorithm(split_algorithm_arg),
      min_samples_leaf(min_samples_leaf_arg),
      max_leaf_nodes(max_leaf_nodes_arg),
      min_impurity_decrease(min_impurity_decrease_arg),
      max_features(max_features_arg) {}

void check_growth_options(const TreeGrowthOptions& options) {
    for (std::int8_t c : options.monotonic)
        if (c < -1 || c > 1)
            throw std::invalid_argument("monotonic constraints must be -1, 0 or 1");
    if (!(options.ccp_alpha >= 0.0))
        throw std::invalid_argument("ccp_alpha must be non-negative (infinity prunes to the root)");
    if (!(options.impurity_scale > 0.0) || !std::isfinite(options.impurity_scale))
        throw std::invalid_argument("impurity_scale must be finite and positive");
    if (!(options.min_weight_fraction_leaf >= 0.0 && options.min_weight_fraction_leaf <= 0.5))
        throw std::invalid_argument("min_weight_fraction_leaf must lie in [0, 0.5]");
}

void DecisionTreeClassification::set_growth_options(TreeGrowthOptions options) {
    check_growth_options(options);
    options_ = std::move(options);
}

void DecisionTreeClassification::cost_complexity_path(double impurity_scale,
                                                      std::vector<double>& alphas,
                                                      std::vector<double>& impurities) const {
    if (route.empty()) throw std::invalid_argument(kNotFitted);
    if (!(impurity_scale > 0.0) || !std::isfinite(impurity_scale))
        throw std::invalid_argument("impurity_scale must be finite and positive");
    std::vector<TreeNode> records = get_nodes();
    if (node_weight.size() == records.size())
        for (std::size_t p = 0; p < records.size(); ++p) records[p].weight = node_weight[p];
    std::vector<char> in_subtree, is_leaf;
    cost_complexity_prune(records, impurity_scale, std::numeric_limits<double>::infinity(),
                          in_subtree, is_leaf, &alphas, &impurities, true);
}

std::vector<std::int32_t> DecisionTreeClassification::leaf_nodes() const {
    std::vector<std::int32_t> nodes_of(leaf_classes.size());
    for (std::size_t p = 0; p < leaf_number.size(); ++p)
        if (leaf_number[p] >= 0)
            nodes_of[static_cast<std::size_t>(leaf_number[p])] = static_cast<std::int32_t>(p);
    return nodes_of;
}

void DecisionTreeClassification::check_training_data(MatrixView X) {
    if (X.n == 0) throw std::invalid_argument("fit: X has no samples");
    if (X.n > kInt32Max || X.m > kInt32Max)
        throw std::invalid_argument("fit: X has " + std::to_string(X.n) + " x " +
                                    std::to_string(X.m) +
                                    " values; at most 2147483647 samples and features are "
                                    "supported");
    check_finite(X.data, X.size());
}

std::size_t DecisionTreeClassification::max_classes(std::size_t n) {
    return std::max<std::size_t>(n, kMinClassBound);
}

std::vector<std::int32_t> DecisionTreeClassification::truncate_labels(const double* y,
                                                                      std::size_t n) {
    std::vector<std::int32_t> labels(n);
    std::int32_t largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = y[i];
        if (!std::isfinite(v))
            throw std::invalid_argument("fit: y contains NaN or infinite labels");
        const double t = std::trunc(v);
        if (t < -2147483648.0 || t > 2147483646.0)
            throw std::invalid_argument(
                "fit: labels must have an integer part between -2147483648 and 2147483646");
        labels[i] = static_cast<std::int32_t>(t);
        largest = std::max(largest, labels[i]);
    }
    // Labels are class indices: the largest one fixes the class count, and
    // every leaf and split table is sized by it. A count far above what the
    // samples can fill is a labelling mistake (say, raw identifiers) that
    // would cost memory per leaf for nothing, so it is refused.
    const std::size_t classes = static_cast<std::size_t>(largest) + 1;
    if (classes > max_classes(n))
        throw std::invalid_argument(
            "fit: the largest label " + std::to_string(largest) + " makes " +
            std::to_string(classes) + " classes, more than the " + std::to_string(max_classes(n)) +
            " allowed for " + std::to_string(n) +
            " samples (labels are class indices 0 .. C-1; at most max(n_samples, 65536) classes)");
    return labels;
}

void DecisionTreeClassification::fit_view(MatrixView X, const double* y) {
    check_training_data(X);
    std::vector<std::int32_t> labels = truncate_labels(y, X.n);
    std::vector<std::int32_t> indices(X.n);
    std::iota(indices.begin(), indices.end(), 0);
    fit_indexed(X, labels.data(), std::move(indices), true);
}

void DecisionTreeClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                                     unsigned long n, unsigned long m) {
    check_input_sizes(X.size(), y.size(), n, m);
    fit_view(MatrixView(X.data(), n, m), y.data());
}

void DecisionTreeClassification::fit_indexed(MatrixView X, const std::int32_t* labels,
                                             std::vector<std::int32_t> indices, bool poll) {
    if (indices.empty()) throw std::invalid_argument("fit: X has no samples");
    // The tree does not depend on the order of the list, and a sample that
    // occurs several times is the same sample every time: the tree is grown
    // on the distinct samples, each weighted by its number of occurrences,
    // which gives every count (and so every split and leaf) that the full
    // list gives while reading each sample once per node.
    if (!std::is_sorted(indices.begin(), indices.end())) std::sort(indices.begin(), indices.end());
    std::vector<std::int32_t> weights(indices.size());
    std::size_t distinct = 0;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (distinct > 0 && indices[distinct - 1] == indices[k]) {
            ++weights[distinct - 1];
        } else {
            indices[distinct] = indices[k];
            weights[distinct++] = 1;
        }
    }
    indices.resize(distinct);
    weights.resize(distinct);
    fit_distinct(X, labels, std::move(indices), std::move(weights), poll);
}

void DecisionTreeClassification::fit_distinct(MatrixView X, const std::int32_t* labels,
                                              std::vector<std::int32_t> indices,
                                              std::vector<std::int32_t> weights, bool poll) {
    fit_samples(X, labels, std::move(indices), std::move(weights), false, 0, poll);
}

void DecisionTreeClassification::fit_distinct_samples(MatrixView X, const std::int32_t* labels,
                                                      std::vector<std::int32_t> indices,
                                                      std::vector<std::int32_t> weights,
                                                      std::int32_t min_classes, bool poll) {
    fit_samples(X, labels, std::move(indices), std::move(weights), true, min_classes, poll);
}

void DecisionTreeClassification::fit_weighted(MatrixView X, const std::int32_t* labels,
                                              std::vector<std::int32_t> indices,
                                              std::vector<double> weights, std::int32_t min_classes,
                                              bool poll) {
    fit_samples(X, labels, std::move(indices), std::move(weights), true, min_classes, poll);
}

template <class W>
void DecisionTreeClassification::fit_samples(MatrixView X, const std::int32_t* labels,
                                             std::vector<std::int32_t> indices,
                                             std::vector<W> weights, bool count_distinct,
                                             std::int32_t min_classes, bool poll) {
    if (indices.empty()) throw std::invalid_argument("fit: X has no samples");
    // The class count is a property of the whole fit, the same at every node.
    std::int32_t largest = std::max<std::int32_t>(min_classes, 1) - 1;
    for (std::int32_t i : indices) largest = std::max(largest, labels[i]);
    // The new tree is grown into local node records and replaces the model
    // only once complete, so a failed fit never leaves a half-grown tree
    // (internal nodes without children) or loses the model it replaced.
    const std::int32_t old_features = n_features, old_leaves = leaf_count, old_classes = classes,
                       old_height = height;
    if (!options_.monotonic.empty()) {
        if (options_.monotonic.size() != X.m)
            throw std::invalid_argument("fit: " + std::to_string(options_.monotonic.size()) +
                                        " monotonic constraints for " + std::to_string(X.m) +
                                        " features");
        bool constrained = false;
        for (std::int8_t c : options_.monotonic) constrained = constrained || c != 0;
        if (constrained && largest + 1 > 2)
            throw std::invalid_argument(
                "fit: monotonic constraints are supported for at most two classes");
    }
    n_features = static_cast<std::int32_t>(X.m);
    leaf_count = 0;
    height = 0;
    classes = largest + 1;
    try {
        std::vector<TreeNode> records;
        grow(X, labels, indices, weights, count_distinct, poll, records);
        // The growth's scratch is no longer needed while the compact tree is
        // built.
        std::vector<std::int32_t>().swap(indices);
        std::vector<W>().swap(weights);
        if (options_.ccp_alpha > 0.0) {
            std::vector<char> in_subtree, is_leaf;
            cost_complexity_prune(records, options_.impurity_scale, options_.ccp_alpha, in_subtree,
                                  is_leaf, nullptr, nullptr, poll);
            records = pruned_records(records, in_subtree, is_leaf);
            // Internal nodes carried their distributions for the pruning only.
            leaf_count = 0;
            for (TreeNode& node : records) {
                if (node.is_leaf)
                    ++leaf_count;
                else
                    std::vector<double>().swap(node.class_probabilities);
            }
        }
        compact(records);
    } catch (...) {
        n_features = old_features;
        leaf_count = old_leaves;
        classes = old_classes;
        height = old_height;
        throw;
    }
}

void DecisionTreeClassification::clear_compact() {
    route.clear();
    node_samples.clear();
    node_weight.clear();
    node_weight.shrink_to_fit();
    node_impurity.clear();
    leaf_number.clear();
    leaf_classes.clear();
    leaf_values.clear();
    route.shrink_to_fit();
    node_samples.shrink_to_fit();
    node_impurity.shrink_to_fit();
    leaf_number.shrink_to_fit();
    leaf_classes.shrink_to_fit();
    leaf_values.shrink_to_fit();
    height = 0;
}

void DecisionTreeClassification::compact(const std::vector<TreeNode>& records) {
    const std::size_t N = records.size();
    const std::size_t C = static_cast<std::size_t>(classes);
    std::size_t leaves = 0;
    for (const TreeNode& node : records) leaves += node.is_leaf;
    // Everything is sized first (these allocations may throw) and then
    // filled, so the tree is replaced only whole.
    std::vector<RouteNode> r(N);
    std::vector<std::int32_t> samples(N), number(N), classes_of(leaves), depth(N, 0);
    std::vector<double> impurity(N), weight(N), values(checked_mul(leaves, C, "tree leaf table"));
    std::int32_t deepest = 0;
    std::size_t k = 0;
    for (std::size_t p = 0; p < N; ++p) {
        const TreeNode& node = records[p];
        samples[p] = node.n_samples;
        impurity[p] = node.impurity;
        weight[p] = node.weight;
        deepest = std::max(deepest, depth[p]);
        if (node.is_leaf) {
            r[p] = {std::numeric_limits<double>::quiet_NaN(), 0, static_cast<std::int32_t>(p)};
            number[p] = static_cast<std::int32_t>(k);
            classes_of[k] = node.predicted_class;
            // A leaf's table has exactly C entries (the grower and the state
            // loader both ensure it).
            std::copy(node.class_probabilities.begin(), node.class_probabilities.end(),
                      values.begin() + static_cast<std::ptrdiff_t>(k * C));
            ++k;
        } else {
            r[p] = {node.threshold, node.feature_index, node.right};
            number[p] = -1;
            // Children come after their parent in pre-order.
            depth[p + 1] = depth[p] + 1;
            depth[static_cast<std::size_t>(node.right)] = depth[p] + 1;
        }
    }
    route.swap(r);
    node_samples.swap(samples);
    node_impurity.swap(impurity);
    // Records read from a state carry no weights (a grown root always
    // weighs more than zero).
    if (N == 0 || !(records[0].weight > 0.0)) weight.clear();
    node_weight.swap(weight);
    leaf_number.swap(number);
    leaf_classes.swap(classes_of);
    leaf_values.swap(values);
    height = deepest;
}

std::vector<TreeNode> DecisionTreeClassification::get_nodes() const {
    const std::size_t N = route.size();
    const std::size_t C = static_cast<std::size_t>(classes);
    std::vector<TreeNode> records(N);
    for (std::size_t p = 0; p < N; ++p) {
        TreeNode& node = records[p];
        node.n_samples = node_samples[p];
        node.impurity = node_impurity[p];
        const std::int32_t k = leaf_number[p];
        if (k >= 0) {
            node.is_leaf = true;
            node.predicted_class = leaf_classes[static_cast<std::size_t>(k)];
            const double* v = leaf_probabilities(k);
            node.class_probabilities.assign(v, v + C);
        } else {
            node.feature_index = route[p].feature;
            node.threshold = route[p].threshold;
            node.left = static_cast<std::int32_t>(p) + 1;
            node.right = route[p].next;
        }
    }
    return records;
}

TreeNodeTable DecisionTreeClassification::node_table() const {
    const std::size_t N = route.size();
    const std::size_t C = static_cast<std::size_t>(classes);
    TreeNodeTable t;
    t.n_classes = C;
    t.left.assign(N, TreeNodeTable::kLeaf);
    t.right.assign(N, TreeNodeTable::kLeaf);
    t.feature.assign(N, TreeNodeTable::kUndefined);
    t.threshold.assign(N, static_cast<double>(TreeNodeTable::kUndefined));
    t.impurity = node_impurity;
    t.n_samples = node_samples;
    if (node_weight.size() == N) {
        t.weight = node_weight;
    } else {
        t.weight.resize(N);
        for (std::size_t p = 0; p < N; ++p) t.weight[p] = static_cast<double>(node_samples[p]);
    }
    const std::size_t values = checked_mul(N, C, "tree node table");
    check_allocation(values, sizeof(double), "tree node table");
    t.value.assign(values, 0.0);
    // Children follow their parent in pre-order, so a backward pass meets
    // both children of a node before the node: each node's row first holds
    // the summed class weights of its samples (a leaf's distribution times
    // its weight, an internal node's children's sums), then is divided by
    // their total (for a leaf, its distribution again up to rounding).
    std::vector<double>& mass = t.value;
    for (std::size_t q = N; q-- > 0;) {
        double* row = mass.data() + q * C;
        const std::int32_t k = leaf_number[q];
        if (k >= 0) {
            const double* v = leaf_probabilities(k);
            const double w = t.weight[q];
            // A leaf of integer weight (every fit without real sample
            // weights) holds integer class counts: its shares times its
            // weight are those counts up to rounding, and are taken back to
            // them so that the sums above, and the shares divided from them,
            // are exact.
            const bool counted = w == std::nearbyint(w);
            for (std::size_t c = 0; c < C; ++c) {
                const double x = v[c] * w;
                const double r = std::nearbyint(x);
                row[c] =
                    counted && std::fabs(x - r) <= 64.0 * std::numeric_limits<double>::epsilon() * w
                        ? r
                        : x;
            }
        } else {
            const std::size_t l = q + 1, r = static_cast<std::size_t>(route[q].next);
            t.left[q] = static_cast<std::int32_t>(l);
            t.right[q] = static_cast<std::int32_t>(r);
            t.feature[q] = route[q].feature;
            t.threshold[q] = route[q].threshold;
            for (std::size_t c = 0; c < C; ++c) row[c] = mass[l * C + c] + mass[r * C + c];
        }
    }
    for (std::size_t q = 0; q < N; ++q) {
        double* row = mass.data() + q * C;
        double total = 0.0;
        for (std::size_t c = 0; c < C; ++c) total += row[c];
        if (total > 0.0) {
            for (std::size_t c = 0; c < C; ++c) row[c] /= total;
        } else if (leaf_number[q] >= 0) {
            const double* v = leaf_probabilities(leaf_number[q]);
            std::copy(v, v + C, row);
        }
    }
    return t;
}

std::size_t DecisionTreeClassification::block_rows(std::size_t m) {
    return std::max<std::size_t>(1, std::min<std::size_t>(512, 8192 / std::max<std::size_t>(m, 1)));
}

void DecisionTreeClassification::gather_rows(const double* X, std::size_t n, std::size_t m,
                                             std::size_t begin, std::size_t count, double* rows) {
    for (std::size_t f = 0; f < m; ++f) {
        const double* column = X + f * n + begin;
        for (std::size_t j = 0; j < count; ++j) rows[j * m + f] = column[j];
    }
}

#if defined(__AVX512F__) && defined(__AVX512VL__)
void DecisionTreeClassification::descend_simd(const double* rows, std::size_t m, std::size_t count,
                                              std::int32_t* leaf, std::int32_t levels) const {
    // Eight samples per step: each lane gathers its node's threshold, its
    // feature and right child (one 64-bit word) and its sample's value, and
    // moves to p + 1 or to the right child by the same comparison as the
    // scalar descent (ordered: false for a leaf's NaN threshold).
    static_assert(sizeof(RouteNode) == 16, "descent nodes are two 64-bit words");
    const double* words = reinterpret_cast<const double*>(route.data());
    const long long* pairs = reinterpret_cast<const long long*>(route.data());
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i row_step = _mm256_set1_epi32(static_cast<std::int32_t>(8 * m));
    const __m256i row_start =
        _mm256_mullo_epi32(lane, _mm256_set1_epi32(static_cast<std::int32_t>(m)));
    const std::size_t full = count & ~std::size_t{7};
    for (std::int32_t d = 0; d < levels; ++d) {
        __m256i row = row_start;
        for (std::size_t j = 0; j < full; j += 8) {
            const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(leaf + j));
            const __m256i w = _mm256_slli_epi32(p, 1);
            const __m512d threshold = _mm512_i32gather_pd(w, words, 8);
            const __m512i fn = _mm512_i32gather_epi64(_mm256_add_epi32(w, one), pairs, 8);
            const __m256i feature = _mm512_cvtepi64_epi32(fn);
            const __m256i next = _mm512_cvtepi64_epi32(_mm512_srli_epi64(fn, 32));
            const __m512d x = _mm512_i32gather_pd(_mm256_add_epi32(row, feature), rows, 8);
            const __mmask8 left = _mm512_cmp_pd_mask(threshold, x, _CMP_GE_OQ);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(leaf + j),
                                _mm256_mask_blend_epi32(left, next, _mm256_add_epi32(p, one)));
            row = _mm256_add_epi32(row, row_step);
        }
        for (std::size_t j = full; j < count; ++j) {
            const std::int32_t p = leaf[j];
            const RouteNode& node = route[static_cast<std::size_t>(p)];
            leaf[j] = node.threshold >= rows[j * m + static_cast<std::size_t>(node.feature)]
                          ? p + 1
                          : node.next;
        }
    }
}
#endif

void DecisionTreeClassification::leaves_of_rows(const double* rows, std::size_t m,
                                                std::size_t count, std::int32_t* leaf) const {
    const RouteNode* r = route.data();
    std::fill(leaf, leaf + count, 0);
    // Level by level over the whole block: the samples' descents are
    // independent, so their loads overlap. A deep, lopsided tree is finished
    // sample by sample so that its depth is not paid by every sample.
    constexpr std::int32_t kLockstepLevels = 32;
    const std::int32_t levels = std::min(height, kLockstepLevels);
#if defined(__AVX512F__) && defined(__AVX512VL__)
    // The vector descent addresses nodes and values with 32-bit offsets.
    if (count >= 8 && count * m < (std::size_t{1} << 30) && route.size() < (std::size_t{1} << 29)) {
        descend_simd(rows, m, count, leaf, levels);
    } else
#endif
        for (std::int32_t d = 0; d < levels; ++d) {
            for (std::size_t j = 0; j < count; ++j) {
                const std::int32_t p = leaf[j];
                const RouteNode& node = r[p];
                // Select without a branch: the outcome is unpredictable.
                const std::int32_t go_left = -static_cast<std::int32_t>(
                    node.threshold >= rows[j * m + static_cast<std::size_t>(node.feature)]);
                leaf[j] = ((p + 1) & go_left) | (node.next & ~go_left);
            }
        }
    if (height > kLockstepLevels) {
        for (std::size_t j = 0; j < count; ++j) {
            std::int32_t p = leaf[j];
            while (r[p].next != p) {
                const RouteNode& node = r[p];
                p = node.threshold >= rows[j * m + static_cast<std::size_t>(node.feature)]
                        ? p + 1
                        : node.next;
            }
            leaf[j] = p;
        }
    }
    const std::int32_t* number = leaf_number.data();
    for (std::size_t j = 0; j < count; ++j) leaf[j] = number[leaf[j]];
}

void DecisionTreeClassification::add_probabilities(const double* rows, std::size_t m,
                                                   std::size_t count, std::int32_t* leaf,
                                                   double* sums, std::size_t stride) const {
    leaves_of_rows(rows, m, count, leaf);
    const std::size_t C = static_cast<std::size_t>(classes);
    const double* table = leaf_values.data();
    // Few classes: the row length is a constant of the loop.
    if (C == 2) {
        for (std::size_t j = 0; j < count; ++j) {
            const double* p = table + static_cast<std::size_t>(leaf[j]) * 2;
            sums[j * stride] += p[0];
            sums[j * stride + 1] += p[1];
        }
        return;
    }
    auto add = [&](auto width) {
        constexpr std::size_t W = decltype(width)::value;
        for (std::size_t j = 0; j < count; ++j) {
            const double* p = table + static_cast<std::size_t>(leaf[j]) * W;
            double* row = sums + j * stride;
            for (std::size_t c = 0; c < W; ++c) row[c] += p[c];
        }
    };
    switch (C) {
        case 3:
            return add(std::integral_constant<std::size_t, 3>{});
        case 4:
            return add(std::integral_constant<std::size_t, 4>{});
        default:
            break;
    }
    for (std::size_t j = 0; j < count; ++j) {
        const double* p = table + static_cast<std::size_t>(leaf[j]) * C;
        double* row = sums + j * stride;
        for (std::size_t c = 0; c < C; ++c) row[c] += p[c];
    }
}

template <class W>
void DecisionTreeClassification::grow(MatrixView X, const std::int32_t* labels,
                                      std::vector<std::int32_t>& indices, std::vector<W>& weights,
                                      bool count_distinct, bool poll,
                                      std::vector<TreeNode>& grown) {
    const std::size_t m = X.m;
    const int C = classes;
    const std::size_t total = indices.size();
    // Settings compared as the unsigned value of their sign extension, so a
    // negative minimum makes every node a leaf.
    const std::uint64_t split_floor =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(min_samples_split));
    const std::uint64_t leaf_floor =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(min_samples_leaf));
    const bool sample_features = max_features > 0 && max_features < static_cast<std::int32_t>(m);

    // Each listed sample's class (-1 when it is not counted), kept in step
    // with `indices` by the partitions, so that a node reads its samples'
    // classes in order instead of looking them up one by one.
    std::vector<std::int32_t> sample_labels(total);
    for (std::size_t k = 0; k < total; ++k) {
        const std::int32_t l = labels[indices[k]];
        sample_labels[k] = l >= 0 && l < C ? l : -1;
    }
    std::vector<W> counts(static_cast<std::size_t>(C));
    std::vector<std::int32_t> candidates(m);
    std::optional<BasicHistogramSplitSearch<W>> search;  // built at the first split search
    NodePartition partition;
    // The engine of this fit's feature draws, seeded at the first draw.
    std::optional<Engine> engine;
    std::iota(candidates.begin(), candidates.end(), 0);

    // Depth-first, left before right, with an explicit stack (no recursion
    // depth limit): each task is a range of `indices`, partitioned in place.
    // lower and upper bound the node's share of class 0 under monotonic
    // constraints.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Task {
        std::size_t begin, end;
        std::int32_t depth;
        std::int32_t parent;  // -1 for the root
        bool is_left;
        double lower, upper;
    };
    std::vector<Task> stack;
    stack.push_back({0, total, 0, -1, false, -kInf, kInf});
    // The least weight of a leaf (real weights only).
    double min_weight_leaf = 0.0;
    if (!std::is_same<W, std::int32_t>::value && options_.min_weight_fraction_leaf > 0.0) {
        double all = 0.0;
        for (std::size_t k = 0; k < total; ++k) all += static_cast<double>(weights[k]);
        min_weight_leaf = options_.min_weight_fraction_leaf * all;
    }
    // Monotonic constraints act on two classes only (the fit refuses more
    // when any is set; with one class there is nothing to order). They are
    // applied to the share of class 0, so the signs, given for class 1, are
    // reversed.
    const bool monotonic = C == 2 && !options_.monotonic.empty();
    auto class0_sign = [&](std::int32_t f) {
        return monotonic ? -static_cast<int>(options_.monotonic[static_cast<std::size_t>(f)]) : 0;
    };
    const bool random_thresholds = options_.random_thresholds;
    // Pruning collapses internal nodes into leaves, which then need their
    // distribution.
    const bool every_distribution = options_.ccp_alpha > 0.0;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    while (!stack.empty()) {
        const Task task = stack.back();
        stack.pop_back();
        if (grown.size() >= kInt32Max) throw std::length_error("the tree has too many nodes");
        if (poll && grown.size() % 256 == 0) poll_interrupt();
        const std::int32_t p = static_cast<std::int32_t>(grown.size());
        grown.emplace_back();
        if (task.parent >= 0) {
            TreeNode& parent = grown[static_cast<std::size_t>(task.parent)];
            (task.is_left ? parent.left : parent.right) = p;
        }
        TreeNode& node = grown.back();
        height = std::max(height, task.depth);
        // The node's distinct samples idx[0..distinct), with their weights;
        // `count` is the node's sample total, every occurrence counted.
        // `weight` is the node's total weight and `count` the sample total of
        // the stopping rules: every occurrence, or (count_distinct) every
        // distinct sample.
        std::int32_t* idx = indices.data() + task.begin;
        W* wts = weights.data() + task.begin;
        std::int32_t* lab = sample_labels.data() + task.begin;
        const std::size_t distinct = task.end - task.begin;
        std::fill(counts.begin(), counts.end(), W(0));
        W weight = 0;
        for (std::size_t k = 0; k < distinct; ++k) {
            const std::int32_t l = lab[k];
            if (l >= 0) counts[static_cast<std::size_t>(l)] += wts[k];
            weight += wts[k];
        }
        const std::size_t count = count_distinct ? distinct : static_cast<std::size_t>(weight);
        node.n_samples = static_cast<std::int32_t>(count);
        node.weight = static_cast<double>(weight);
        node.impurity =
            Impurity::of_counts(counts.data(), C, static_cast<double>(weight), criterion);

        auto fill_distribution = [&]() {
            // Every node has samples: the root has all of them and a split
            // leaves at least one on each side.
            const double denominator = static_cast<double>(weight);
            std::int32_t best = 0;
            for (int k = 1; k < C; ++k)
                if (counts[static_cast<std::size_t>(k)] > counts[static_cast<std::size_t>(best)])
                    best = k;
            node.predicted_class = best;
            node.class_probabilities.resize(static_cast<std::size_t>(C));
            const double inv = 1.0 / denominator;
            for (int k = 0; k < C; ++k)
                node.class_probabilities[static_cast<std::size_t>(k)] =
                    counts[static_cast<std::size_t>(k)] * inv;
            if (monotonic) {
                // The node's share of class 0 kept within its bounds.
                double& p0 = node.class_probabilities[0];
                if (p0 < task.lower)
                    p0 = task.lower;
                else if (p0 > task.upper)
                    p0 = task.upper;
                node.class_probabilities[1] = 1.0 - p0;
                node.predicted_class = node.class_probabilities[1] > p0 ? 1 : 0;
            }
        };
        auto make_leaf = [&](bool counted = true) {
            node.is_leaf = true;
            if (counted) ++leaf_count;
            fill_distribution();
        };

        if (task.depth >= max_depth || count < split_floor || count < leaf_floor ||
            static_cast<double>(weight) < 2.0 * min_weight_leaf ||
            (options_.pure_nodes_are_leaves &&
             node.impurity <= std::numeric_limits<double>::epsilon())) {
            make_leaf();
            continue;
        }
        // With a strict budget every node waiting on the stack counts as
        // the leaf it becomes at least: the tree ends with at least
        // leaf_count + stack.size() + 1 leaves if this node is a leaf, one
        // more if it splits, and it splits only while that stays within the
        // budget. Otherwise only the finished leaves count.
        const std::int64_t pending =
            options_.strict_leaf_budget ? static_cast<std::int64_t>(stack.size()) + 1 : 0;
        if (static_cast<std::int64_t>(leaf_count) + pending >=
            static_cast<std::int64_t>(max_leaf_nodes)) {
            make_leaf(options_.strict_leaf_budget);
            continue;
        }

        // Candidate features: all in increasing order, or features drawn one
        // at a time without replacement, uniformly (a Fisher-Yates shuffle
        // carried only as far as needed), until max_features of them that
        // vary over the node have been searched. A feature that is constant
        // over the node cannot split it, so it does not use up the node's
        // draw: grown deep in a tree, where many features have become
        // constant, still get max_features real candidates while any are
        // left. The draws come from one engine per fit, used in the tree's
        // (deterministic) order of growth, so a seeded fit is reproducible.
        std::size_t wanted = m;
        if ((sample_features || random_thresholds) && !engine) engine.emplace(make_engine(seed_));
        if (sample_features) wanted = static_cast<std::size_t>(max_features);

        std::int32_t best_feature = -1;
        SplitResult best{};
        best.impurity = std::numeric_limits<double>::max();
        std::size_t searched = 0;
        for (std::size_t c = 0; c < m && searched < wanted; ++c) {
            if (sample_features) {
                std::uniform_int_distribution<std::size_t> pick(c, m - 1);
                std::swap(candidates[c], candidates[pick(*engine)]);
            }
            const std::int32_t f = candidates[c];
            if (!search) search.emplace(max_bins, C, criterion);
            SplitRule rule;
            rule.min_weight = min_weight_leaf;
            rule.monotonic = class0_sign(f);
            rule.lower = task.lower;
            rule.upper = task.upper;
            const double* column = X.column(static_cast<std::size_t>(f));
            const SplitResult r =
                random_thresholds
                    ? search->search_at(column, idx, lab, wts, counts.data(), distinct, weight,
                                        uniform(*engine), &rule)
                    : search->search(column, idx, lab, wts, counts.data(), distinct, weight, &rule);
            if (r.constant()) continue;
            ++searched;
            const std::size_t n_left = count_distinct ? r.distinct_left : r.n_left;
            const std::size_t n_right = count - n_left;
            if (n_left < leaf_floor || n_right < leaf_floor) continue;
            // A split must separate something. With min_samples_leaf <= 0
            // a feature without a boundary would otherwise send every sample
            // left, and the child, equal to its parent, would split the same
            // way again down to max_depth (without end for an unlimited depth).
            if (n_left == 0 || n_right == 0) continue;
            if (min_weight_leaf > 0.0 &&
                (r.weight_left < min_weight_leaf ||
                 static_cast<double>(weight) - r.weight_left < min_weight_leaf))
                continue;
            const double decrease = node.impurity - r.impurity;
            if (!(decrease >= min_impurity_decrease)) continue;
            if (r.impurity < best.impurity) {
                best = r;
                best_feature = f;
                search->keep();
            }
        }
        if (best_feature < 0) {
            make_leaf();
            continue;
        }

        const double threshold = search->threshold(distinct, best);
        const std::size_t n_left =
            partition.split_gathered(search->kept(), threshold, idx, wts, lab, distinct);
        if (n_left == 0 || n_left == distinct) {
            // Cannot happen (the threshold separates the two sides of the
            // boundary), but a child equal to its parent would split again
            // without end.
            make_leaf();
            continue;
        }
        node.is_leaf = false;
        node.feature_index = best_feature;
        node.threshold = threshold;
        if (every_distribution) fill_distribution();
        double left_lower = task.lower, left_upper = task.upper;
        double right_lower = task.lower, right_upper = task.upper;
        const int sign = class0_sign(best_feature);
        if (sign != 0) {
            // The children's bounds meet at the midpoint of their shares of
            // class 0: below it on the side the constraint wants lower.
            W left0 = 0, left_all = 0, right0 = 0, right_all = 0;
            for (std::size_t k = 0; k < distinct; ++k) {
                if (lab[k] < 0) continue;
                W& all_side = k < n_left ? left_all : right_all;
                all_side += wts[k];
                if (lab[k] == 0) (k < n_left ? left0 : right0) += wts[k];
            }
            const double middle = (static_cast<double>(left0) / static_cast<double>(left_all) +
                                   static_cast<double>(right0) / static_cast<double>(right_all)) /
                                  2.0;
            if (sign > 0) {
                left_upper = middle;
                right_lower = middle;
            } else {
                left_lower = middle;
                right_upper = middle;
            }
        }
        stack.push_back(
            {task.begin + n_left, task.end, task.depth + 1, p, false, right_lower, right_upper});
        stack.push_back(
            {task.begin, task.begin + n_left, task.depth + 1, p, true, left_lower, left_upper});
    }
}

void DecisionTreeClassification::check_query(MatrixView X) const {
    if (route.empty()) throw std::invalid_argument(kNotFitted);
    check_feature_count(X.m, static_cast<std::size_t>(n_features));
}

std::vector<double> DecisionTreeClassification::predict_view(MatrixView X) {
    check_query(X);
    check_allocation(X.n, sizeof(double), "DecisionTreeClassification.predict output");
    std::vector<double> out(X.n, 0.0);
    for_each_row_block(
        X, [&](std::size_t begin, std::size_t count, const double* rows, std::int32_t* leaf) {
            leaves_of_rows(rows, X.m, count, leaf);
            for (std::size_t j = 0; j < count; ++j) out[begin + j] = leaf_class(leaf[j]);
        });
    return out;
}

std::vector<double> DecisionTreeClassification::predict_proba_view(MatrixView X) {
    check_query(X);
    const std::size_t C = static_cast<std::size_t>(classes);
    const std::size_t size = checked_mul(X.n, C, "DecisionTreeClassification.predict_proba");
    check_allocation(size, sizeof(double), "DecisionTreeClassification.predict_proba output");
    std::vector<double> out(size, 0.0);
    for_each_row_block(
        X, [&](std::size_t begin, std::size_t count, const double* rows, std::int32_t* leaf) {
            leaves_of_rows(rows, X.m, count, leaf);
            for (std::size_t j = 0; j < count; ++j) {
                const double* p = leaf_probabilities(leaf[j]);
                std::copy(p, p + C, out.begin() + static_cast<std::ptrdiff_t>((begin + j) * C));
            }
        });
    return out;
}

namespace {

MatrixView query_view(const std::vector<double>& X, unsigned long n, unsigned long m) {
    if (X.size() != checked_mul(n, m, "DecisionTreeClassification input"))
        throw std::invalid_argument("Input size does not match dimensions");
    return MatrixView(X.data(), n, m);
}

}  // namespace

std::vector<double> DecisionTreeClassification::predict(const std::vector<double>& X,
                                                        unsigned long n, unsigned long m) {
    return predict_view(query_view(X, n, m));
}

std::vector<double> DecisionTreeClassification::predict_proba(const std::vector<double>& X,
                                                              unsigned long n, unsigned long m) {
    return predict_proba_view(query_view(X, n, m));
}

std::vector<double> DecisionTreeClassification::feature_importances() const {
    return importances_by([this](std::size_t p) { return static_cast<double>(node_samples[p]); });
}

std::vector<double> DecisionTreeClassification::weighted_feature_importances() const {
    if (node_weight.size() != route.size()) return feature_importances();
    return importances_by([this](std::size_t p) { return node_weight[p]; });
}

template <class Size>
std::vector<double> DecisionTreeClassification::importances_by(Size size) const {
    if (route.empty()) throw std::invalid_argument(kNotFitted);
    std::vector<double> importances(static_cast<std::size_t>(n_features), 0.0);
    // The node arrays are in pre-order, so index order is the pre-order walk;
    // the left child of an internal node p is p + 1.
    for (std::size_t p = 0; p < route.size(); ++p) {
        if (leaf_number[p] >= 0) continue;
        const std::size_t l = p + 1, r = static_cast<std::size_t>(route[p].next);
        const double n = size(p);
        const double gain =
            node_impurity[p] - (size(r) * node_impurity[r] + size(l) * node_impurity[l]) / n;
        double& entry = importances[static_cast<std::size_t>(route[p].feature)];
        entry = std::fma(gain, n, entry);
    }
    double sum = 0.0;
    for (double v : importances) sum += v;
    if (sum > 0.0) {
        const double inv = 1.0 / sum;
        for (double& v : importances) v *= inv;
    }
    return importances;
}

double DecisionTreeClassification::compute_impurity(const std::vector<std::int32_t>& indices,
                                                    const std::vector<double>& y,
                                                    int n_classes) const {
    const int C = std::max(n_classes, 0);
    std::vector<std::int32_t> counts(static_cast<std::size_t>(C), 0);
    for (std::int32_t i : indices) {
        if (i < 0 || static_cast<std::size_t>(i) >= y.size())
            throw std::invalid_argument("compute_impurity: sample index out of range");
        const std::int32_t l = class_of(y[static_cast<std::size_t>(i)], C);
        if (l >= 0) ++counts[static_cast<std::size_t>(l)];
    }
    return Impurity::of_counts(counts.data(), C, static_cast<double>(indices.size()), criterion);
}

void DecisionTreeClassification::find_best_threshold(
    const std::vector<double>& X, unsigned long n_samples, unsigned long /*n_features*/,
    const std::vector<double>& y, const std::vector<std::int32_t>& indices, int feature,
    int n_classes, double& threshold, double& impurity, std::vector<std::int32_t>& left,
    std::vector<std::int32_t>& right) const {
    const int C = std::max(n_classes, 0);
    if (feature < 0 || static_cast<std::size_t>(feature + 1) * n_samples > X.size())
        throw std::invalid_argument("find_best_threshold: feature out of range");
    const std::size_t count = indices.size();
    std::vector<std::int32_t> node_labels(count);
    std::vector<std::int32_t> totals(static_cast<std::size_t>(C), 0);
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t i = indices[k];
        if (i < 0 || static_cast<std::size_t>(i) >= n_samples ||
            static_cast<std::size_t>(i) >= y.size())
            throw std::invalid_argument("find_best_threshold: sample index out of range");
        node_labels[k] = class_of(y[static_cast<std::size_t>(i)], C);
        if (node_labels[k] >= 0) ++totals[static_cast<std::size_t>(node_labels[k])];
    }
    const double* column = X.data() + static_cast<std::size_t>(feature) * n_samples;
    HistogramSplitSearch search(max_bins, C, criterion);
    const std::vector<std::int32_t> ones(count, 1);
    const SplitResult r = search.search(column, indices.data(), node_labels.data(), ones.data(),
                                        totals.data(), count, static_cast<std::int32_t>(count));
    search.keep();
    threshold = search.threshold(count, r);
    impurity = r.impurity;
    if (r.bin < 0) {
        left.insert(left.end(), indices.begin(), indices.end());
        return;
    }
    NodePartition::split_into(column, threshold, indices.data(), count, left, right);
}

}  // namespace quorbin
