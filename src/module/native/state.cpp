// Export and import of the complete state of every c_quorbin_core estimator:
// constructor settings and fitted state, in the envelope of state_format.
//
// Each class's fields are listed once, in StateAccess::fields, and visited
// by a saving or a loading archive, so the two directions cannot disagree
// on the order. A loaded object is then checked as a whole (settings through
// the class's own constructor, fitted state against the invariants that its
// predictions rely on) before it is handed to Python, so crafted bytes give
// a ValueError rather than an object that reads outside its arrays.
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cluster/kmeans.hpp"
#include "decomposition/pca.hpp"
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "linear/linear_regression.hpp"
#include "linear/ridge_regression.hpp"
#include "logistic/logistic_regression.hpp"
#include "module/native/native_module.hpp"
#include "module/native/state_format.hpp"
#include "svm/svm_classification.hpp"
#include "tree/decision_tree.hpp"
#include "tree/random_forest.hpp"

namespace quorbin {

using state::Reader;
using state::StateError;
using state::Writer;

namespace {

// Bytes that one element of a sequence takes at the least: a count larger
// than the remaining bytes over this is damaged.
constexpr std::size_t kMinNodeBytes = 45;

// Writes each visited field to a Writer. The operators take non-const references only so that the
// field lists can serve both archives; saving changes nothing. Such references do not convert
// between arithmetic types, so a field whose type has no overload fails to compile instead of
// being stored in another width.
class SaveArchive {
public:
    static constexpr bool loading = false;
    explicit SaveArchive(Writer& w) : w_(w) {}
    // Whether a record that older states end before follows: always written.
    bool more() const { return true; }

    void operator()(double& v) { w_.f64(v); }
    void operator()(bool& v) { w_.boolean(v); }
    void operator()(std::int32_t& v) { w_.i32(v); }
    void operator()(long& v) { w_.i64(v); }
    void operator()(unsigned long& v) { w_.u64(v); }
    void operator()(std::string& v) { w_.text(v); }
    void operator()(std::vector<double>& v) { w_.doubles(v); }
    void operator()(std::vector<std::int32_t>& v) { w_.ints(v); }
    // The number is written even when absent, as 0, so the record has the same layout either way.
    // The flag is what tells seed 0 from no seed.
    void operator()(std::optional<std::uint64_t>& v) {
        w_.boolean(v.has_value());
        w_.u64(v.value_or(0));
    }
    // The standard guarantees that an engine's stream text restores its exact position, so a
    // loaded forest continues the same random sequence.
    void operator()(std::mt19937& engine) {
        std::ostringstream os;
        os << engine;
        w_.text(os.str());
    }
    // Enums are stored as their integer value, so renumbering an enumerator changes the meaning of
    // states already saved.
    template <class E, std::enable_if_t<std::is_enum<E>::value, int> = 0>
    void operator()(E& v) {
        w_.i32(static_cast<std::int32_t>(v));
    }
    // A sequence of n elements, each written by element(i).
    template <class Element>
    void sequence(std::size_t n, std::size_t /*min_bytes*/, Element&& element) {
        // The count goes first, because the loader has to know it before it reads any element.
        w_.u64(n);
        for (std::size_t i = 0; i < n; ++i) element(i);
    }

private:
    Writer& w_;
};

// The mirror of SaveArchive: each overload must read exactly what its counterpart there writes, in
// the same order, or every later field is read from the wrong place.
class LoadArchive {
public:
    static constexpr bool loading = true;
    explicit LoadArchive(Reader& r) : r_(r) {}
    // Whether bytes follow (an older state ends before a later record).
    bool more() const { return r_.remaining() > 0; }

