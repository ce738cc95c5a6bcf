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


def set_seed(core, seed):
    """Seeds the random draws of a core object (None: non-deterministic)."""
    _require("set_seed")(core, None if seed is None else int(seed))


def tree_predict_proba(tree, X):
    """Class probabilities (n, C) of a fitted core decision tree."""
    return np.asarray(_require("tree_predict_proba")(tree, X))


def forest_predict_proba(forest, X):
    """Class probabilities (n, C) of a fitted core random forest."""
    fn = getattr(_native, "forest_predict_proba", None)
    n, m = X.shape
    if fn is not None:
        return np.asarray(fn(forest, X))
    # The core's own entry takes the feature-major values as a flat list.
    flat = forest.predict_proba(np.ravel(X, order="F").tolist(), n, m)
    return np.asarray(flat, dtype=np.float64).reshape(n, -1)


def kmeans_labels_inertia(kmeans, X):
    """(labels, inertia) of X under a fitted core KMeans: each sample's
    nearest centroid (as `predict` finds it) and the summed squared distances
    to those centroids."""
    fn = getattr(_native, "kmeans_labels_inertia", None)
    if fn is not None:
        labels, inertia = fn(kmeans, X)
        return np.asarray(labels, dtype=np.int32), float(inertia)
    labels = np.asarray(kmeans.predict(X)).astype(np.int32)
    k = int(round(len(kmeans.get_centroids()) / max(X.shape[1], 1)))
    centers = np.asarray(kmeans.get_centroids()).reshape(X.shape[1], k).T
    diff = X - centers[labels]
    return labels, float(np.einsum("ij,ij->", diff, diff))


def pca_explained_variance(pca, X):
    """(variances, total) of a fitted core PCA: the covariance eigenvalue of
    each kept component in the core's (ascending) component order, and the
    total variance of X."""
    if hasattr(_native, "pca_explained_variance") and hasattr(_native, "pca_total_variance"):
        return (np.asarray(_native.pca_explained_variance(pca), dtype=np.float64),
                float(_native.pca_total_variance(pca)))
    # The eigenvalue of a component is the sample variance of the training
    # data's coordinates on it.
    variances = np.asarray(pca.transform(X)).var(axis=0, ddof=1)
    return variances, float(np.var(X, axis=0, ddof=1).sum())


def getter(name, core, default=None):
    """A read-only value of a fitted core object by name (for example
    ``kmeans_n_iter``), or `default` when this build does not offer it."""
    fn = getattr(_native, name, None)
    if fn is None:
        return default
    return fn(core)
