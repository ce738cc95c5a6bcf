"""The one place where the front reaches the private native extension.

Everything the estimators need beyond the public surface of the core
objects (serialised state, seeding hooks, tree probabilities and the
values a fit computes but the core classes do not report) goes through
the functions below, so the rest of the package never imports
``quorbin._native`` directly.
"""
from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from . import _native


def _require(name):
    fn = getattr(_native, name, None)
    if fn is None:
        raise NotImplementedError(
            f"this build of quorbin._native lacks {name!r}; rebuild the package"
        )
    return fn


def has(name):
    """True when the native extension offers `name`."""
    return hasattr(_native, name)


def exchange_call_thread_limit(n):
    """Sets the calling thread's own limit on the threads of the native calls
    it makes (None: no limit of its own) and returns the previous one."""
    return _require("exchange_call_thread_limit")(n)


def dumps(core):
    """Serialised state of a core estimator object (bytes)."""
    return bytes(_require("dumps")(core))


def dumps_array(core):
    """`dumps` as a read-only uint8 array over the same bytes (no copy).
    Pickle protocol 5 hands such an array to a buffer callback instead of
    copying it into the stream, which is how Dask and joblib ship models:
    the state of a large forest then crosses to the workers without the
    client holding further copies of it."""
    return np.frombuffer(dumps(core), dtype=np.uint8)


def loads(data):
    """A new core estimator object from `dumps` output; damaged or foreign
    bytes raise ValueError."""
    if isinstance(data, np.ndarray):
        if data.dtype != np.uint8 or data.ndim != 1:
            raise ValueError(
                f"quorbin state: expected the bytes of a serialised estimator, got an array "
                f"of {data.dtype} with shape {data.shape}"
            )
        data = data.tobytes()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise ValueError(
            f"quorbin state: expected the bytes of a serialised estimator, got "
            f"{type(data).__name__}"
        )
    return _require("loads")(bytes(data))


def fit(core, X, y=None):
    """core.fit(X[, y]) for a c_quorbin_core estimator object, with the
    interpreter lock released while the native fit runs."""
    if y is None:
        _require("fit")(core, X)
    else:
        _require("fit")(core, X, y)


def set_seed(core, seed):
    """Seeds the random draws of a core object (None: non-deterministic)."""
    _require("set_seed")(core, None if seed is None else int(seed))


def logistic_model_fit(X, codes, classes, sample_weight, C, fit_intercept, solver, tol,
                       max_iter, l2=1.0, l1=0.0, start=None, record=False):
    """(coef, intercept, n_iter, converged, record) of scikit-learn's
    logistic model on C- or Fortran-ordered float64 X (or a SciPy CSR/CSC
    matrix, read through its checked entries) and int32 class codes
    0 ... classes - 1: binomial for two classes (coef (1, m)), multinomial
    for more (coef (classes, m)), weighted by `sample_weight` (None: all 1),
    penalised by ``l2/2 ||W||^2 + l1 ||W||_1`` on scikit-learn's scale
    (solver "lbfgs", "newton-cg" or "proximal"; l1 > 0 needs "proximal").
    `start`: None (zero) or the flat starting point (per output the weights,
    then the intercept when fitted). `record`: also return the (n_iter, 2)
    objective values and gradient measures per iteration (else None)."""
    coef, intercept, n_iter, converged, steps = _require("logistic_model_fit")(
        X, codes, int(classes), sample_weight, float(C), bool(fit_intercept), solver,
        float(tol), int(max_iter), float(l2), float(l1), start, bool(record))
    return coef, intercept, int(n_iter), bool(converged), steps


def logistic_model_predict(X, coef, intercept, labels=None):
    """(classes, finite) for a C- or Fortran-ordered float64 X or a SciPy
    CSR/CSC matrix: the predicted class index (int64) of each sample under a logistic model's coefficients
    (binomial (1, m) or multinomial (K, m)), or `labels[index]` when `labels`
    (float64 or int64, one per class) is given, and whether every decision
    value was finite."""
    values, finite = _require("logistic_model_predict")(X, coef, intercept, labels)
    return values, bool(finite)


