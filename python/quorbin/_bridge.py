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


def getter(name, core, default=None):
    """A read-only value of a fitted core object by name (for example
    ``kmeans_n_iter``), or `default` when this build does not offer it."""
    fn = getattr(_native, name, None)
    if fn is None:
        return default
    return fn(core)