    void operator()(double& v) { v = r_.f64(); }
    void operator()(bool& v) { v = r_.boolean(); }
    void operator()(std::int32_t& v) { v = r_.i32(); }
    void operator()(long& v) { v = r_.i64(); }
    void operator()(unsigned long& v) { v = r_.u64(); }
    void operator()(std::string& v) { v = r_.text(); }
    void operator()(std::vector<double>& v) { v = r_.doubles(); }
    void operator()(std::vector<std::int32_t>& v) { v = r_.ints(); }
    // The number is read even when the flag says absent, since the writer always puts one there.
    void operator()(std::optional<std::uint64_t>& v) {
        const bool present = r_.boolean();
        const std::uint64_t value = r_.u64();
        v = present ? std::optional<std::uint64_t>(value) : std::nullopt;
    }
    // The text is parsed into a separate engine, so the object's own engine is replaced only after
    // the parse has succeeded.
    void operator()(std::mt19937& engine) {
        const std::string text = r_.text();
        std::istringstream is(text);
        std::mt19937 restored;
        is >> restored;
        if (is.fail()) throw StateError("damaged data (random engine state)");
        engine = restored;
    }
    // The cast accepts any 32-bit number, so the result may match no enumerator. It has to pass
    // check_enum before anything relies on it.
    template <class E, std::enable_if_t<std::is_enum<E>::value, int> = 0>
    void operator()(E& v) {
        v = static_cast<E>(r_.i32());
    }
    // Reads the count (each element taking at least min_bytes), then lets
    // element(i) read element i; resize(n) is up to the caller.
    template <class Element>
    void sequence(std::size_t& n, std::size_t min_bytes, Element&& element) {
        // Bounding the count by the bytes left keeps a damaged number from driving a huge loop:
        // with 450 bytes left and at least 45 per element, no more than 10 elements are possible.
        n = r_.count(min_bytes, "a sequence");
        for (std::size_t i = 0; i < n; ++i) element(i);
    }

private:
    Reader& r_;
};

// Both bounds are inclusive. A decomposition mode read as 7 with bounds 0 and 2 is refused, and
// the message names the 7. The bounds are literals at the call sites, so a new enumerator needs
// its check widened as well.
template <class E>
void check_enum(E v, int lo, int hi, const char* what) {
    const int x = static_cast<int>(v);
    if (x < lo || x > hi)
        throw StateError(std::string("damaged data (") + what + " " + std::to_string(x) +
                         " is not a known value)");
}

// Used for relations between fields, which no single field's reader can see.
void require(bool ok, const char* what) {
    if (!ok) throw StateError(std::string("inconsistent state (") + what + ")");
}

// Runs a class's constructor on the loaded settings: settings that it would
// refuse are refused here with its message.
template <class Make>
void check_settings(Make&& make) {
    // The object that make() builds is thrown away; only whether its constructor throws matters.
    try {
        // A StateError passes through as it is, so its message is not wrapped a second time by the
        // general handler below.
        make();
    } catch (const StateError&) {
        throw;
    } catch (const std::exception& e) {
        throw StateError(std::string("invalid settings (") + e.what() + ")");
    }
}

// Number of the forest's bootstrap record, which follows its trees.
constexpr std::int32_t kForestBagRecord = 2;
// Number of the node weight record: after a tree's nodes, or after the
// forest's bootstrap record for all of its trees.
constexpr std::int32_t kNodeWeightRecord = 3;

// These numbers are stored in the saved bytes and select the class in loads, so a number must not
// be changed or reused. A new class needs a tag here, a field list, a check and a blank object in
// StateAccess, and an entry in both dumps and loads.
enum ClassTag : std::uint32_t {
    kLinearRegression = 1,
    kRidgeRegression = 2,
    kLassoRegression = 3,
    kElasticnetRegression = 4,
    kLogisticRegression = 5,
    kDecisionTree = 6,
    kRandomForest = 7,
    kKMeans = 8,
    kPCA = 9,
    kSVM = 10,
};

}  // namespace

// Holds, per class, the field list, the consistency check and the blank object to load into. The
// order of the a(...) calls is the byte layout itself: moving, inserting or dropping one makes
// existing states unreadable. A later addition can instead go into a numbered record at the end,
// behind more(), as the tree and the forest do.
struct StateAccess {
    // ---- field lists -----------------------------------------------------