def logistic_model_proba(X, coef, intercept):
    """(proba, finite) for a C- or Fortran-ordered float64 X or a SciPy
    CSR/CSC matrix: the class probabilities (n, C) under a logistic model's coefficients (sigmoid of
    one decision value, or softmax of K), and whether every decision value
    was finite."""
    proba, finite = _require("logistic_model_proba")(X, coef, intercept)
    return proba, bool(finite)


def logistic_model_scores(X, coef, intercept):
    """(scores, finite) for a C- or Fortran-ordered float64 X or a SciPy
    CSR/CSC matrix: the decision values X coef^T + intercept (n, K) under a
    logistic model's coefficients, and whether every one was finite."""
    scores, finite = _require("logistic_model_scores")(X, coef, intercept)
    return scores, bool(finite)


def linear_predict(X, coef, intercept):
    """(values, finite) for a C- or Fortran-ordered float64 X: X coef + intercept
    (n,) and whether every value was finite."""
    values, finite = _require("linear_predict")(X, coef, float(intercept))
    return values, bool(finite)


def sparse_linear_predict(X, coef, intercept):
    """X coef + intercept (n,) for a canonical CSR or CSC sparse X."""
    return _require("sparse_linear_predict")(X, np.ascontiguousarray(coef, dtype=np.float64),
                                             float(intercept))


def tree_fit_weighted(tree, X, codes, sample_weight, n_classes, min_weight_fraction_leaf=0.0):
    """Fits a core decision tree with per-sample weights (float64, finite,
    non-negative, some positive): samples of weight zero are left out, the
    others weigh their weight in the class counts and count once in the
    stopping rules; the tree has at least `n_classes` classes, and every leaf
    at least `min_weight_fraction_leaf` of the total weight."""
    _require("tree_fit_weighted")(tree, X, codes, sample_weight, int(n_classes),
                                  float(min_weight_fraction_leaf))


def tree_set_options(tree, min_weight_fraction_leaf=0.0, random_thresholds=False,
                     monotonic=None, ccp_alpha=0.0, impurity_scale=1.0,
                     pure_nodes_are_leaves=False, strict_leaf_budget=False):
    """Sets the growth options of a core decision tree's next fits: least leaf
    weight fraction, random thresholds (one drawn boundary per candidate
    feature), monotonic constraints on the probability of class 1 (None or
    -1/0/1 per feature), cost-complexity pruning (impurities times
    `impurity_scale`), whether pure nodes are leaves and whether
    max_leaf_nodes bounds the leaves of the grown tree."""
    _require("tree_set_options")(tree, float(min_weight_fraction_leaf), bool(random_thresholds),
                                 monotonic, float(ccp_alpha), float(impurity_scale),
                                 bool(pure_nodes_are_leaves), bool(strict_leaf_budget))


def forest_set_tree_options(forest, monotonic=None, ccp_alpha=0.0, impurity_scale=1.0,
                            pure_nodes_are_leaves=False, strict_leaf_budget=False):
    """Sets the growth options of every tree of a core random forest's next
    fits: monotonic constraints on the probability of class 1 (None or
    -1/0/1 per feature), cost-complexity pruning (impurities times
    `impurity_scale`), whether pure nodes are leaves and whether
    max_leaf_nodes bounds every tree's leaves."""
    _require("forest_set_tree_options")(forest, monotonic, float(ccp_alpha),
                                        float(impurity_scale), bool(pure_nodes_are_leaves),
                                        bool(strict_leaf_budget))


def tree_apply(tree, X):
    """Pre-order node index (n,), int64, of the leaf each sample reaches."""
    return _require("tree_apply")(tree, X)


def tree_nodes(tree):
    """The nodes of a fitted core decision tree in pre-order: a dict of
    arrays named after the fields of scikit-learn's tree nodes (left_child,
    right_child, feature, threshold, impurity, n_node_samples,
    weighted_n_node_samples), the (nodes, C) class distributions `value`
    and the depth `max_depth`."""
    return dict(_require("tree_nodes")(tree))


def forest_apply(forest, X):
    """Pre-order node index (n, trees), int64, of the leaf each sample
    reaches in every tree of a fitted core forest."""
    return _require("forest_apply")(forest, X)


