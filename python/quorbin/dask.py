"""Blockwise prediction over Dask collections with a model fitted in memory.

A fitted quorbin estimator (or any fitted scikit-learn estimator or
pipeline) predicts, gives class probabilities or transforms a Dask array or
Dask DataFrame block by block, on whatever scheduler is active, a
distributed ``Client`` included, so the data never has to fit in the
client's memory::

    import quorbin.dask
    labels = quorbin.dask.predict(model, X)          # lazy Dask array
    labels.to_zarr(...)  # or .compute(), .sum().compute(), ...

Each block's result is the estimator's own method on that block, so the
concatenated result equals calling the method on the whole data at once. A
block without rows (after a filter, or from explicit empty chunks) gives an
empty result of the output's width and dtype.

Compared with ``dask_ml.wrappers.ParallelPostFit``, which serves the same
purpose, the output here always carries its true shape (a transform with
fewer columns than the input, class probabilities) and the model enters the
task graph once, as a single key every block depends on: a cluster ships
it to each worker once instead of with every block, which matters for large
forests.

The estimator is checked eagerly: an unfitted model, a missing method or
input it rejects raise before anything is scheduled.
"""
from __future__ import annotations

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.dataframe.utils import meta_nonempty
from sklearn.utils.validation import check_is_fitted

__all__ = ["predict", "predict_proba", "transform"]


def predict(estimator, X):
    """``estimator.predict`` over the blocks of a Dask array or DataFrame.

    Parameters
    ----------
    estimator : fitted estimator
    X : dask.array.Array of shape (n_samples, n_features) or dask.dataframe.DataFrame

    Returns
    -------
    dask.array.Array of shape (n_samples,) for an array (one chunk per row
    chunk of X); dask.dataframe.Series with the index of X for a DataFrame.
    """
    return _blockwise(estimator, "predict", X)


def predict_proba(estimator, X):
    """``estimator.predict_proba`` over the blocks of a Dask array or DataFrame.

    Returns
    -------
    dask.array.Array of shape (n_samples, n_classes), or a
    dask.dataframe.DataFrame with one column per class (``classes_``).
    """
    return _blockwise(estimator, "predict_proba", X)


def transform(estimator, X):
    """``estimator.transform`` over the blocks of a Dask array or DataFrame.

    Returns
    -------
    dask.array.Array of shape (n_samples, n_outputs), or a
    dask.dataframe.DataFrame whose columns are ``get_feature_names_out()``
    when the estimator offers it.
    """
    return _blockwise(estimator, "transform", X)


def _apply(block, estimator, method, dtype, width):
    # A block without rows (a filtered array, explicit empty chunks) has an
    # empty result of the output's dtype and width: estimators refuse to be
    # called on zero samples.
    if block.shape[0] == 0:
        return np.empty((0,) if width is None else (0, width), dtype=dtype)
    return getattr(estimator, method)(block)


def _apply_frame(part, estimator, method, columns, dtype):
    if len(part) == 0:
        out = np.empty((0,) if columns is None else (0, len(columns)), dtype=dtype)
    else:
        out = np.asarray(getattr(estimator, method)(part))
    if out.ndim == 1:
        return pd.Series(out, index=part.index, name=method)
    return pd.DataFrame(out, index=part.index, columns=columns)


def _output_columns(estimator, method, width):
    if method == "predict_proba" and hasattr(estimator, "classes_"):
        return list(estimator.classes_)
    if method == "transform" and hasattr(estimator, "get_feature_names_out"):
        try:
            return list(estimator.get_feature_names_out())
        except (AttributeError, ValueError, TypeError):
            pass
    return list(range(width))


def _blockwise(estimator, method, X):
    if not hasattr(estimator, method):
        raise AttributeError(f"{type(estimator).__name__} has no method {method!r}")
    check_is_fitted(estimator)
    # The model as one graph key: every block task depends on it.
    model = dask.delayed(estimator, pure=True, traverse=False)

    if isinstance(X, dd.DataFrame):
        sample = meta_nonempty(X._meta)
        probe = np.asarray(getattr(estimator, method)(sample))
        if probe.ndim not in (1, 2):
            raise ValueError(f"{method} returned a {probe.ndim}-dimensional result")
        columns = _output_columns(estimator, method, probe.shape[-1]) if probe.ndim == 2 else None
        meta = _apply_frame(sample, estimator, method, columns, probe.dtype).iloc[:0]
        return X.map_partitions(_apply_frame, model, method, columns, probe.dtype, meta=meta)

    if isinstance(X, da.Array):
        if X.ndim != 2:
            raise ValueError(f"X must be a two-dimensional Dask array, got {X.ndim} dimensions")
        if np.isnan(X.shape[1]):
            raise ValueError("X must have a known number of columns")
        if len(X.chunks[1]) > 1:
            X = X.rechunk({1: -1})  # each task sees whole samples
        # One zero sample tells the output's dtype and width, and lets the
        # estimator reject input it cannot take before anything runs.
        probe = np.asarray(getattr(estimator, method)(np.zeros((1, X.shape[1]), dtype=X.dtype)))
        if probe.ndim == 1:
            return X.map_blocks(_apply, model, method, probe.dtype, None, drop_axis=1,
                                chunks=(X.chunks[0],), meta=np.empty((0,), dtype=probe.dtype))
        if probe.ndim == 2:
            return X.map_blocks(_apply, model, method, probe.dtype, probe.shape[1],
                                chunks=(X.chunks[0], (probe.shape[1],)),
                                meta=np.empty((0, 0), dtype=probe.dtype))
        raise ValueError(f"{method} returned a {probe.ndim}-dimensional result")

    raise TypeError(
        f"X must be a Dask array or Dask DataFrame, got {type(X).__name__}; "
        f"call estimator.{method}(X) directly for data in memory"
    )
