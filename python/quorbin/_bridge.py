"""The one place where the front reaches the private native extension.

Everything the estimators need beyond the public surface of the core
objects (serialised state, seeding hooks, tree probabilities and the
values a fit computes but the core classes do not report) goes through
the functions below, so the rest of the package never imports
``quorbin._native`` directly.
"""
from __future__ import annotations

import numpy as np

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


def dumps(core):
    """Serialised state of a core estimator object (bytes)."""
    return bytes(_require("dumps")(core))


def loads(data):
    """A new core estimator object from `dumps` output; damaged or foreign
    bytes raise ValueError."""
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
    logistic model on C- or Fortran-ordered float64 X and int32 class codes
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
    """(classes, finite) for a C- or Fortran-ordered float64 X: the predicted
    class index (int64) of each sample under a logistic model's coefficients
    (binomial (1, m) or multinomial (K, m)), or `labels[index]` when `labels`
    (float64 or int64, one per class) is given, and whether every decision
    value was finite."""
    values, finite = _require("logistic_model_predict")(X, coef, intercept, labels)
    return values, bool(finite)


def logistic_model_proba(X, coef, intercept):
    """(proba, finite) for a C- or Fortran-ordered float64 X: the class
    probabilities (n, C) under a logistic model's coefficients (sigmoid of
    one decision value, or softmax of K), and whether every decision value
    was finite."""
    proba, finite = _require("logistic_model_proba")(X, coef, intercept)
    return proba, bool(finite)


def linear_predict(X, coef, intercept):
    """(values, finite) for a C- or Fortran-ordered float64 X: X coef + intercept
    (n,) and whether every value was finite."""
    values, finite = _require("linear_predict")(X, coef, float(intercept))
    return values, bool(finite)


def tree_fit_weighted(tree, X, codes, sample_weight, n_classes, min_weight_fraction_leaf=0.0):
    """Fits a core decision tree with per-sample weights (float64, finite,
    non-negative, some positive): samples of weight zero are left out, the
    others weigh their weight in the class counts and count once in the
    stopping rules; the tree has at least `n_classes` classes, and every leaf
    at least `min_weight_fraction_leaf` of the total weight."""
    _require("tree_fit_weighted")(tree, X, codes, sample_weight, int(n_classes),
                                  float(min_weight_fraction_leaf))


def forest_fit_weighted(forest, X, codes, sample_weight, balanced_subsample, n_classes,
                        min_weight_fraction_leaf=0.0):
    """Fits a core random forest whose trees weigh each drawn sample by its
    draws times `sample_weight` (None: 1), times the class balance of each
    tree's draws with `balanced_subsample`; the trees' stopping rules count
    distinct samples, every tree has at least `n_classes` classes and every
    leaf at least `min_weight_fraction_leaf` of its tree's total weight."""
    _require("forest_fit_weighted")(forest, X, codes, sample_weight, bool(balanced_subsample),
                                    int(n_classes), float(min_weight_fraction_leaf))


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


def pca_transform(pca, X, signs):
    """(Z, finite) for a Fortran-ordered float64 X: its coordinates (n, k) on a
    fitted core PCA's components from the largest variance down, column c
    times signs[c], and whether every value was finite."""
    Z, finite = _require("pca_transform")(pca, X, signs)
    return Z, bool(finite)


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


def weighted_penalized(X, y, sample_weight, fit_intercept, alpha, l1_ratio, max_iter, tol,
                       solver, rho):
    """Lasso / elastic net with scikit-learn's objective under the weights
    `sample_weight` (None: unit weights; rescaled to sum to n_samples), by
    "cd", "fista" or "admm", stopping on the duality gap. Returns
    (coef, intercept, n_iter, gap, gap_tol, converged); overflowing sums of
    finite data raise OverflowError."""
    coef, intercept, n_iter, gap, gap_tol, converged = _require("weighted_penalized")(
        X, y, sample_weight, bool(fit_intercept), float(alpha), float(l1_ratio), int(max_iter),
        float(tol), str(solver), float(rho))
    return (np.asarray(coef, dtype=np.float64), float(intercept), int(n_iter), float(gap),
            float(gap_tol), bool(converged))


def penalized_n_iter(core):
    """Iterations run by the last fit of a core Lasso or ElasticNet model."""
    return int(_require("penalized_n_iter")(core))