def forest_tree_samples(forest, t):
    """The samples (int32 indices) tree `t` of a fitted core forest was
    grown on: its bootstrap draws, or every sample once without
    bootstrap."""
    return _require("forest_tree_samples")(forest, int(t))


def tree_pruning_path(tree, impurity_scale=1.0):
    """(ccp_alphas, impurities) float64 arrays of a fitted core decision
    tree's minimal cost-complexity pruning path."""
    alphas, impurities = _require("tree_pruning_path")(tree, float(impurity_scale))
    return np.asarray(alphas, dtype=np.float64), np.asarray(impurities, dtype=np.float64)


def tree_depth(tree):
    """Depth of the deepest leaf of a fitted core decision tree."""
    return int(_require("tree_depth")(tree))


def tree_n_leaves(tree):
    """Number of leaves of a fitted core decision tree."""
    return int(_require("tree_n_leaves")(tree))


def forest_fit_weighted(forest, X, codes, sample_weight, balanced_subsample, n_classes,
                        min_weight_fraction_leaf=0.0, bootstrap=True, draws=0, kept_trees=0,
                        kept_from=None, n_trees=None):
    """Fits a core random forest whose trees weigh each drawn sample by its
    draws times `sample_weight` (None: 1), times the class balance of each
    tree's draws with `balanced_subsample`; the trees' stopping rules count
    distinct samples, every tree has at least `n_classes` classes and every
    leaf at least `min_weight_fraction_leaf` of its tree's total weight.
    Each tree draws `draws` samples (0: n) or, without `bootstrap`, takes
    every sample once. The first `kept_trees` trees of the fitted core forest
    `kept_from` (None: `forest` itself) are kept and the others grown, up to
    `n_trees` trees (None: the forest's own count)."""
    _require("forest_fit_weighted")(
        forest, X, codes, sample_weight, bool(balanced_subsample), int(n_classes),
        float(min_weight_fraction_leaf), bool(bootstrap), int(draws), int(kept_trees),
        kept_from, -1 if n_trees is None else int(n_trees))


def forest_oob_proba(forest, X):
    """(proba, never): the out-of-bag class probabilities (n, C) of a core
    forest's training samples X (the mean over the trees whose bootstrap
    sample left the sample out; NaN rows for the `never` samples no tree left
    out)."""
    proba, never = _require("forest_oob_proba")(forest, X)
    return np.asarray(proba), int(never)


def forest_tree(forest, t):
    """A copy of tree `t` of a fitted core forest, as a core decision tree."""
    return _require("forest_tree")(forest, int(t))


def weighted_feature_importances(core):
    """Feature importances (float64 array) of a fitted core tree or forest
    with every node weighted by the summed sample weight of its training
    samples (the forest: the mean over its trees)."""
    return np.asarray(_require("weighted_feature_importances")(core), dtype=np.float64)


def tree_predict(tree, X):
    """Predicted class codes (n,), int64, of a fitted core decision tree; NaN
    or infinity in X raise ValueError."""
    return _require("tree_predict")(tree, X)


def tree_predict_proba(tree, X):
    """Class probabilities (n, C) of a fitted core decision tree."""
    return np.asarray(_require("tree_predict_proba")(tree, X))


def forest_predict(forest, X):
    """Class codes (n,), int64, of a fitted core random forest by soft vote: the
    arg-max of `forest_predict_proba`'s rows (the lowest code among equal
    means); NaN or infinity in X raise ValueError."""
    return _require("forest_predict")(forest, X)


def forest_predict_proba(forest, X):
    """Mean class probabilities (n, C) of a fitted core random forest."""
    return np.asarray(_require("forest_predict_proba")(forest, X))


def kmeans_labels_inertia(kmeans, X, sample_weight=None):
    """(labels, inertia) of X under a fitted core KMeans: each sample's
    nearest centroid (as `predict` finds it) and the summed squared distances
    to those centroids (each times its sample weight, when given)."""
    labels, inertia = _require("kmeans_labels_inertia")(kmeans, X, sample_weight)
    return np.asarray(labels, dtype=np.int32), float(inertia)


