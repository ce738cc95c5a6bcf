"""What every quorbin estimator shares: input validation, label encoding,
seeding, failure safety and persistence of the native model.

Each estimator keeps its fitted native model (or a list of them) in the
private attribute ``_core``; everything else it learns is a NumPy array or
a Python scalar ending in ``_`` as in scikit-learn.
"""
from __future__ import annotations

import contextlib
import numbers
import os
import threading
import weakref

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator
from sklearn.utils import assert_all_finite, check_random_state
from sklearn.utils._param_validation import Interval
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from . import _bridge

# Seeds handed to the native random engines are 31-bit, which every engine
# accepts whatever its signedness.
_SEED_BOUND = 2**31 - 1

# What `random_state` accepts: scikit-learn's own forms plus NumPy Generators.
RANDOM_STATE_CONSTRAINT = [
    None,
    Interval(numbers.Integral, 0, 2**32 - 1, closed="both"),
    np.random.RandomState,
    np.random.Generator,
]


def draw_seeds(random_state, size=None):
    """Integer seeds for the native engines drawn from `random_state` (None,
    an int, a RandomState or a Generator), as scikit-learn's own estimators
    draw theirs: an int gives the same seeds on every call."""
    if isinstance(random_state, np.random.Generator):
        seeds = random_state.integers(0, _SEED_BOUND, size=size)
    else:
        seeds = check_random_state(random_state).randint(0, _SEED_BOUND, size=size)
    if size is None:
        return int(seeds)
    return [int(s) for s in seeds]


# Input dtypes validation keeps as they are (anything else becomes float64),
# so that the one conversion into the native buffer also does the cast.
_KEPT_DTYPES = [np.float64, np.float32]

# Rows per block of the layout conversion: a block of about 512 KiB of
# output stays in cache while it is transposed.
_BLOCK_BYTES = 1 << 19