    template <class A>
    static void fields(A& a, LinearRegression& e) {
        a(e.mode);
        a(e.weights);
        a(e.bias);
    }
    // Settings come before fitted values here as in the other lists, but the order matters only in
    // that both archives follow it.
    template <class A>
    static void fields(A& a, RidgeRegression& e) {
        a(e.lambda);
        a(e.penalize_bias);
        a(e.weights);
        a(e.bias);
    }
    template <class A>
    static void fields(A& a, LassoRegression& e) {
        a(e.lambda);
        a(e.max_iter);
        a(e.tol);
        a(e.mode);
        a(e.admm_rho);
        a(e.penalize_bias);
        // Stored next to weights although the two are related; check_coefficients compares their
        // lengths after loading.
        a(e.coefficients);
        a(e.weights);
        a(e.bias);
        a(e.n_iter_);
    }
    template <class A>
    static void fields(A& a, ElasticnetRegression& e) {
        a(e.lambda1);
        a(e.lambda2);
        a(e.max_iter);
        a(e.tol);
        a(e.mode);
        a(e.admm_rho);
        a(e.penalize_bias);
        a(e.coefficients);
        a(e.weights);
        a(e.bias);
        a(e.n_iter_);
    }
    // This list is also embedded in the middle of the SVM's, for its calibrator. An optional
    // record behind more() would therefore not work here: the SVM fields that follow would be
    // taken for it.
    template <class A>
    static void fields(A& a, LogisticRegression& e) {
        a(e.solver);
        a(e.lambda);
        a(e.tol);
        a(e.maxIter);
        a(e.ls_alpha_init);
        a(e.ls_rho);
        a(e.ls_c);
        a(e.history_size);
        a(e.lbfgs_k);
        a(e.weights);
        a(e.bias);
        a(e.fitted);
        a(e.n_iter_);
    }
    // One node record, without optional parts, because the next node follows directly.
    template <class A>
    static void node(A& a, TreeNode& n) {
        a(n.feature_index);
        a(n.threshold);
        a(n.left);
        a(n.right);
        a(n.is_leaf);
        a(n.predicted_class);
        a(n.class_probabilities);
        a(n.n_samples);
        a(n.impurity);
    }
    // A tree of its own: its fields, then (record 3, absent from older
    // states, whose trees weigh their nodes by their sample counts) its node
    // weights.
    template <class A>
    static void fields(A& a, DecisionTreeClassification& e) {
        // The part shared with the forest. The optional record stays outside it, since inside a
        // forest more() would be true merely because the next tree follows.
        tree_fields(a, e);
        if (a.more()) {
            record_number(a, kNodeWeightRecord);
            node_weights(a, e);
        }
    }
    // Serves both directions: saving writes expected and the comparison holds trivially, while
    // loading overwrites record with the stored number, which may differ.
    template <class A>
    static void record_number(A& a, std::int32_t expected) {
        std::int32_t record = expected;
        a(record);
        if (record != expected) throw StateError("unknown record " + std::to_string(record));
    }
    // The summed sample weight of every node of a fitted tree (none for a
    // tree loaded from an older state), read into the staged node records.
    template <class A>
    static void node_weights(A& a, DecisionTreeClassification& e) {
        // A local list stands between archive and tree, because the weights are saved from
        // node_weight but loaded into the separate node records.
        std::vector<double> weights;
        if (!A::loading) weights = e.node_weight;
        a(weights);
        // Saving ends here. So does loading an empty list, which leaves the weight in each node
        // record as it was.
        if (!A::loading || weights.empty()) return;
        // Needs the staged nodes still in place, so it has to run after tree_fields and before
        // check(), which empties that list. A tree of 5 nodes needs exactly 5 weights.
        require(weights.size() == e.nodes.size(), "node weight count");
        for (std::size_t p = 0; p < weights.size(); ++p) {
            // NaN and infinity fail the first test, negative weights the second.
            require(std::isfinite(weights[p]) && weights[p] >= 0.0, "node weights");
            e.nodes[p].weight = weights[p];
        }
    }
    template <class A>
    static void tree_fields(A& a, DecisionTreeClassification& e) {
        a(e.max_depth);
        a(e.min_samples_split);
        a(e.max_bins);
        a(e.criterion);
        a(e.split_algorithm);
        a(e.min_samples_leaf);
        a(e.max_leaf_nodes);
        a(e.min_impurity_decrease);
        a(e.max_features);
        a(e.seed_);
        a(e.leaf_count);
        a(e.n_features);
        a(e.classes);
        // The tree keeps a compact form; the state holds its node records,
        // built for writing and read into the tree's staging list (checked
        // and compacted by check()).
        std::vector<TreeNode> written;
        // Only saving rebuilds the records; when loading, written stays empty and unused.
        if (!A::loading) written = e.get_nodes();
        std::vector<TreeNode>& records = A::loading ? e.nodes : written;
        // When loading, this value is replaced by the stored count before the first element is
        // read.
        std::size_t count = records.size();
        a.sequence(count, kMinNodeBytes, [&](std::size_t i) {
            // The list grows one record at a time as bytes are read. Record i is the one just
            // added, which relies on the list being empty at the start.
            if (A::loading) records.emplace_back();
            node(a, records[i]);
        });
    }
    template <class A>
    static void fields(A& a, RandomForestClassification& e) {
        a(e.n_trees);
        a(e.max_depth);
        a(e.min_samples_leaf);
        a(e.min_samples_split);
        a(e.min_impurity_decrease);
        a(e.max_leaf_nodes);
        a(e.max_bins);
        a(e.max_features);
        a(e.tree_mode);
        a(e.tree_split_mode);
        a(e.n_jobs);
        a(e.n_features);
        a(e.initialized);
        a(e.random_seed);
        a(e.seed_);
        a(e.rng);
        a(e.fitted);
        a(e.classes);
        std::size_t count = e.trees.size();
        // An element takes at least one byte here, its presence flag, because a missing tree
        // stores nothing else.
        a.sequence(count, 1, [&](std::size_t i) {
            // When loading, e.trees has no entry i yet, so it must not be indexed for the initial
            // value.
            bool present = A::loading ? false : static_cast<bool>(e.trees[i]);
            a(present);
            if (A::loading) {
                // A null entry is added even for a missing tree, so the trees keep their
                // positions; the node weights read later depend on that.
                e.trees.emplace_back();
                if (present) e.trees[i] = blank_tree();
            }
            if (present) tree_fields(a, *e.trees[i]);
        });
        // Record 2 (absent from older states, whose trees then have no
        // known bootstrap samples): every tree's bootstrap record.
        if (a.more()) {
            // Records 2 and 3 have a fixed order: a state may end after the trees, after record 2
            // or after record 3, but a 3 found in this place is refused.
            std::int32_t record = kForestBagRecord;
            a(record);
            if (record != kForestBagRecord)
                throw StateError("unknown forest record " + std::to_string(record));
            a(e.bag_seeds);
            a(e.bag_draws);
            a(e.bag_rows);
        }
        // Record 3 (absent from older states): the trees' node weights.
        if (a.more()) {
            record_number(a, kNodeWeightRecord);
            // Missing trees are skipped in both directions. The loader knows them from the
            // presence flags already read, so the weights stay matched to their trees.
            for (auto& tree : e.trees)
                if (tree) node_weights(a, *tree);
        }
    }
    // The seed is stored with the settings, so seeded fits after loading draw as they would have
    // before saving.
    template <class A>
    static void fields(A& a, KMeans& e) {
        a(e.n_clusters);
        a(e.max_iter);
        a(e.tol);
        a(e.algorithm);
        a(e.use_kdtree);
        a(e.seed_);
        a(e.initialized);
        a(e.centroids);
        a(e.n_features);
        a(e.n_iter_);
    }
    // The length of mean gives the feature count, against which check() measures components.
    template <class A>
    static void fields(A& a, PCA& e) {
        a(e.n_components);
        a(e.mean);
        a(e.components);
        a(e.initialized);
        a(e.explained_variance);
        a(e.total_variance);
    }
    template <class A>
    static void fields(A& a, SVMClassification& e) {
        a(e.C);
        a(e.tol);
        a(e.max_passes);
        a(e.kernel);
        a(e.gamma_scale);
        a(e.gamma);
        a(e.coef0);
        a(e.degree);
        a(e.approx_kernel);
        a(e.initialized);
        a(e.alphas);
        a(e.bias);
        a(e.weights);
        a(e.error_cache);
        a(e.squared_norms);
        a(e.active);
        a(e.X_train);
        a(e.y_train);
        a(e.n_train);
        a(e.n_features);
        a(e.n_random_features);
        a(e.rff_weights);
        a(e.rff_offsets);
        // The calibrator is a complete logistic model written inline, without a count or a marker,
        // so any change to that class's list also changes the SVM's layout.
        fields(a, e.calibrator);
        a(e.calibrated);
        // Stored although it follows from the kernel name; check() works it out again and refuses
        // a state where the two disagree.
        a(e.kind_);
        a(e.fitted_);
        a(e.raw_features_);
        a(e.n_sweeps_);
        a(e.stop_reason_);
        a(e.decision_sums_);
        a(e.sv_X_);
        a(e.sv_coef_);
        a(e.sv_norms_);
        a(e.n_sv_);
    }

