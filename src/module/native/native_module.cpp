// The contents of quorbin._native, for one instruction-set level (the
// module's entry point in src/module/loader/ calls quorbin_fill_native).
#include "module/native/native_module.hpp"
#include "module/loader/level_entry.hpp"

// Builds the extension module's contents in one pass: it sets the module docstring, installs the
// call support, then hands the same module object to one registration function per family, each of
// which adds its own functions to it. Nothing is computed here. A new family needs its declaration
// in native_module.hpp and a call in this body, or its functions never appear in the module.
QUORBIN_LEVEL_ENTRY(quorbin_fill_native, m) {
    using namespace quorbin::native;
    // Adjacent literals join into one string, so a line of help text ends only where a literal
    // carries its own \n. The first PCA literal has none and runs on into the next one.
    m.doc() =
        "Private native support of the quorbin package. Its functions take c_quorbin_core\n"
        "estimator objects.\n"
        "\n"
        "State: dumps(obj) -> bytes and loads(data) -> a new object of the same class with\n"
        "the same settings and fitted state (every c_quorbin_core estimator class; damaged,\n"
        "foreign or other-version bytes raise ValueError 'quorbin state: ...').\n"
        "Seeding: set_seed(obj, seed: int | None), get_seed(obj) for KMeans,\n"
        "DecisionTreeClassification and RandomForestClassification.\n"
        "Trees: tree_predict_proba(tree, X), forest_predict_proba(forest, X) -> (n, C) arrays;\n"
        "tree_predict(tree, X), forest_predict(forest, X) (soft vote) -> int64 class codes;\n"
        "n_classes(tree_or_forest); forest_oob_proba(forest, X) -> (out-of-bag (n, C), count of\n"
        "samples never out of bag); forest_tree(forest, t) -> a copy of tree t.\n"
        "KMeans: kmeans_labels_inertia(kmeans, X) -> (int32 labels, inertia);\n"
        "kmeans_n_iter(kmeans); kmeans_fit_from(kmeans, X, init) (fit from given centroids).\n"
        "Iterations: penalized_n_iter(lasso_or_elasticnet), logistic_n_iter(logistic).\n"
        "Lasso and elastic net with an unpenalised intercept: penalized_fit_centred(estimator,\n"
        "X, y) (X and y centred implicitly; X is not copied).\n"
        "PCA: pca_explained_variance(pca) (variances in component order), "
        "pca_total_variance(pca), pca_project(X, mean, P), pca_randomized(X, k, G, iterations,\n"
        "normalizer, want_scores), pca_mle_dimension(spectrum, n_samples).\n"
        "SVM (plain arrays, no estimator object): svm_fit_binary(X, y, upper, kernel, gamma,\n"
        "coef0, degree, tol, max_iter, cache_size, shrinking) -> dict of the two-class dual\n"
        "solution; svm_decision(X, support_vectors, coef, intercept, kernel, gamma, coef0,\n"
        "degree) -> (n, P) decision values.\n"
        "X arrays are read as the core reads them (memory order, feature-major): pass\n"
        "Fortran-ordered float64.";
    quorbin::bindings::install_call_support(m);
    register_runtime(m);
    register_state(m);
    register_seeding(m);
    register_tree(m);
    register_cluster(m);
    register_decomposition(m);
    register_svm(m);
    register_linear(m);
    // Binding a function does not need its estimator class to be registered yet: pybind11 looks
    // the type up when a call converts its arguments, and raises TypeError if no overload accepts
    // them.
    register_penalized(m);
    register_logistic(m);
    register_fitting(m);
}