def pca_explained_variance(pca):
    """(variances, total) of a fitted core PCA: the covariance eigenvalue of
    each kept component in the core's (ascending) component order, and the
    sum of all eigenvalues."""
    variances = np.asarray(_require("pca_explained_variance")(pca), dtype=np.float64)
    return variances, float(_require("pca_total_variance")(pca))


def pca_project(X, mean, P):
    """(Z, finite) for a C- or Fortran-ordered float64 X (read in place) or a
    canonical CSR/CSC sparse X (never centred): its
    coordinates (n, k)
    ``(X - mean) @ P.T`` on the k rows of P (float64, shape (k, n_features)),
    and whether every value was finite."""
    if sp.issparse(X):
        Z, finite = _require("pca_project_sparse")(X, mean, P)
    else:
        Z, finite = _require("pca_project")(X, mean, P)
    return Z, bool(finite)


def pca_sparse_exact(X):
    """(mean, eigenvalues ascending, eigenvectors (m, m), column j for value j)
    of the covariance (divisor n - 1) of a canonical CSR or CSC sparse X."""
    mean, values, vectors = _require("pca_sparse_exact")(X)
    return np.asarray(mean), np.asarray(values), np.asarray(vectors)


def pca_randomized(X, n_components, test_matrix, power_iterations, normalizer, want_scores):
    """Randomized PCA of a C- or Fortran-ordered float64 X (read in its own
    memory order) from the Gaussian test
    matrix (min(n_samples, n_features), l), `power_iterations` power
    iterations renormalised by `normalizer` ("none", "LU" or "QR"). Returns
    (mean, components (k, n_features) sign-flipped, singular_values,
    total_variance, scores (n, k) or None)."""
    code = {"none": 0, "LU": 1, "QR": 2}[normalizer]
    mean, components, singular, total, scores = _require("pca_randomized")(
        X, int(n_components), test_matrix, int(power_iterations), code, bool(want_scores))
    return mean, components, singular, float(total), scores


def pca_mle_dimension(spectrum, n_samples):
    """Number of components Minka's evidence picks for the decreasing
    covariance spectrum of n_samples samples."""
    return int(_require("pca_mle_dimension")(np.ascontiguousarray(spectrum, dtype=np.float64),
                                             int(n_samples)))


def svm_fit_random_features(X, y_pm, gamma, C, tol, max_passes):
    """Linear hinge-loss machine on the random Fourier features of
    exp(-gamma |x - x'|^2) of a Fortran-ordered float64 X, labels y_pm in
    {-1, +1}: a dict with random_weights (D, m), random_offset (D,), coef
    (D,), intercept, n_iter and converged."""
    return _require("svm_fit_random_features")(
        X, np.ascontiguousarray(y_pm, dtype=np.float64), gamma, C, tol, max_passes)


def kmeans_predict(kmeans, X):
    """Nearest-centroid labels (int32) of X under a fitted core KMeans; NaN or
    infinity in X raise ValueError."""
    return _require("kmeans_predict")(kmeans, X)


def kmeans_sparse_transform(kmeans, X):
    """Euclidean distances (n, n_clusters) of a SciPy CSR or CSC X to the
    centroids of a fitted core KMeans, X read without densifying it."""
    return np.asarray(_require("kmeans_sparse_transform")(kmeans, X))


def kmeans_fit_from(kmeans, X, init, sample_weight=None):
    """Fits a core KMeans on X from the starting centroids `init` (an
    (n_clusters, n_features) float64 array) instead of k-means++ seeds; with
    `sample_weight` every centroid is the weighted mean of its cluster."""
    _require("kmeans_fit_from")(kmeans, X, init, sample_weight)


def kmeans_plusplus(X, n_clusters, sample_weight, first_draw, uniforms):
    """Greedy k-means++ starting centroids (n_clusters, n_features) of X from
    the uniform draw in [0, 1) that picks the first centroid (in proportion
    to the weights) and the (n_clusters - 1, trials) uniform draws that pick
    each step's candidates (in proportion to their weighted squared
    distance); the candidate leaving the lowest potential is kept."""
    return _require("kmeans_plusplus")(X, int(n_clusters), sample_weight, float(first_draw),
                                       uniforms)


def kmeans_plusplus_trials(n_clusters):
    """Candidates per step of greedy k-means++: 2 + int(ln n_clusters)."""
    return int(_require("kmeans_plusplus_trials")(int(n_clusters)))


