// What the front needs from the tree and the forest beyond their
// c_quorbin_core methods: class codes and class probabilities as arrays, with
// X refused when it holds NaN or infinity, and the class count of the last fit.
#include <algorithm>
#include <atomic>
#include <cstdint>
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
    std::atomic<bool> clean{true};
    DecisionTreeClassification::for_each_row_block(
        X, [&](std::size_t begin, std::size_t count, const double* rows, std::int32_t* leaf) {
            if (!clean.load(std::memory_order_relaxed)) return;
            if (!block_all_finite(rows, count * X.m)) {
                clean.store(false, std::memory_order_relaxed);
                return;
            }
            body(begin, count, rows, leaf);
        });
    if (!clean.load()) non_finite_input();
}

// Predicted class code (0 .. C-1) of every sample, as int32.
py::array_t<std::int32_t> tree_codes(DecisionTreeClassification& tree, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict");
    tree.check_query(in.view);
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(in.view.n));
    std::int32_t* codes = out.mutable_data();
    finite_row_blocks(
        in.view, [&](std::size_t begin, std::size_t count, const double* rows, std::int32_t* leaf) {
            tree.leaves_of_rows(rows, in.view.m, count, leaf);
            for (std::size_t j = 0; j < count; ++j) codes[begin + j] = tree.leaf_class(leaf[j]);
        });
    return out;
}

// The (n, C) leaf distributions of every sample (C = n_classes(tree)).
OutputArray tree_probabilities(DecisionTreeClassification& tree, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict_proba");
    tree.check_query(in.view);
    const std::size_t C = static_cast<std::size_t>(tree.n_classes());
    check_allocation(checked_mul(in.view.n, C, "predict_proba output"), sizeof(double),
                     "predict_proba output");
    OutputArray out({static_cast<py::ssize_t>(in.view.n), static_cast<py::ssize_t>(C)});
    double* proba = out.mutable_data();
    finite_row_blocks(
        in.view, [&](std::size_t begin, std::size_t count, const double* rows, std::int32_t* leaf) {
            tree.leaves_of_rows(rows, in.view.m, count, leaf);
            for (std::size_t j = 0; j < count; ++j) {
                const std::vector<double>& p = tree.leaf_probabilities(leaf[j]);
                std::copy(p.begin(), p.end(), proba + (begin + j) * C);
            }
        });
    return out;
}

// The forest's mean class probabilities (n, C). Prediction over every tree
// costs far more than one pass over X, so X is checked first, in parallel.
OutputArray forest_probabilities(RandomForestClassification& forest, const InputArray& X) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict_proba");
    check_finite(in.view.data, in.view.size());
    const std::size_t classes = static_cast<std::size_t>(forest_classes(forest));
    const std::vector<double> values = forest.predict_proba_view(in.view);
    if (values.size() != in.view.n * classes)
        throw std::runtime_error("predict_proba: Invalid output size");
    return adapters::matrix_2d(values, in.view.n, classes);
}

}  // namespace

void register_tree(py::module_& m) {
    const auto guard = py::call_guard<bindings::NativeCall>();
    m.def("tree_predict_proba", &tree_probabilities, py::arg("tree"), py::arg("X"), guard,
          "Class probabilities of a fitted DecisionTreeClassification, shape (n, C): row i\n"
          "holds sample i's leaf distribution over classes 0 .. C-1 (C = n_classes(tree)).\n"
          "X holding NaN or infinity raises ValueError.");
    m.def("tree_predict", &tree_codes, py::arg("tree"), py::arg("X"), guard,
          "Predicted class code of every sample (int32, 0 .. C-1) of a fitted\n"
          "DecisionTreeClassification. X holding NaN or infinity raises ValueError.");
    m.def("forest_predict_proba", &forest_probabilities, py::arg("forest"), py::arg("X"), guard,
          "Mean class probabilities of a fitted RandomForestClassification, shape (n, C), from\n"
          "an array (the core method takes a flat list). X holding NaN or infinity raises\n"
          "ValueError.");
    m.def(
        "n_classes", [](const DecisionTreeClassification& tree) { return tree.n_classes(); },
        py::arg("estimator"),
        "Number of classes C of the last fit (the largest label plus one; 0 before a fit).");
    m.def(
        "n_classes",
        [](const RandomForestClassification& forest) { return forest_classes(forest); },
        py::arg("estimator"));
}

}  // namespace native
}  // namespace quorbin