def as_fortran64(X):
    """X as a Fortran-ordered float64 array: X itself when it already is
    one, else one copy. A C-ordered array is transposed block by block, which
    is several times faster than NumPy's element-order copy for tall
    matrices."""
    if X.dtype == np.float64 and X.flags.f_contiguous:
        return X
    out = np.empty(X.shape, dtype=np.float64, order="F")
    if X.ndim != 2 or X.shape[1] == 0:
        out[...] = X
        return out
    step = max(64, _BLOCK_BYTES // (8 * X.shape[1]))
    for start in range(0, X.shape[0], step):
        out[start:start + step] = X[start:start + step]
    return out


def _any_order64(X):
    """X when it is a C- or Fortran-ordered float64 array, else one C-ordered
    float64 copy."""
    if X.dtype == np.float64 and (X.flags.c_contiguous or X.flags.f_contiguous):
        return X
    return np.ascontiguousarray(X, dtype=np.float64)


def input_dtype(X):
    """float32 when validation keeps X as float32 (a float32 array, or a
    frame whose columns all are), else float64."""
    dtype = getattr(X, "dtype", None)
    if dtype is None:
        dtypes = getattr(X, "dtypes", None)
        try:
            kinds = set(dtypes) if dtypes is not None else set()
        except TypeError:
            kinds = set()
        return np.float32 if kinds == {np.dtype(np.float32)} else np.float64
    return np.float32 if dtype == np.float32 else np.float64


def check_sparse_structure(X):
    """Raises ValueError unless the index arrays of a SciPy sparse X (CSR,
    CSC, BSR or COO) lie inside the matrix: SciPy's own methods and the scans
    made before the native kernels (duplicates, format conversions, column
    variances) read through them unchecked. Duplicate entries are left to
    `canonical_sparse` and the native reader (which refuses any that
    remain)."""
    def malformed(what):
        raise ValueError(f"malformed sparse matrix: {what}")

    if X.ndim != 2:
        return  # scikit-learn's validation refuses it with its own message
    n, m = X.shape
    if X.format == "coo":
        data, rows, cols = np.asarray(X.data), np.asarray(X.row), np.asarray(X.col)
        if rows.shape != data.shape or cols.shape != data.shape:
            malformed("its row and column arrays must hold one index per value")
        if data.size and (rows.min() < 0 or rows.max() >= n or cols.min() < 0
                          or cols.max() >= m):
            malformed("an index lies outside the matrix")
        return
    if X.format == "csr":
        majors, minors, stored = n, m, np.asarray(X.data).size
    elif X.format == "csc":
        majors, minors, stored = m, n, np.asarray(X.data).size
    elif X.format == "bsr":
        # Block rows and block columns, one index per stored block.
        R, C = X.blocksize
        majors, minors, stored = n // R, m // C, np.asarray(X.data).shape[0]
    else:
        # dok and lil hold Python structures; dia is converted by SciPy
        # from its offsets alone.
        return
    indptr, indices = np.asarray(X.indptr), np.asarray(X.indices)
    if indptr.ndim != 1 or indices.ndim != 1:
        malformed("its arrays must be one-dimensional")
    if indptr.dtype.kind not in "iu" or indices.dtype.kind not in "iu":
        malformed("its indices must be integers")
    if indptr.size != majors + 1:
        malformed("indptr must hold one more value than the matrix has "
                  + ("columns" if X.format == "csc" else "rows"))
    # The arrays may hold spare room past the last stored value.
    if indptr[0] != 0 or indptr[-1] > min(stored, indices.size):
        malformed("indptr must run from 0 to at most the number of stored values")
    if majors and np.any(indptr[1:] < indptr[:-1]):
        malformed("indptr must be non-decreasing")
    within = indices[:indptr[-1]]
    if within.size and (within.min() < 0 or within.max() >= minors):
        malformed("an index lies outside the matrix")


def canonical_sparse(X):
    """A SciPy sparse X as the native sparse kernels read it: CSR or CSC (X
    itself when it is one; other formats become CSR), without duplicate entries (duplicates are
    summed into a copy, the caller's X is left alone)."""
    if X.format not in ("csr", "csc"):
        X = X.tocsr()
    # SciPy's own routines (the canonical-format test among them) trust the
    # index arrays: the callers check them first (`check_sparse_structure`).
    if not X.has_canonical_format:
        X = X.copy()
        X.sum_duplicates()
    return X


def owns_buffer(X, given):
    """True when the validated array X is a private copy, not memory of the
    caller's input `given` (a list, or an array X does not overlap)."""
    if isinstance(given, list):
        return True
    return isinstance(given, np.ndarray) and not np.may_share_memory(X, given)


# Parameter sets that passed validation, per class (see
# `QuorbinEstimator._validate_params`); cleared when it grows past its bound.
_VALIDATED_PARAMS: dict = {}
_VALIDATED_PARAMS_BOUND = 4096
# Parameter value types whose validity follows from type and value alone
# (immutable, hashable, compared by value).
_PLAIN_PARAM_TYPES = frozenset({str, int, float, bool, type(None)})
# Constructor parameter names per class.
_PARAM_NAMES: dict = {}


def _plain_fit_input(estimator, X, y, unsupervised, y_numeric, check_params, any_order=False):
    """(X, y) as `validate_data` would return them, without its fixed cost,
    when they need nothing of it but the bookkeeping: X a plain 2-D
    Fortran-ordered float64 ndarray with enough samples and features, y
    (unless unsupervised) a contiguous 1-D numeric ndarray of as many
    samples. Records what validation with ``reset=True`` records for an X
    without feature names. None for anything else, which then takes the full
    validation (and its messages).

    X is not scanned for NaN and infinity (the caller's native fit refuses
    them); neither is a float y of a regressor (``y_numeric``), whose native
    fit refuses them as well. A float y of a classifier is scanned here."""
    if (type(X) is not np.ndarray or X.ndim != 2 or X.dtype != np.float64
            or not (X.flags.f_contiguous or (any_order and X.flags.c_contiguous))
            or X.shape[1] < 1
            or X.shape[0] < check_params.get("ensure_min_samples", 1)
            or not set(check_params) <= {"ensure_min_samples"}):
        return None
    if not unsupervised:
        if (type(y) is not np.ndarray or y.ndim != 1 or y.shape[0] != X.shape[0]
                or not y.flags.c_contiguous or y.dtype.kind not in "fiub"):
            return None
        if y.dtype.kind == "f" and not y_numeric:
            assert_all_finite(y, estimator_name=type(estimator).__name__, input_name="y")
    estimator.n_features_in_ = X.shape[1]
    estimator.__dict__.pop("feature_names_in_", None)
    return X, y


def _direct_conversion(X):
    """Validation settings that turn X straight into the Fortran float64
    layout when it needs a conversion anyway (a list, or an array of another
    dtype than float64 and float32), so that X is copied once instead of
    once to float64 and again to Fortran order."""
    if isinstance(X, list) or (
            isinstance(X, np.ndarray) and X.dtype not in (np.float64, np.float32)):
        return {"dtype": np.float64, "order": "F"}
    return {}


# One lock per estimator object, held through each of its fits: fits of one
# object from several threads run one after the other (each ends with a
# complete model: the last to finish is kept), while fits of distinct
# objects run at once, their native work outside the interpreter lock.
_FIT_LOCKS: "weakref.WeakKeyDictionary" = weakref.WeakKeyDictionary()
_FIT_LOCKS_GUARD = threading.Lock()


def thread_count_for(n_jobs):
    """The thread limit that scikit-learn's `n_jobs` asks for, or None for
    no limit of the call's own. None and -1 use the process-wide pool (the
    machine's cores, or what threadpoolctl and OMP_NUM_THREADS left of
    them); a positive count is taken as it is; -2 means all cores but one,
    and so on down to one thread, as in joblib."""
    if n_jobs is None or n_jobs == -1:
        return None
    if n_jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning: use None, -1 or a positive number of threads")
    if n_jobs > 0:
        return int(n_jobs)
    return max(1, (os.cpu_count() or 1) + 1 + int(n_jobs))


@contextlib.contextmanager
def native_threads(n_jobs):
    """Native calls made by this thread inside the block use at most the
    threads `n_jobs` asks for (see `thread_count_for`). Calls made by other
    threads, and the process-wide limits, are not affected."""
    count = thread_count_for(n_jobs)
    if count is None:
        yield
        return
    previous = _bridge.exchange_call_thread_limit(count)
    try:
        yield
    finally:
        _bridge.exchange_call_thread_limit(previous)


def _fit_lock(estimator):
    with _FIT_LOCKS_GUARD:
        lock = _FIT_LOCKS.get(estimator)
        if lock is None:
            lock = _FIT_LOCKS[estimator] = threading.RLock()
        return lock


class QuorbinEstimator(BaseEstimator):
    """Base of every quorbin estimator (validation, persistence, failure
    safety). Not for direct use."""

    # ---------------------------------------------------------------- input
    def _validate_fit_data(self, X, y=None, *, y_numeric=False, finite_in_fit=False,
                           any_order=False, accept_sparse=False, **check_params):
        """Validates the training data once with scikit-learn's helpers and
        returns X as the Fortran-ordered float64 buffer the native models
        read (the input itself when it already is one; anything else costs
        one conversion). Sets ``n_features_in_`` and ``feature_names_in_``.

        With `finite_in_fit`, X is not scanned for NaN and infinity here: the
        caller's native fit refuses such values (or fails on them) itself,
        so a clean fit reads X once fewer. When the fit then raises, X is
        scanned and a non-finite value is reported with scikit-learn's usual
        message (see `_fitting`). A plain float64 X in Fortran order with a
        plain numeric y skips scikit-learn's helpers, whose fixed cost is a
        few percent of a fit of some milliseconds (see `_plain_fit_input`);
        a regressor's float y is then left to its native fit as X is.

        With `any_order`, for fits that read either memory order in place, a
        C-ordered float64 X is returned as it is too, and other input
        becomes one C-ordered float64 array.

        With `accept_sparse`, a SciPy sparse X is validated (and scanned for
        NaN and infinity) by scikit-learn and returned as a canonical CSR or
        CSC matrix (`canonical_sparse`), float64 or float32."""
        unsupervised = y is None and not self.__sklearn_tags__().target_tags.required
        if accept_sparse and sp.issparse(X):
            check_sparse_structure(X)
            params = dict(accept_sparse=("csr", "csc"), dtype=_KEPT_DTYPES,
                          ensure_all_finite=True, **check_params)
            if unsupervised:
                return canonical_sparse(validate_data(self, X, reset=True, **params))
            X, y = validate_data(self, X, y, reset=True, y_numeric=y_numeric, **params)
            return canonical_sparse(X), y
        if finite_in_fit:
            plain = _plain_fit_input(self, X, y, unsupervised, y_numeric, check_params,
                                     any_order)
            if plain is not None:
                X, y = plain
                self._unscanned_X = X
                if y_numeric:
                    self._unscanned_y = y
                return X if unsupervised else (X, y)
        params = dict(accept_sparse=False, dtype=_KEPT_DTYPES, order=None,
                      ensure_all_finite=not finite_in_fit)
        if any_order:
            params["dtype"] = np.float64
        else:
            params.update(_direct_conversion(X))
        params.update(check_params)
        to_native = _any_order64 if any_order else as_fortran64
        if unsupervised:
            X = to_native(validate_data(self, X, reset=True, **params))
        else:
            X, y = validate_data(self, X, y, reset=True, y_numeric=y_numeric, **params)
            X = to_native(X)
        if finite_in_fit:
            self._unscanned_X = X
        return X if unsupervised else (X, y)

    def _validate_query(self, X, *, finite_from_output=False, fortran=True, accept_sparse=False):
        """Fitted-state check, then validation of X against what was seen at
        fit (feature count and names).

        X comes back as the Fortran-ordered float64 buffer the native models
        read, or, with ``fortran=False``, as validated (float64 or float32, in
        its own memory order) for results computed here. With
        `finite_from_output`, the NaN/infinity scan of X is left to the
        caller: either `_checked_output`, for results in which a non-finite
        value of X shows (X is then scanned only when the result is not
        finite), or `_native_call` around a native operation that refuses
        such values itself. A clean prediction then reads X once instead of
        twice. With `accept_sparse`, a SciPy sparse X comes back validated and
        canonical (`canonical_sparse`), whatever the other settings."""
        state = self.__dict__
        if accept_sparse and sp.issparse(X):
            if "_core" not in state:
                check_is_fitted(self)
            check_sparse_structure(X)
            return canonical_sparse(validate_data(
                self, X, reset=False, accept_sparse=("csr", "csc"), dtype=_KEPT_DTYPES))
        # Every fit sets the native model last, together with the other
        # learned attributes: without it, scikit-learn's check decides.
        if "_core" not in state:
            check_is_fitted(self)
        if (finite_from_output and type(X) is np.ndarray and X.ndim == 2
                and X.dtype == np.float64 and (X.flags.f_contiguous or not fortran)
                and X.shape[0] > 0 and X.shape[1] == state.get("n_features_in_")
                and "feature_names_in_" not in state):
            # Already exactly what validation would return, unchanged and
            # without a warning (a plain float64 array with the fitted feature
            # count, fitted without feature names): its fixed cost is saved,
            # which matters for predictions of a few milliseconds.
            return X
        params = dict(accept_sparse=False, dtype=_KEPT_DTYPES, order=None,
                      ensure_all_finite=not finite_from_output)
        if fortran:
            params.update(_direct_conversion(X))
        X = validate_data(self, X, reset=False, **params)
        return as_fortran64(X) if fortran else X

    def _checked_output(self, out, X):
        """`out`, computed linearly from X, after the deferred finiteness
        check of X: scikit-learn's error when X holds NaN or infinity."""
        # One sum instead of a mask: NaN or infinity in `out` make it
        # non-finite (as can an overflow of finite values, which the scan
        # of X then tells apart).
        with np.errstate(over="ignore", invalid="ignore"):
            total = np.add.reduce(out, axis=None)
        if not np.isfinite(total):
            self._raise_if_not_finite(X)
        return out

    # -------------------------------------------------------------- fitting
    @contextlib.contextmanager
    def _fitting(self):
        """Runs a fit so that a failure leaves the estimator as it was.

        Parameters are validated first. Every fit builds fresh native models
        and assigns them only at its end, so on any exception the previous
        attributes (or the unfitted state) are restored wholesale. When X was
        left unscanned for the native fit, a failure is first checked
        against X: NaN or infinity in X raise scikit-learn's usual
        ValueError. Numerical failures reported by the native core reach the
        caller as ValueError naming the estimator."""
        with _fit_lock(self):
            yield from self._fitting_locked()

    def _native_threads(self):
        """The per-call thread limit of this estimator's `n_jobs`, if it has
        one (see `native_threads`)."""
        return native_threads(getattr(self, "n_jobs", None))

    def _fitting_locked(self):
        self._validate_params()
        saved = dict(self.__dict__)
        try:
            with self._native_threads():
                yield
        except BaseException as exc:
            unscanned = self.__dict__.get("_unscanned_X")
            unscanned_y = self.__dict__.get("_unscanned_y")
            self.__dict__.clear()
            self.__dict__.update(saved)
            if isinstance(exc, Exception):
                # In validation's order: X first, then y.
                if unscanned is not None:
                    self._raise_if_not_finite(unscanned, exc)
                if unscanned_y is not None:
                    self._raise_if_not_finite(unscanned_y, exc, input_name="y")
            if isinstance(exc, RuntimeError) and not isinstance(exc, NotImplementedError):
                raise ValueError(f"{type(self).__name__}.fit failed: {exc}") from exc
            raise
        finally:
            self.__dict__.pop("_unscanned_X", None)
            self.__dict__.pop("_unscanned_y", None)

    def _validate_params(self):
        """scikit-learn's parameter validation, run once per distinct
        parameter set of plain values (strings, numbers, booleans, None) per
        class: such a set is valid or not by its values alone, so a refit,
        or a clone with the same settings, need not check it again. Sets
        holding other objects (a RandomState, an array) are checked on
        every fit. Parameters are read as `get_params` reads them, so
        `set_params` and direct assignment are both seen."""
        cls = type(self)
        names = _PARAM_NAMES.get(cls)
        if names is None:
            names = _PARAM_NAMES[cls] = tuple(cls._get_param_names())
        key = [cls]
        for name in names:
            value = getattr(self, name)
            kind = type(value)
            if kind not in _PLAIN_PARAM_TYPES:
                key = None
                break
            # The type is part of the key: True == 1 == 1.0, yet a
            # constraint may accept one and refuse another.
            key.append(kind)
            key.append(value)
        if key is not None:
            key = tuple(key)
            if key in _VALIDATED_PARAMS:
                return
        super()._validate_params()
        if key is not None:
            if len(_VALIDATED_PARAMS) >= _VALIDATED_PARAMS_BOUND:
                _VALIDATED_PARAMS.clear()
            _VALIDATED_PARAMS[key] = True

    def _raise_if_not_finite(self, X, cause=None, input_name="X"):
        """scikit-learn's ValueError when X (or the array named `input_name`)
        holds NaN or infinity."""
        try:
            assert_all_finite(X, estimator_name=type(self).__name__, input_name=input_name)
        except ValueError as err:
            raise err from cause

    def _native_call(self, fn, X, *args):
        """fn(X, *args) for a native operation that refuses NaN and infinity
        in X itself: its refusal becomes scikit-learn's usual message."""
        try:
            return fn(X, *args)
        except ValueError as exc:
            self._raise_if_not_finite(X, exc)
            raise

    # ---------------------------------------------------------- persistence
    def __getstate__(self):
        state = dict(super().__getstate__())
        if "_core" in state:
            core = state.pop("_core")
            if isinstance(core, list):
                state["_core_state"] = [_bridge.dumps_array(c) for c in core]
            else:
                state["_core_state"] = _bridge.dumps_array(core)
        return state

    def __setstate__(self, state):
        if not isinstance(state, dict):
            raise ValueError(
                f"quorbin state: cannot restore {type(self).__name__} from "
                f"{type(state).__name__}"
            )
        state = dict(state)
        if "_core_state" in state:
            blob = state.pop("_core_state")
            if isinstance(blob, list):
                state["_core"] = [_bridge.loads(b) for b in blob]
            else:
                state["_core"] = _bridge.loads(blob)
        super().__setstate__(state)


class QuorbinClassifierMixin:
    """Label handling of the classifiers: any labels in, `classes_` out."""

    def _encode_labels(self, y):
        """(classes, codes): the sorted distinct labels and each sample's
        index among them, as float64 codes 0 ... C-1 for the native model."""
        check_classification_targets(y)
        classes, codes = np.unique(y, return_inverse=True)
        return classes, codes.astype(np.float64)

    def _encode_labels_compact(self, y):
        """(classes, codes) as `_encode_labels` gives them, with the codes as
        uint8 (intp beyond 256 classes) and found without sorting the labels
        together with their positions: one comparison per sample for two
        classes, a binary search in `classes` otherwise."""
        check_classification_targets(y)
        classes = np.unique(y)
        if classes.size == 2:
            return classes, (y == classes[1]).view(np.uint8)
        codes = np.searchsorted(classes, y)
        return classes, codes.astype(np.uint8) if classes.size <= 256 else codes

    def _labels(self, indices):
        """The labels of class indices (an int64 array of positions in
        `classes_`): the indices themselves when the labels are the integers
        0 ... C-1 of that dtype (sorted and distinct, from 0 to C - 1, they
        can be nothing else), else one gather from `classes_`."""
        classes = self.classes_
        if (classes.dtype == indices.dtype and classes[0] == 0
                and classes[-1] == classes.size - 1):
            return indices
        return classes.take(indices)

    def predict_log_proba(self, X):
        """Natural logarithm of `predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))


def validated_sample_weight(sample_weight, X, y=None, class_weight=None):
    """The weights of a fit as one C-contiguous float64 array of n_samples
    values, or None when every sample weighs the same (no `sample_weight`
    and no `class_weight`), which lets the fit take its unweighted path.

    `sample_weight` is checked by scikit-learn's own helper, with its
    messages: a scalar or one finite, non-negative value per sample.
    `class_weight` (a dict of class to weight, or "balanced") is expanded
    over the labels `y` by scikit-learn's `compute_sample_weight` (a key
    that is not a class is its error) and multiplied in. Weights that sum to
    zero leave nothing to fit and raise ValueError."""
    if sample_weight is None and class_weight is None:
        return None
    n_samples = X.shape[0]
    if sample_weight is None:
        weights = np.ones(n_samples, dtype=np.float64)
    else:
        weights = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                       ensure_non_negative=True, copy=True)
        # NaN is refused by the check above; infinity is not.
        assert_all_finite(weights, input_name="sample_weight")
    if class_weight is not None:
        weights *= compute_sample_weight(class_weight, y)
    weights = np.ascontiguousarray(weights, dtype=np.float64)
    if not weights.sum() > 0.0:
        raise ValueError(
            "sample_weight: the weights sum to zero; at least one sample needs a "
            "positive weight"
        )
    return weights


def core_matrix(values, rows, cols):
    """A flat feature-major list from a native getter as a (rows, cols) array."""
    return np.asarray(values, dtype=np.float64).reshape(cols, rows).T.copy()