def kmeans_n_iter(kmeans):
    """Iterations run by the last fit of a core KMeans."""
    return int(_require("kmeans_n_iter")(kmeans))


def kmeans_record_iterations(kmeans, on):
    """Makes the fits to come of a core KMeans keep their iteration record."""
    _require("kmeans_record_iterations")(kmeans, bool(on))


def kmeans_iteration_record(kmeans):
    """(inertia, shift, stop) of the last fit of a core KMeans that kept its
    record: the inertia after each assignment of the iteration phase (the
    first one and the one after each update), the Lloyd phase's
    summed centroid shift after each update, and why the phase stopped (0
    max_iter, 1 no label changed, 2 shift at most the tolerance)."""
    inertia, shift, stop = _require("kmeans_iteration_record")(kmeans)
    return np.asarray(inertia), np.asarray(shift), int(stop)


def penalized_fit_centred(core, X, y):
    """Fits a core Lasso or ElasticNet model with an unpenalised intercept,
    centring X and y implicitly (X, Fortran float64, is read in place);
    overflowing column or target sums raise OverflowError."""
    _require("penalized_fit_centred")(core, X, y)


def weighted_lstsq(X, y, sample_weight, fit_intercept, solver):
    """(coef, intercept) of least squares on Fortran float64 X and y under the
    float64 weights `sample_weight` (None: unit weights), through the
    weighted moments; `solver` is "auto", "cholesky", "qr" or "svd"."""
    coef, intercept = _require("weighted_lstsq")(X, y, sample_weight, bool(fit_intercept),
                                                 str(solver))
    return np.asarray(coef, dtype=np.float64), float(intercept)


def weighted_ridge(X, y, sample_weight, fit_intercept, alpha):
    """(coef, intercept) of ridge regression with an unpenalised intercept
    under the weights `sample_weight` (None: unit weights)."""
    coef, intercept = _require("weighted_ridge")(X, y, sample_weight, bool(fit_intercept),
                                                 float(alpha))
    return np.asarray(coef, dtype=np.float64), float(intercept)


def weighted_nonnegative(X, y, sample_weight, fit_intercept, alpha):
    """(coef, intercept, n_iter, converged) of least squares (alpha = 0) or
    ridge (penalty alpha ||coef||^2) with every coefficient >= 0 and a free
    intercept, under the weights `sample_weight` (None: unit weights)."""
    coef, intercept, n_iter, converged = _require("weighted_nonnegative")(
        X, y, sample_weight, bool(fit_intercept), float(alpha))
    return np.asarray(coef, dtype=np.float64), float(intercept), int(n_iter), bool(converged)


def weighted_penalized(X, y, sample_weight, fit_intercept, alpha, l1_ratio, max_iter, tol,
                       solver, rho, positive=False, random_order=False, seed=0, init=None,
                       force_gram=False):
    """Lasso / elastic net with scikit-learn's objective under the weights
    `sample_weight` (None: unit weights; rescaled to sum to n_samples), by
    "cd", "fista" or "admm", stopping on the duality gap. `positive` holds
    the coefficients >= 0, `random_order` draws coordinate descent's
    coordinates from a stream seeded by `seed`, `init` (n_features values or
    None) is the starting point, `force_gram` solves on the Gram matrix
    whatever the shape of X. Returns (coef, intercept, n_iter, gap, gap_tol,
    converged); overflowing sums of finite data raise OverflowError."""
    if init is not None:
        init = np.ascontiguousarray(init, dtype=np.float64)
    coef, intercept, n_iter, gap, gap_tol, converged = _require("weighted_penalized")(
        X, y, sample_weight, bool(fit_intercept), float(alpha), float(l1_ratio), int(max_iter),
        float(tol), str(solver), float(rho), bool(positive), bool(random_order), int(seed), init,
        bool(force_gram))
    return (np.asarray(coef, dtype=np.float64), float(intercept), int(n_iter), float(gap),
            float(gap_tol), bool(converged))


def penalized_n_iter(core):
    """Iterations run by the last fit of a core Lasso or ElasticNet model."""
    return int(_require("penalized_n_iter")(core))