    // ---- blank objects that loading overwrites ---------------------------

    static std::unique_ptr<DecisionTreeClassification> blank_tree() {
        // Placeholder settings, in constructor order max_depth, min_samples_split and max_bins.
        // Loading overwrites them, so they only need to be accepted by the constructor.
        return std::make_unique<DecisionTreeClassification>(1, 2, 2);
    }

    // ---- consistency of loaded objects -----------------------------------

    static void check(LinearRegression& e) {
        // The enum is tested first, so the constructor is not handed a value outside the
        // enumeration.
        check_enum(e.mode, 0, 2, "decomposition mode");
        // This builds a temporary because e.mode is an expression. With a plain name in the
        // parentheses the same line would declare a variable and check nothing.
        check_settings([&] { LinearRegression(e.mode); });
    }
    static void check(RidgeRegression& e) {
        check_settings([&] { RidgeRegression(e.lambda, e.penalize_bias); });
    }
    template <class Penalized>
    static void check_coefficients(const Penalized& e) {
        // Empty coefficients are accepted. Otherwise there is one more of them than weights, so 3
        // weights go with 4 coefficients.
        require(e.coefficients.empty() || e.coefficients.size() == e.weights.size() + 1,
                "coefficients and weights differ in length");
    }
    static void check(LassoRegression& e) {
        check_enum(e.mode, 0, 1, "solver mode");
        check_settings([&] {
            LassoRegression(e.lambda, e.max_iter, e.tol, e.mode, e.admm_rho, e.penalize_bias);
        });
        check_coefficients(e);
    }
    static void check(ElasticnetRegression& e) {
        check_enum(e.mode, 0, 1, "solver mode");
        check_settings([&] {
            ElasticnetRegression(e.lambda1, e.lambda2, e.max_iter, e.tol, e.mode, e.admm_rho,
                                 e.penalize_bias);
        });
        check_coefficients(e);
    }
    static void check(LogisticRegression& e) {
        check_enum(e.solver, 0, 2, "solver");
        check_settings([&] {
            LogisticRegression(e.solver, e.lambda, e.tol, e.maxIter, e.ls_alpha_init, e.ls_rho,
                               e.ls_c, e.history_size, e.lbfgs_k);
        });
        // Only one direction is required: a fitted model may have empty weights as far as this
        // check goes. The SVM asks more of its calibrator.
        require(e.fitted || e.weights.empty(), "weights of an unfitted model");
    }

