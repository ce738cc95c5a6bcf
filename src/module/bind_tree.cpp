/*
 * Exposes the decision tree and random forest classifiers to Python. The tree's function also
 * registers Criterion and SplitAlgorithm, which the forest's constructor takes as well, so it has
 * to run before a forest can be built from Python. Both classes fit and predict through the shared
 * array adapters, but the forest's predict_proba is bound directly and takes flat lists.
 */
#include "module/bindings.hpp"
#include "tree/decision_tree.hpp"
#include "tree/random_forest.hpp"

namespace quorbin {
namespace bindings {

void register_decision_tree(py::module_& m) {
    py::enum_<Criterion>(m, "Criterion")
        .value("Entropy", Criterion::Entropy)
        .value("Gini", Criterion::Gini)
        .value("Logloss", Criterion::Logloss)
        .export_values();
    py::enum_<SplitAlgorithm>(m, "SplitAlgorithm")
        .value("Standard", SplitAlgorithm::Standard)
        .value("Histogram", SplitAlgorithm::Histogram)
        .export_values();

    estimator_class<DecisionTreeClassification, ClassificationBase,
                    std::shared_ptr<DecisionTreeClassification>>
        cls(m, "DecisionTreeClassification");
    // Only the first three arguments are required. The defaults for criterion and split_algorithm
    // are converted to Python objects here, so both enumerations must be registered above.
    cls.def(py::init<int, int, int, Criterion, SplitAlgorithm, int, int, double, int>(),
            py::arg("max_depth"), py::arg("min_samples_split"), py::arg("max_bins"),
            py::arg("criterion") = Criterion::Gini,
            py::arg("split_algorithm") = SplitAlgorithm::Standard, py::arg("min_samples_leaf") = 1,
            py::arg("max_leaf_nodes") = 10, py::arg("min_impurity_decrease") = 0.0,
            py::arg("max_features") = 5);
    def_fit_xy<DecisionTreeClassification>(cls);
    def_predict<DecisionTreeClassification>(cls);
    cls.def("feature_importances", &DecisionTreeClassification::feature_importances);
}

void register_random_forest(py::module_& m) {
    using Forest = RandomForestClassification;
    estimator_class<Forest, ClassificationBase, std::shared_ptr<Forest>> cls(
        m, "RandomForestClassification");
    // The argument order differs from the tree's: min_samples_leaf comes before min_samples_split,
    // and max_bins follows the leaf limit. These are all int, so swapped positional values are
    // accepted without an error; keywords avoid that. The keyword max_leaf_nodes_ ends in an
    // underscore, and only n_jobs and random_seed may be left out.
    cls.def(
        py::init<int, int, int, int, double, int, int, Criterion, SplitAlgorithm, int, int, int>(),
        py::arg("n_trees"), py::arg("max_depth"), py::arg("min_samples_leaf"),
        py::arg("min_samples_split"), py::arg("min_impurity_decrease"), py::arg("max_leaf_nodes_"),
        py::arg("max_bins"), py::arg("tree_mode"), py::arg("tree_split_mode"),
        py::arg("max_features"), py::arg("n_jobs") = 1, py::arg("random_seed") = -1);
    def_fit_xy<Forest>(cls);
    def_predict<Forest>(cls);
    // A flat feature-major list of n_samples * n_features values in, a flat
    // list of n_samples * C probabilities out (the native operation itself).
    cls.def("predict_proba", &Forest::predict_proba);
    cls.def("feature_importances", &Forest::feature_importances);
    cls.def("get_n_trees", &Forest::get_n_trees);
    cls.def("get_max_depth", &Forest::get_max_depth);
    cls.def("get_min_samples_leaf", &Forest::get_min_samples_leaf);
    cls.def("get_min_samples_split", &Forest::get_min_samples_split);
    cls.def("get_max_bins", &Forest::get_max_bins);
    cls.def("get_max_features", &Forest::get_max_features);
    cls.def("get_n_jobs", &Forest::get_n_jobs);
    cls.def("get_min_impurity_decrease", &Forest::get_min_impurity_decrease);
    cls.def("get_tree_mode", &Forest::get_tree_mode);
    cls.def("get_tree_split_mode", &Forest::get_tree_split_mode);
    // Python receives the int 1 or 0 here, not a bool, so the printed value and its type differ
    // from a direct binding of a bool result.
    cls.def("check_initialize", [](const Forest& self) { return self.check_initialize() ? 1 : 0; });
}

}  // namespace bindings
}  // namespace quorbin
