// What the front needs from the tree and the forest beyond their
// c_quorbin_core methods: class probabilities as (n, C) arrays and the class
// count of the last fit.
#include <algorithm>
#include <string>
#include <vector>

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

// The (n, C) array of an estimator's sample-major probabilities; an X
// without rows gives (0, C).
template <class Estimator>
OutputArray probabilities(Estimator& est, const InputArray& X, std::size_t classes) {
    const adapters::MatrixInput in = adapters::read_matrix(X, "predict_proba");
    const std::vector<double> values = est.predict_proba_view(in.view);
    if (values.size() != in.view.n * classes)
        throw std::runtime_error("predict_proba: Invalid output size");
    return adapters::matrix_2d(values, in.view.n, classes);
}

}  // namespace

void register_tree(py::module_& m) {
    const auto guard = py::call_guard<bindings::NativeCall>();
    m.def(
        "tree_predict_proba",
        [](DecisionTreeClassification& tree, const InputArray& X) {
            return probabilities(tree, X, static_cast<std::size_t>(tree.n_classes()));
        },
        py::arg("tree"), py::arg("X"), guard,
        "Class probabilities of a fitted DecisionTreeClassification, shape (n, C): row i\n"
        "holds sample i's leaf distribution over classes 0 .. C-1 (C = n_classes(tree)).");
    m.def(
        "forest_predict_proba",
        [](RandomForestClassification& forest, const InputArray& X) {
            return probabilities(forest, X, static_cast<std::size_t>(forest_classes(forest)));
        },
        py::arg("forest"), py::arg("X"), guard,
        "Mean class probabilities of a fitted RandomForestClassification, shape (n, C), from\n"
        "an array (the core method takes a flat list).");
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