    // The node array must be one tree in pre-order with the left child of
    // node p at p + 1: the descent relies on it (and on every index being in
    // range) to end at a leaf. Returns the depth of the deepest leaf.
    static std::int32_t check_nodes(const DecisionTreeClassification& e) {
        const auto& nodes = e.nodes;
        const std::size_t N = nodes.size();
        // Child indices are 32-bit, and this bound also keeps the casts of p.node below from
        // overflowing.
        require(N <= static_cast<std::size_t>(INT32_MAX), "too many nodes");
        struct Pending {
            std::size_t node;
            std::int32_t depth;
        };
        // The walk starts at node 0 without asking whether it exists, so an empty array is refused
        // as out of order. Callers handle unfitted trees before coming here.
        std::vector<Pending> stack{{0, 0}};
        std::size_t next = 0;  // index the pre-order walk expects next
        std::int32_t height = 0;
        // Each pop must yield the index after the last one, so no node is visited twice and the
        // loop ends after at most N nodes. Take root 0 with children 1 and 4, and node 1 with
        // leaves 2 and 3: the pops are 0, 1, 2, 3, 4. If the root's right child were 3, that node
        // would come up again while 4 is expected, and the state is refused.
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            require(p.node == next && p.node < N, "tree nodes out of pre-order");
            ++next;
            const TreeNode& node = nodes[p.node];
            height = std::max(height, p.depth);
            // The child and feature fields of a leaf are not examined, since the walk does not
            // follow them.
            if (node.is_leaf) {
                // One entry per class, so a table indexed by class stays within bounds.
                require(node.class_probabilities.size() == static_cast<std::size_t>(e.classes),
                        "leaf class table length");
                require(node.predicted_class >= 0 && node.predicted_class < e.classes,
                        "leaf class out of range");
                continue;
            }
            require(node.feature_index >= 0 && node.feature_index < e.n_features,
                    "split feature out of range");
            require(node.left == static_cast<std::int32_t>(p.node) + 1,
                    "left child not next in pre-order");
            // Since left is p + 1, this also puts left below N and rules out a negative right
            // before the cast.
            require(node.right > node.left && static_cast<std::size_t>(node.right) < N,
                    "right child out of range");
            // Keeps the depth + 1 below from overflowing.
            require(p.depth < INT32_MAX, "tree too deep");
            // The right subtree must start exactly where the left one ends;
            // the walk checks that when it reaches it.
            stack.push_back({static_cast<std::size_t>(node.right), p.depth + 1});
            // Pushed last so that it is popped first: pre-order visits the whole left subtree
            // before the right one.
            stack.push_back({static_cast<std::size_t>(node.left), p.depth + 1});
        }
        // Catches records left over after the last leaf, which no parent refers to.
        require(next == N, "unreachable tree nodes");
        return height;
    }
    // The constructor takes the settings in another order than the field list stores them. Several
    // are plain numbers, so two swapped arguments could still compile.
    static void check_tree_settings(const DecisionTreeClassification& e) {
        check_enum(e.criterion, 0, 2, "criterion");
        check_enum(e.split_algorithm, 0, 1, "split algorithm");
        check_settings([&] {
            DecisionTreeClassification(e.max_depth, e.min_samples_split, e.max_bins, e.criterion,
                                       e.split_algorithm, e.min_samples_leaf, e.max_leaf_nodes,
                                       e.min_impurity_decrease, e.max_features);
        });
    }
    // The steps depend on their order: settings and counts first, then the shape of the node list,
    // and only then compact(), which is thus given a list that has passed the walk.
    static void check(DecisionTreeClassification& e) {
        check_tree_settings(e);
        require(e.n_features >= 0 && e.classes >= 0 && e.leaf_count >= 0, "negative counts");
        e.clear_compact();
        // No nodes means an unfitted tree, which is a valid state and needs no further checks.
        if (e.nodes.empty()) return;
        require(e.classes >= 1, "a fitted tree without classes");
        check_nodes(e);
        e.compact(e.nodes);
        // Swapping with an empty temporary releases the staging list's memory, which clear() would
        // keep allocated.
        std::vector<TreeNode>().swap(e.nodes);
    }
    static void check(RandomForestClassification& e) {
        check_enum(e.tree_mode, 0, 2, "criterion");
        check_enum(e.tree_split_mode, 0, 1, "split algorithm");
        // Here min_samples_leaf comes before min_samples_split, unlike in the tree's constructor,
        // so the two argument lists cannot be copied from each other.
        check_settings([&] {
            RandomForestClassification(e.n_trees, e.max_depth, e.min_samples_leaf,
                                       e.min_samples_split, e.min_impurity_decrease,
                                       e.max_leaf_nodes, e.max_bins, e.tree_mode, e.tree_split_mode,
                                       e.max_features, e.n_jobs, 0);
        });
        // Trees may have different class counts; the largest has to equal the forest's. Trees with
        // 2, 3 and 3 classes fit a forest with 3.
        std::int32_t classes = 0;
        for (auto& tree : e.trees) {
            if (!tree) continue;
            // Also compacts the tree, so it has to run for every tree present, even in a forest
            // that is not fitted, and before is_fitted() is asked below.
            check(*tree);
            classes = std::max(classes, tree->classes);
        }
        if (!e.fitted) return;
        // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
        require(e.n_trees >= 0 && e.trees.size() == static_cast<std::size_t>(e.n_trees),
                "tree count");
        for (const auto& tree : e.trees) {
            // Missing trees were skipped above, but a fitted forest may have none.
            require(tree && tree->is_fitted(), "a missing tree in a fitted forest");
            require(tree->n_features == e.n_features, "tree feature count");
        }
        require(classes == e.classes, "class count");
        // The three lists have equal lengths: either all empty, as after loading a state without
        // record 2, or one entry per tree.
        const std::size_t bags = e.bag_draws.size();
        require(e.bag_seeds.size() == bags && e.bag_rows.size() == bags &&
                    (bags == 0 || bags == e.trees.size()),
                "bootstrap record count");
        // With 100 rows, draws from -1 to 100 are accepted.
        for (std::size_t t = 0; t < bags; ++t)
            require(e.bag_draws[t] >= -1 && e.bag_draws[t] <= e.bag_rows[t], "bootstrap record");
    }
    static void check(KMeans& e) {
        check_enum(e.algorithm, 0, 2, "algorithm");
        check_settings([&] { KMeans(e.n_clusters, e.max_iter, e.tol, e.algorithm, e.use_kdtree); });
        if (!e.initialized) return;
        // Has to come before the division by n_clusters below.
        require(e.n_clusters >= 1, "no clusters");
        require(e.n_features <= static_cast<unsigned long>(INT32_MAX), "feature count");
        // Quotient and remainder are compared instead of a product, which could wrap round and
        // match by accident. With 3 clusters and 4 features, 12 values pass (12 / 3 = 4, remainder
        // 0) and 13 fail on the remainder.
        require(e.centroids.size() / static_cast<std::size_t>(e.n_clusters) == e.n_features &&
                    e.centroids.size() % static_cast<std::size_t>(e.n_clusters) == 0,
                "centroid count");
        require(!(e.use_kdtree && e.n_features == 0), "a k-d tree without features");
    }
    static void check(PCA& e) {
        check_settings([&] { PCA(e.n_components); });
        if (!e.initialized) return;
        // A negative count is ruled out first because the cast would make it large and positive.
        require(e.n_components >= 0 && static_cast<std::size_t>(e.n_components) <= e.mean.size(),
                "component count");
        require(e.mean.size() <= static_cast<std::size_t>(INT32_MAX), "feature count");
        // Both factors are bounded by the two checks above, so the product fits in 64 bits. Two
        // components of 5 features need 10 values.
        require(e.components.size() == static_cast<std::size_t>(e.n_components) * e.mean.size(),
                "component matrix size");
        require(e.explained_variance.size() == static_cast<std::size_t>(e.n_components),
                "explained variance length");
    }
    static void check(SVMClassification& e) {
        check_settings([&] {
            SVMClassification(e.C, e.tol, e.max_passes, e.kernel, e.gamma_scale, e.gamma, e.coef0,
                              e.degree, e.approx_kernel);
        });
        // Runs even for an unfitted SVM, because the calibrator's settings are loaded in any case.
        check(e.calibrator);
        using Kind = SVMClassification::KernelKind;
        check_enum(e.kind_, 0, 3, "kernel kind");
        // The lower bound makes the divisions by this number below possible; the upper one, 2^20 =
        // 1048576, limits the feature count that follows from it.
        require(e.n_random_features >= 1 && e.n_random_features <= (1u << 20),
                "random feature count");
        // The calibrator works on a single input, hence exactly one weight.
        if (e.calibrated)
            require(e.calibrator.fitted && e.calibrator.weights.size() == 1, "calibrator");
        if (!e.fitted_) return;
        const std::size_t n = e.n_train;
        const std::size_t nf = e.n_features;
        const std::size_t raw = e.raw_features_;
        // With both sizes within 32 bits, and nf tied to one of two bounded numbers next, products
        // such as n * nf cannot wrap round in 64 bits.
        require(
            raw <= static_cast<std::size_t>(INT32_MAX) && n <= static_cast<std::size_t>(INT32_MAX),
            "training size");
        // With an approximated kernel the training matrix has one column per random feature
        // instead of per input feature. For 4 input and 100 random features, nf is 100, and 10
        // samples need 1000 values.
        require(nf == (e.approx_kernel ? e.n_random_features : raw), "feature count");
        // The divisor 1 avoids a division by zero when n is 0; the two conditions together then
        // hold only if nf is 0 as well.
        require(e.X_train.size() / (n ? n : 1) == nf && e.X_train.size() == n * nf,
                "training matrix size");
        require(e.y_train.size() == n && e.alphas.size() == n, "training vector sizes");
        // The norms are optional, but a partial list is refused.
        require(e.squared_norms.empty() || e.squared_norms.size() == n, "squared norms");
        // An unrecognised name gives Unknown, which is refused even when the stored kind is
        // Unknown too.
        const Kind expected = e.kernel == "linear" ? Kind::Linear
                              : e.kernel == "poly" ? Kind::Poly
                              : e.kernel == "rbf"  ? Kind::Rbf
                                                   : Kind::Unknown;
        require(e.kind_ == expected && expected != Kind::Unknown, "kernel kind");
        if (e.approx_kernel) {
            // The map has one offset per random feature and one weight per pair of input and
            // random feature: 4 inputs and 100 random features need 100 offsets and 400 weights.
            require(e.rff_offsets.size() == e.n_random_features &&
                        e.rff_weights.size() / e.n_random_features == raw &&
                        e.rff_weights.size() % e.n_random_features == 0,
                    "random feature map size");
        }
        // Only these two cases need an explicit weight vector of nf entries; for the others its
        // length is left unchecked.
        if (e.approx_kernel || e.kind_ == Kind::Linear)
            require(e.weights.size() == nf, "weight count");
        // The count is compared with n first, which bounds it before it is multiplied by nf.
        require(e.n_sv_ <= n && e.sv_coef_.size() == e.n_sv_ && e.sv_norms_.size() == e.n_sv_ &&
                    e.sv_X_.size() == e.n_sv_ * nf,
                "support vector sizes");
    }

    // ---- construction of a blank object of each class ---------------------

    template <class T>
    static std::unique_ptr<T> blank();
};

// The general blank() has no definition, so each loadable class needs a specialisation, and it has
// to be declared before load_as uses it. The arguments below are placeholders that the
// constructors accept and that loading overwrites.
template <>
std::unique_ptr<LinearRegression> StateAccess::blank() {
    return std::make_unique<LinearRegression>();
}
template <>
std::unique_ptr<RidgeRegression> StateAccess::blank() {
    return std::make_unique<RidgeRegression>(1.0);
}
template <>
std::unique_ptr<LassoRegression> StateAccess::blank() {
    return std::make_unique<LassoRegression>(1.0, 1, 1.0);
}
template <>
std::unique_ptr<ElasticnetRegression> StateAccess::blank() {
    return std::make_unique<ElasticnetRegression>(1.0, 1.0, 1, 1.0);
}
template <>
std::unique_ptr<LogisticRegression> StateAccess::blank() {
    return std::make_unique<LogisticRegression>();
}
// Shares its placeholders with the trees that a forest creates while loading.
template <>
std::unique_ptr<DecisionTreeClassification> StateAccess::blank() {
    return blank_tree();
}
template <>
std::unique_ptr<RandomForestClassification> StateAccess::blank() {
    // In constructor order: one tree of depth 1, at least 1 sample per leaf and 2 per split, no
    // minimum impurity decrease, 2 leaves, 2 bins.
    return std::make_unique<RandomForestClassification>(1, 1, 1, 2, 0.0, 2, 2, Criterion::Gini,
                                                        SplitAlgorithm::Standard, 1, 1, 0);
}
template <>
std::unique_ptr<KMeans> StateAccess::blank() {
    return std::make_unique<KMeans>(1, 1, 1.0);
}
template <>
std::unique_ptr<PCA> StateAccess::blank() {
    return std::make_unique<PCA>(1);
}
template <>
std::unique_ptr<SVMClassification> StateAccess::blank() {
    return std::make_unique<SVMClassification>(1.0, 1e-3, 1, "linear");
}

namespace native {

namespace {

// Writes the fields into a plain payload and then seals it together with the class tag. est is
// non-const only because the field lists need it; the final bytes object holds its own copy.
template <class T>
py::bytes dump_as(T& est, std::uint32_t tag) {
    Writer w;
    SaveArchive archive(w);
    StateAccess::fields(archive, est);
    const std::vector<unsigned char> sealed = state::seal(tag, w.bytes());
    return py::bytes(reinterpret_cast<const char*>(sealed.data()), sealed.size());
}

// Fills a blank object, requires the payload to be used up, and only then checks the whole. On
// failure the unique_ptr destroys the half-loaded object, so Python never receives it.
template <class T>
std::unique_ptr<T> load_as(const state::Envelope& env) {
    std::unique_ptr<T> est = StateAccess::blank<T>();
    Reader r(env.payload, env.payload_size);
    LoadArchive archive(r);
    StateAccess::fields(archive, *est);
    // Has to wait until fields() is done, since trees and forests first take remaining bytes for
    // their optional records.
    if (r.remaining() != 0)
        throw StateError("damaged data (" + std::to_string(r.remaining()) +
                         " bytes left after the last field)");
    StateAccess::check(*est);
    return est;
}

// Python object for a loaded estimator, with the holder its class was
// registered with (shared for all but LogisticRegression).
template <class T>
py::object to_python(std::unique_ptr<T> est) {
    return py::cast(std::shared_ptr<T>(std::move(est)));
}
// LogisticRegression is handed over as a unique_ptr, so it must not go through the shared_ptr
// version above.
template <>
py::object to_python(std::unique_ptr<LogisticRegression> est) {
    return py::cast(std::move(est));
}

// isinstance also accepts subclasses, so an instance of a Python subclass is saved as its base
// class: loads returns the base, without attributes added in Python.
template <class T>
bool try_dump(const py::handle& obj, std::uint32_t tag, py::bytes& out) {
    if (!py::isinstance<T>(obj)) return false;
    out = dump_as(obj.cast<T&>(), tag);
    return true;
}

py::bytes dumps(const py::object& obj) {
    py::bytes out;
    // The first matching class ends the chain. Each class must be paired here with the same tag as
    // in the switch of loads: a KMeans saved under 8 is read back by the case for 8.
    if (try_dump<LinearRegression>(obj, kLinearRegression, out) ||
        try_dump<RidgeRegression>(obj, kRidgeRegression, out) ||
        try_dump<LassoRegression>(obj, kLassoRegression, out) ||
        try_dump<ElasticnetRegression>(obj, kElasticnetRegression, out) ||
        try_dump<LogisticRegression>(obj, kLogisticRegression, out) ||
        try_dump<DecisionTreeClassification>(obj, kDecisionTree, out) ||
        try_dump<RandomForestClassification>(obj, kRandomForest, out) ||
        try_dump<KMeans>(obj, kKMeans, out) || try_dump<PCA>(obj, kPCA, out) ||
        try_dump<SVMClassification>(obj, kSVM, out))
        return out;
    throw py::type_error("dumps: expected a c_quorbin_core estimator, got " +
                         std::string(py::str(py::type::of(obj).attr("__name__"))));
}

py::object loads(const py::bytes& data) {
    char* buffer = nullptr;
    py::ssize_t length = 0;
    // Gives a pointer into the bytes object without copying, so data has to stay alive while the
    // state is read. Because the length is asked for, zero bytes inside the data are allowed.
    if (PYBIND11_BYTES_AS_STRING_AND_SIZE(data.ptr(), &buffer, &length) != 0)
        throw py::error_already_set();
    const state::Envelope env = state::open(reinterpret_cast<const unsigned char*>(buffer),
                                            static_cast<std::size_t>(length));
    // The tag alone decides the class; nothing in the payload repeats it.
    switch (env.class_tag) {
        case kLinearRegression:
            return to_python(load_as<LinearRegression>(env));
        case kRidgeRegression:
            return to_python(load_as<RidgeRegression>(env));
        case kLassoRegression:
            return to_python(load_as<LassoRegression>(env));
        case kElasticnetRegression:
            return to_python(load_as<ElasticnetRegression>(env));
        case kLogisticRegression:
            return to_python(load_as<LogisticRegression>(env));
        case kDecisionTree:
            return to_python(load_as<DecisionTreeClassification>(env));
        case kRandomForest:
            return to_python(load_as<RandomForestClassification>(env));
        case kKMeans:
            return to_python(load_as<KMeans>(env));
        case kPCA:
            return to_python(load_as<PCA>(env));
        case kSVM:
            return to_python(load_as<SVMClassification>(env));
        // Leaves the switch for the error below, so an unlisted tag is refused before any payload
        // is read.
        default:
            break;
    }
    throw StateError("unknown class tag " + std::to_string(env.class_tag));
}

}  // namespace

void register_state(py::module_& m) {
    // The estimator classes are registered by c_quorbin_core; importing it
    // here makes them known before any call needs them.
    py::module_::import("c_quorbin_core");
    // Lets Python code compare format versions without producing a state first.
    m.attr("STATE_FORMAT_VERSION") = state::kFormatVersion;
    m.def("dumps", &dumps, py::arg("obj"), py::call_guard<bindings::NativeCall>(),
          "The complete state (settings and fitted model) of a c_quorbin_core estimator as\n"
          "bytes in a versioned little-endian format.");
    m.def("loads", &loads, py::arg("data"), py::call_guard<bindings::NativeCall>(),
          "A new c_quorbin_core estimator of the class and with the state recorded by dumps.\n"
          "Another format version, another class or damaged bytes raise ValueError.");
}

}  // namespace native
}  // namespace quorbin
