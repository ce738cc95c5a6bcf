"""Linear models: least squares, ridge, lasso, elastic net and logistic
regression over the native solvers."""
from __future__ import annotations

import numbers
import warnings

import c_quorbin_core as _core
import numpy as np
import scipy.sparse as sp
from joblib import effective_n_jobs
from sklearn.base import ClassifierMixin, RegressorMixin, clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Hidden, Interval, StrOptions
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.validation import check_is_fitted

from . import _bridge
from ._base import QuorbinClassifierMixin, QuorbinEstimator, input_dtype, validated_sample_weight

__all__ = ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression"]

_LSTSQ_MODES = {
    "cholesky": _core.LinearDecompositionMode.LU,
    "qr": _core.LinearDecompositionMode.QR,
    "svd": _core.LinearDecompositionMode.SVD,
}


class _LinearPredictMixin:
    def predict(self, X):
        """Predicted targets ``X @ coef_ + intercept_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        if np.ndim(self.__dict__.get("coef_")) == 2:
            return self._predict_targets(X)
        X = self._validate_query(X, finite_from_output=True, fortran=False, accept_sparse=True)
        if sp.issparse(X):
            return _bridge.sparse_linear_predict(X, self.coef_, np.reshape(self.intercept_, -1)[0])
        if X.dtype == np.float64 and (X.flags.f_contiguous or X.flags.c_contiguous):
            # One native pass over X in place, in either order, that also
            # tells whether every value came out finite; X is scanned only
            # when one did not.
            out, finite = _bridge.linear_predict(X, self.coef_,
                                                 np.reshape(self.intercept_, -1)[0])
            if not finite:
                self._raise_if_not_finite(X)
            return out
        # Other layouts and float32: the same product straight from X, with no
        # copy into the native layout.
        with np.errstate(invalid="ignore", over="ignore"):
            out = X @ self.coef_ + self.intercept_
        return self._checked_output(out, X)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        tags.target_tags.multi_output = True
        return tags

    def _predict_targets(self, X):
        """(n_samples, n_targets) predictions of a model fitted on several
        targets: one native pass per target."""
        X = self._validate_query(X, finite_from_output=True, fortran=False, accept_sparse=True)
        coef = np.asarray(self.coef_, dtype=np.float64)
        intercepts = np.broadcast_to(np.asarray(self.intercept_, dtype=np.float64), coef.shape[:1])
        if not sp.issparse(X) and not (X.dtype == np.float64 and (
                X.flags.f_contiguous or X.flags.c_contiguous)):
            X = np.ascontiguousarray(X, dtype=np.float64)
        columns = []
        for row, b in zip(coef, intercepts):
            if sp.issparse(X):
                columns.append(_bridge.sparse_linear_predict(X, row, b))
            else:
                out, finite = _bridge.linear_predict(X, row, b)
                if not finite:
                    self._raise_if_not_finite(X)
                columns.append(out)
        out = np.stack(columns, axis=1) if columns else np.empty((X.shape[0], 0))
        return out.astype(self.coef_.dtype, copy=False)


class LinearRegression(_LinearPredictMixin, RegressorMixin, QuorbinEstimator):
    """Ordinary least squares.

    Minimises ``sum_i w_i (y_i - x_i . coef - b)^2`` over the weights ``coef``
    and the intercept ``b`` (``w_i`` the sample weights, 1 by default), as
    :class:`sklearn.linear_model.LinearRegression` does.

    Parameters
    ----------
    fit_intercept : bool, default=True
        Whether to fit the intercept ``b``. With False the model goes through
        the origin and ``intercept_`` is 0.0.
    copy_X : bool, default=True
        Accepted for compatibility. X is never modified whatever its value:
        the fits read X in place or work on their own copies.
    tol : float, default=1e-6
        Accepted for compatibility (scikit-learn uses it only for sparse X,
        which Quorbin does not take); every solver here is direct.
    n_jobs : int, default=None
        Number of threads of the fit (None: the library's default).
    positive : bool, default=False
        When True, every coefficient is held at or above zero
        (non-negative least squares), the intercept left free. The fit then
        runs the Lawson-Hanson active-set method on the weighted, centred
        normal equations (see Notes) and `solver` is not used.
    solver : {"auto", "cholesky", "qr", "svd"}, default="auto"
        - "cholesky": the normal equations factored by Cholesky (fastest;
          fails when X is rank deficient).
        - "qr": Householder QR (needs ``n_samples > n_features``).
        - "svd": the minimum-norm least-squares solution through a thin SVD;
          the only one for rank-deficient X.
        - "auto": "cholesky", and "svd" when the normal equations turn out
          not to be positive definite.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Defined only when X has string feature names.

    Notes
    -----
    Every fit is centred before it is factored, as scikit-learn's is, so
    that columns far from the origin lose no digits. "cholesky", "svd" and
    "auto" solve on the weighted moments: the weighted column means ``mu``
    and target mean, and ``G = sum_i w_i (x_i - mu)(x_i - mu)^T`` (``mu = 0``
    without an intercept), formed from X in place. "cholesky" factors ``G``;
    "svd" factors a weighted, centred copy ``sqrt(W) (X - mu)`` (dropping
    singular values below ``max(n_samples, n_features)`` times machine
    epsilon times the largest; its minimum norm leaves the intercept out, as
    scikit-learn's does). "qr" factors a centred copy by Householder QR (on
    the weighted moments' copy with ``sample_weight``). A zero weight drops
    its sample; an integer weight counts its sample that many times.

    With ``positive=True`` the active-set method (Lawson and Hanson,
    "Solving Least Squares Problems", 1974) runs on ``G`` and the centred
    ``X^T y`` alone: each step solves the normal equations restricted to the
    current support by Cholesky (minimum norm through an SVD when that block
    is singular), so a tall X costs one pass for its moments. The search
    stops when no coefficient held at zero has a descent direction beyond
    rounding; should it need more than three additions per feature it stops
    there with a ConvergenceWarning, the coefficients feasible.

    Values so large or small that their products overflow or vanish (beyond
    about 1e150, or below 1e-150) are fitted on columns and target scaled by
    powers of two, which changes no digit, and the coefficients scaled back;
    a fit whose coefficients still come out non-finite raises ValueError.

    Examples
    --------
    >>> from quorbin.linear_model import LinearRegression
    >>> reg = LinearRegression().fit([[0.0], [1.0], [2.0]], [1.0, 3.0, 5.0])
    >>> round(float(reg.coef_[0]), 6), round(float(reg.intercept_), 6)
    (2.0, 1.0)
    """

    _parameter_constraints = {
        "fit_intercept": ["boolean"],
        "copy_X": ["boolean"],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "n_jobs": [None, numbers.Integral],
        "positive": ["boolean"],
        "solver": [StrOptions({"auto", "cholesky", "qr", "svd"})],
    }

    def __init__(self, *, fit_intercept=True, copy_X=True, tol=1e-6, n_jobs=None, positive=False,
                 solver="auto"):
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.tol = tol
        self.n_jobs = n_jobs
        self.positive = positive
        self.solver = solver

    def fit(self, X, y, sample_weight=None):
        """Fits the model.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
        y : array-like of shape (n_samples,) or (n_samples, n_targets)
            Several targets are fitted one after the other, each as its
            own model.
        sample_weight : float or array-like of shape (n_samples,), default=None
            Non-negative, finite weight of each sample (None: all 1).

        Returns
        -------
        self : LinearRegression
        """
        if _two_dimensional(y):
            return _fit_each_target(self, X, y, sample_weight)
        dtype = input_dtype(X)
        with self._fitting():
            X, y = self._validate_fit_data(X, y, y_numeric=True, finite_in_fit=True,
                                           accept_sparse=True)
            if self.positive and sp.issparse(X):
                # As scikit-learn refuses it.
                raise TypeError("Sparse data was passed for X, but dense data is required. Use "
                                "'.toarray()' to convert to a dense numpy array.")
            weights = validated_sample_weight(sample_weight, X)
            if self.solver == "qr" and not self.positive and sp.issparse(X):
                raise ValueError("solver='qr' factors dense X; use solver='auto', 'cholesky' "
                                 "or 'svd' with sparse X")
            if self.solver == "qr" and not self.positive and X.shape[0] <= X.shape[1]:
                raise ValueError(
                    f"solver='qr' needs more samples than features; got "
                    f"n_samples={X.shape[0]}, n_features={X.shape[1]}. Use solver='svd'."
                )
            try:
                core, coef, intercept = self._solve(X, y, weights)
            except (ValueError, RuntimeError) as exc:
                # Values so large (or small) that their products overflow
                # (or vanish): the same problem on columns and target scaled
                # by powers of two, which changes no digit, then the
                # coefficients scaled back.
                scales = None if sp.issparse(X) else _extreme_scales(X, y)
                if scales is None:
                    raise
                x_scale, y_scale = scales
                try:
                    core, coef, intercept = self._solve(
                        np.asfortranarray(X * x_scale), y * y_scale, weights, force_moments=True)
                except (ValueError, RuntimeError):
                    raise exc from None
                coef = coef * (x_scale / y_scale)
                intercept = intercept / y_scale
            if not (np.all(np.isfinite(coef)) and np.isfinite(intercept)):
                raise ValueError(
                    "LinearRegression: the coefficients came out non-finite; X or y hold "
                    "values too extreme for a least-squares fit")
            if core is None:
                self.__dict__.pop("_core", None)
            else:
                self._core = core
            self.coef_ = coef
            self.intercept_ = _intercept(self, intercept)
            _keep_input_dtype(self, dtype)
        return self

    def _solve(self, X, y, weights, force_moments=False):
        """(core or None, coef, intercept). Every fit is centred before it
        is factored, as scikit-learn's is, so that columns far from the
        origin lose no digits: "qr" without weights factors a centred copy
        of X by the core's Householder QR; the others solve on the weighted
        moments (centred Gram matrix by Cholesky, falling back to the SVD for
        "auto"; the SVD of a weighted, centred copy)."""
        if self.positive:
            coef, intercept = _nonnegative_fit(self, X, y, weights, 0.0)
            return None, coef, intercept
        solver = self.solver
        if solver == "qr" and weights is None and self.fit_intercept and not force_moments:
            means, y_mean = X.mean(axis=0), float(y.mean())
            core = _core.LinearRegression(_LSTSQ_MODES["qr"])
            _bridge.fit(core, np.asfortranarray(X - means), y - y_mean)
            coef = np.asarray(core.get_weights(), dtype=np.float64)
            return None, coef, y_mean + float(core.get_bias()) - float(means @ coef)
        coef, intercept = _moments_fit(self, _bridge.weighted_lstsq, X, y, weights,
                                       self.fit_intercept, solver)
        return None, coef, intercept


def _extreme_scales(X, y):
    """Power-of-two scales (one per column of X, one for y) that bring the
    largest magnitude of each to about 1, when some magnitude is beyond
    1e100 or, non-zero, below 1e-100; None otherwise (the data are not the
    cause of a failure)."""
    with np.errstate(all="ignore"):
        x_top = np.max(np.abs(X), axis=0)
        y_top = float(np.max(np.abs(y))) if y.size else 0.0
    tops = np.append(x_top, y_top)
    if not np.all(np.isfinite(tops)):
        return None
    nonzero = tops[tops > 0]
    if nonzero.size == 0 or (nonzero.max() <= 1e100 and nonzero.min() >= 1e-100):
        return None
    exponents = np.frexp(np.where(tops > 0, tops, 1.0))[1]
    scales = np.ldexp(1.0, -exponents)
    return scales[:-1], float(scales[-1])


def _intercept(estimator, value):
    """The fitted intercept as scikit-learn's regressors store it: a NumPy
    float64 when one was fitted, the plain float 0.0 otherwise."""
    return np.float64(value) if estimator.fit_intercept else 0.0


def _nonnegative_fit(estimator, X, y, weights, alpha):
    """(coef, intercept) of least squares (alpha = 0) or ridge with every
    coefficient >= 0, by the native active-set method on the moments."""
    coef, intercept, n_iter, converged = _moments_fit(
        estimator, _bridge.weighted_nonnegative, X, y, weights, estimator.fit_intercept,
        float(alpha))
    if not converged:
        warnings.warn(
            f"{type(estimator).__name__}: the non-negative least-squares search stopped after "
            f"{n_iter} additions to the support without meeting its optimality conditions",
            ConvergenceWarning, stacklevel=3)
    return coef, intercept


def _moments_fit(estimator, fit, X, y, *args):
    """Runs one of the native fits on the weighted moments; finite values
    whose sums overflow (the moments cannot be formed) become ValueError."""
    try:
        return fit(X, y, *args)
    except OverflowError as exc:
        raise ValueError(f"{type(estimator).__name__}: {exc}") from exc


def _two_dimensional(y):
    """Whether y is given as a 2-D table of targets."""
    ndim = getattr(y, "ndim", None)
    if ndim is None:
        try:
            ndim = np.asarray(y).ndim
        except (TypeError, ValueError):
            return False  # left to validation and its message
    return ndim == 2


def _keep_input_dtype(estimator, dtype):
    """float32 coefficients and intercept for float32 X, as scikit-learn's
    regressors give (the fit itself runs in float64)."""
    if dtype is np.float32:
        estimator.coef_ = np.asarray(estimator.coef_).astype(np.float32)
        if isinstance(estimator.intercept_, np.ndarray) or estimator.fit_intercept:
            estimator.intercept_ = np.float32(estimator.intercept_) if np.ndim(
                estimator.intercept_) == 0 else np.asarray(estimator.intercept_, np.float32)


def _fit_each_target(estimator, X, y, sample_weight):
    """Fits a regressor on each column of the 2-D target y, each column its
    own model with the same parameters (Ridge's `alpha` may give one penalty
    per target), and stacks them as scikit-learn does: ``coef_`` of shape
    (n_targets, n_features), ``intercept_`` of shape (n_targets,) (0.0 without
    an intercept). With ``warm_start``, each target starts from its row of
    the previous ``coef_``."""
    dtype = input_dtype(X)
    with estimator._fitting():
        X, Y = estimator._validate_fit_data(X, y, y_numeric=True, accept_sparse=True,
                                            multi_output=True)
        Y = np.asarray(Y, dtype=np.float64)
        if Y.ndim == 1:
            Y = Y[:, None]
        t = Y.shape[1]
        penalties = None
        alpha = getattr(estimator, "alpha", None)
        if isinstance(alpha, np.ndarray) and isinstance(estimator, Ridge):
            penalties = np.asarray(alpha, dtype=np.float64).ravel()
            if penalties.size == 1:
                penalties = np.repeat(penalties, t)
            elif penalties.size != t:
                raise ValueError("Number of targets and number of penalties do not correspond: "
                                 f"{penalties.size} != {t}")
        previous = estimator.__dict__.get("coef_") if getattr(
            estimator, "warm_start", False) else None
        if previous is not None and np.shape(previous) != (t, X.shape[1]):
            previous = None
        models = []
        for j in range(t):
            one = clone(estimator)
            if penalties is not None:
                one.alpha = float(penalties[j])
            if previous is not None:
                one.coef_ = np.asarray(previous[j], dtype=np.float64)
            with warnings.catch_warnings():
                if penalties is not None:
                    warnings.simplefilter("ignore", UserWarning)
                one.fit(X, np.ascontiguousarray(Y[:, j]), sample_weight)
            models.append(one)
        estimator.__dict__.pop("_core", None)
        estimator.coef_ = np.vstack([np.asarray(m.coef_, dtype=np.float64) for m in models])
        estimator.intercept_ = (np.array([float(m.intercept_) for m in models])
                                if estimator.fit_intercept else 0.0)
        if hasattr(models[0], "n_iter_"):
            iterations = [m.n_iter_ for m in models]
            estimator.n_iter_ = None if iterations[0] is None else (
                iterations[0] if t == 1 else iterations)
        if hasattr(models[0], "dual_gap_"):
            gaps = np.array([m.dual_gap_ for m in models])
            estimator.dual_gap_ = gaps[0] if t == 1 else gaps
        if t == 1 and not isinstance(estimator, LinearRegression):
            # One target given as a column: scikit-learn's penalised
            # regressors keep a flat coef_ (and predict a flat array) but
            # the intercept's target axis.
            estimator.coef_ = estimator.coef_[0]
        if hasattr(models[0], "solver_"):
            estimator.solver_ = models[0].solver_
        _keep_input_dtype(estimator, dtype)
    return estimator


class Ridge(_LinearPredictMixin, RegressorMixin, QuorbinEstimator):
    """Least squares with an L2 penalty on the weights.

    Minimises ``sum_i w_i (y_i - x_i . coef - b)^2 + alpha * ||coef||^2``
    exactly as :class:`sklearn.linear_model.Ridge` does (``w_i`` the sample
    weights, 1 by default, not rescaled): the intercept ``b`` is not
    penalised. The regularised normal equations are solved by Cholesky
    factorisation.

    Parameters
    ----------
    alpha : float or ndarray of shape (1,), default=1.0
        Penalty strength (>= 0). With 0 the fit is ordinary least squares
        (Cholesky, or the minimum-norm SVD solution when X is rank
        deficient), as :class:`LinearRegression` fits it.
    fit_intercept : bool, default=True
        Whether to fit the intercept ``b``. With False the model goes through
        the origin and ``intercept_`` is 0.0.
    copy_X : bool, default=True
        Accepted for compatibility. X is never modified whatever its value.
    max_iter : int, default=None
        Accepted for compatibility: every solver here is exact, with no
        iterations to bound.
    tol : float, default=1e-4
        Accepted for compatibility, for the same reason.
    solver : {"auto", "svd", "cholesky", "lsqr", "sparse_cg", "sag", "saga", \
            "lbfgs"}, default="auto"
        scikit-learn's solver names, all of which reach the one exact ridge
        model: every value solves the regularised normal equations by
        Cholesky factorisation (with ``alpha=0``, "svd" takes the SVD).
        scikit-learn's restrictions hold: "lbfgs" only with
        ``positive=True``, and ``positive=True`` only with "auto" or
        "lbfgs" (others raise ValueError).
    positive : bool, default=False
        When True, every coefficient is held at or above zero, the
        intercept left free. The exact minimiser is found by the
        Lawson-Hanson active-set method on ``G + alpha I`` (see Notes), where
        scikit-learn runs L-BFGS-B to its tolerance.
    random_state : int, RandomState instance or None, default=None
        Accepted for compatibility (scikit-learn uses it for "sag" and
        "saga"); no solver here draws random numbers.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : numpy.float64
    n_iter_ : None
        None, as scikit-learn reports for its direct solvers and L-BFGS.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    Notes
    -----
    Unweighted fits with an intercept use the core ridge model (``alpha`` is
    its ``lambda``, the intercept unpenalised). Fits with ``sample_weight`` or
    without an intercept factor ``G + alpha I`` for the weighted, centred
    Gram matrix ``G = sum_i w_i (x_i - mu)(x_i - mu)^T`` (``mu`` the weighted
    column means; 0 without an intercept), formed from X in place.
    ``positive=True`` solves the same system under ``coef >= 0`` by the
    active-set method of :class:`LinearRegression`, with ``alpha`` added to
    the diagonal of ``G``.
    """

    _parameter_constraints = {
        "alpha": [Interval(numbers.Real, 0, None, closed="left"), np.ndarray],
        "fit_intercept": ["boolean"],
        "copy_X": ["boolean"],
        "max_iter": [Interval(numbers.Integral, 1, None, closed="left"), None],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "solver": [StrOptions({"auto", "svd", "cholesky", "lsqr", "sparse_cg", "sag", "saga",
                               "lbfgs"})],
        "positive": ["boolean"],
        "random_state": ["random_state"],
    }

    def __init__(self, alpha=1.0, *, fit_intercept=True, copy_X=True, max_iter=None, tol=1e-4,
                 solver="auto", positive=False, random_state=None):
        self.alpha = alpha
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.max_iter = max_iter
        self.tol = tol
        self.solver = solver
        self.positive = positive
        self.random_state = random_state

    def _solver_name(self, sparse_x):
        """scikit-learn's name for the solver these settings select (its
        ``solver_``): the requested one, or what "auto" resolves to."""
        if self.solver != "auto":
            return self.solver
        if self.positive:
            return "lbfgs"
        return "sparse_cg" if sparse_x else "cholesky"

    def _alpha(self):
        """The penalty as a float; an array must hold one value (y has one
        target), finite and non-negative."""
        if not isinstance(self.alpha, np.ndarray):
            return float(self.alpha)
        values = np.asarray(self.alpha, dtype=np.float64).ravel()
        if values.size != 1:
            raise ValueError("Number of targets and number of penalties do not correspond: "
                             f"{values.size} != 1")
        if not (np.isfinite(values[0]) and values[0] >= 0):
            raise ValueError(f"alpha must be a non-negative, finite number; got {values[0]}")
        return float(values[0])

    def fit(self, X, y, sample_weight=None):
        """Fits the model.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
        y : array-like of shape (n_samples,) or (n_samples, n_targets)
            Several targets are fitted one after the other, each as its
            own model.
        sample_weight : float or array-like of shape (n_samples,), default=None
            Non-negative, finite weight of each sample (None: all 1).

        Returns
        -------
        self : Ridge
        """
        if _two_dimensional(y):
            return _fit_each_target(self, X, y, sample_weight)
        dtype = input_dtype(X)
        with self._fitting():
            if self.solver == "lbfgs" and not self.positive:
                raise ValueError("'lbfgs' solver can be used only when positive=True. "
                                 "Please use another solver.")
            if self.positive and self.solver not in ("auto", "lbfgs"):
                raise ValueError(
                    f"solver='{self.solver}' does not support positive fitting. Please set the "
                    "solver to 'auto' or 'lbfgs', or set `positive=False`")
            alpha = self._alpha()
            X, y = self._validate_fit_data(X, y, y_numeric=True, finite_in_fit=True,
                                           accept_sparse=True)
            sparse_x = sp.issparse(X)
            if (sparse_x and self.fit_intercept and not self.positive
                    and self.solver not in ("auto", "lbfgs", "lsqr", "sag", "sparse_cg")):
                raise ValueError(
                    f"solver='{self.solver}' does not support fitting the intercept on sparse "
                    "data. Please set the solver to 'auto' or 'lsqr', 'sparse_cg', 'sag', "
                    "'lbfgs' or set `fit_intercept=False`")
            weights = validated_sample_weight(sample_weight, X)
            self.n_iter_ = None
            self.solver_ = self._solver_name(sparse_x)
            core = None
            if self.positive:
                coef, intercept = _nonnegative_fit(self, X, y, weights, alpha)
            elif alpha == 0.0:
                # No penalty: least squares, exact on rank-deficient X too.
                coef, intercept = _moments_fit(
                    self, _bridge.weighted_lstsq, X, y, weights, self.fit_intercept,
                    "svd" if self.solver == "svd" else "auto")
            elif weights is not None or not self.fit_intercept or sparse_x:
                coef, intercept = _moments_fit(
                    self, _bridge.weighted_ridge, X, y, weights, self.fit_intercept, alpha)
            else:
                core = _core.RidgeRegression(alpha, penalize_bias=False)
                _bridge.fit(core, X, y)
                coef = np.asarray(core.get_weights(), dtype=np.float64)
                intercept = float(core.get_bias())
            if core is None:
                self.__dict__.pop("_core", None)
            else:
                self._core = core
            self.coef_ = coef
            self.intercept_ = _intercept(self, intercept)
            _keep_input_dtype(self, dtype)
        return self


_PROXIMAL_SOLVERS = {"cd", "fista", "admm"}

_CONVERGENCE_MESSAGE = (
    "Objective did not converge. You might want to increase the number of iterations, check "
    "the scale of the features or consider increasing regularisation."
)


class _ProximalRegression(_LinearPredictMixin, RegressorMixin, QuorbinEstimator):
    """Shared fit of the L1-penalised models on the weighted moments of the
    data: the intercept is left out of both penalties, as in scikit-learn,
    by centring X and y with their weighted means (inside the Gram matrix,
    X read in place; wide X is centred in a copy)."""

    def _l1_ratio(self):
        raise NotImplementedError

    def _gram_requested(self, X, weights):
        """Whether `precompute` asks for the Gram path. An array must be
        n_features x n_features; as scikit-learn does, one of its entries is
        checked against X when the data are not centred, and a warning says
        that it is recomputed when they are."""
        precompute = self.precompute
        if isinstance(precompute, (bool, np.bool_)):
            return bool(precompute)
        gram = np.asarray(precompute)
        m = X.shape[1]
        if gram.shape != (m, m):
            raise ValueError(
                f"precompute: the Gram matrix must have shape ({m}, {m}); got {gram.shape}")
        means = (np.asarray(X.T @ (np.ones(X.shape[0]) if weights is None else weights)).ravel()
                 / (X.shape[0] if weights is None else weights.sum())) if sp.issparse(X) \
            else np.average(X, axis=0, weights=weights)
        if self.fit_intercept and not np.allclose(means, 0.0):
            warnings.warn("Gram matrix was provided but X was centered to fit intercept: "
                          "recomputing Gram matrix.", UserWarning, stacklevel=3)
            return True
        f1 = m // 2
        f2 = min(f1 + 1, m - 1)
        if sp.issparse(X):
            Xw = X[:, [f1, f2]].toarray()
            f1, f2 = 0, 1 if f2 != f1 else 0
        else:
            Xw = X
        if weights is not None:
            Xw = Xw * np.sqrt(weights / weights.mean())[:, None]
        expected = float(Xw[:, f1] @ Xw[:, f2])
        actual = gram[f1, f2]
        rtol = 1e-4 if gram.dtype == np.float32 else 1e-7
        if not np.isclose(expected, actual, rtol=rtol, atol=1e-5):
            raise ValueError(
                "Gram matrix passed in via 'precompute' parameter did not pass validation when "
                "a single element was checked - please check that it was computed properly. "
                f"For element ({f1},{f2}) we computed {expected} but the user-supplied value "
                f"was {actual}.")
        return True

    def fit(self, X, y, sample_weight=None, check_input=True):
        """Fits the model.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
        y : array-like of shape (n_samples,) or (n_samples, n_targets)
            Several targets are fitted one after the other, each as its
            own model.
        sample_weight : float or array-like of shape (n_samples,), default=None
            Non-negative, finite weight of each sample (None: all 1),
            rescaled to sum to n_samples as scikit-learn does.
        check_input : bool, default=True
            Accepted for compatibility: the input is always checked.

        Returns
        -------
        self
        """
        if _two_dimensional(y):
            return _fit_each_target(self, X, y, sample_weight)
        dtype = input_dtype(X)
        with self._fitting():
            X, y = self._validate_fit_data(X, y, y_numeric=True, finite_in_fit=True,
                                           accept_sparse=True)
            weights = validated_sample_weight(sample_weight, X)
            if self.alpha == 0:
                warnings.warn(
                    "With alpha=0, this algorithm does not converge well. You are advised to "
                    "use the LinearRegression estimator", UserWarning, stacklevel=2)
            force_gram = self._gram_requested(X, weights)
            init = None
            previous = self.__dict__.get("coef_")
            if self.warm_start and previous is not None:
                init = np.asarray(previous, dtype=np.float64).ravel()
                if init.shape != (X.shape[1],):
                    raise ValueError(
                        f"warm_start: the previous coef_ has {init.size} values but X has "
                        f"{X.shape[1]} features")
            random_order = self.selection == "random"
            seed = (check_random_state(self.random_state).randint(np.iinfo(np.int32).max)
                    if random_order else 0)
            max_iter = 1000 if self.max_iter is None else int(self.max_iter)
            coef, intercept, n_iter, gap, gap_tol, converged = _moments_fit(
                self, _bridge.weighted_penalized, X, y, weights, self.fit_intercept,
                float(self.alpha), self._l1_ratio(), max_iter, float(self.tol),
                self.solver, float(self.admm_rho), bool(self.positive), random_order, seed,
                init, force_gram)
            self.__dict__.pop("_core", None)
            self.coef_ = coef
            self.intercept_ = _intercept(self, intercept)
            self.n_iter_ = n_iter
            # scikit-learn reports the gap of its objective, scaled by 1 / n.
            self.dual_gap_ = gap / X.shape[0]
            _keep_input_dtype(self, dtype)
            if not converged:
                warnings.warn(
                    f"{_CONVERGENCE_MESSAGE} Duality gap: {gap:.3e}, tolerance: {gap_tol:.3e}",
                    ConvergenceWarning, stacklevel=2)
        return self


class Lasso(_ProximalRegression):
    """Linear regression with an L1 penalty on the weights.

    Minimises scikit-learn's Lasso objective
    ``(1 / (2 n)) sum_i w_i (y_i - x_i . coef - b)^2 + alpha ||coef||_1``
    (``w_i`` the sample weights rescaled to sum to ``n``, 1 by default); the
    intercept ``b`` is left unpenalised.

    Parameters
    ----------
    alpha : float, default=1.0
        Weight of the L1 penalty (>= 0).
    fit_intercept : bool, default=True
        Whether to fit the intercept ``b``. With False the model goes through
        the origin and ``intercept_`` is 0.0.
    precompute : bool or array-like of shape (n_features, n_features), \
            default=False
        True solves on the weighted, centred Gram matrix whatever the shape
        of X. False (scikit-learn's default) lets the fit choose: the Gram
        matrix when ``n_samples >= n_features``, the data themselves
        otherwise (see Notes); the optimum is the same either way. An array
        (scikit-learn's precomputed ``X^T X``) selects the Gram path: its
        shape must be ``(n_features, n_features)``; the fit forms the Gram
        matrix of the centred, weighted data itself, and, like scikit-learn,
        checks one entry of the array against X when no centring takes place
        and warns that it is recomputed when X is centred.
    copy_X : bool, default=True
        Accepted for compatibility. X is never modified whatever its value.
    max_iter : int, default=1000
        Maximum number of iterations: passes over all coefficients for "cd"
        (as scikit-learn counts them), iterations for "fista" and "admm".
        When they run out with the duality gap still above the tolerance, the
        fit keeps the last coefficients and issues a ``ConvergenceWarning``.
        None means the default, 1000.
    tol : float, default=1e-4
        scikit-learn's stopping criterion: the solver stops once the duality
        gap of the objective (in its summed form, ``n`` times the one above)
        is at most ``tol * sum_i w_i (y_i - ybar)^2`` (``ybar`` the weighted
        mean of y; 0 without an intercept). "cd" evaluates the gap when the
        largest coefficient change of a pass is below ``tol`` times the
        largest coefficient, as scikit-learn does, and after the last pass;
        "fista" and "admm" evaluate it every 10 iterations and after the
        last.
    warm_start : bool, default=False
        When True, a refit starts from the previous fit's ``coef_`` instead
        of zeros (all three solvers), as scikit-learn's does; its length must
        match the number of features.
    positive : bool, default=False
        When True, every coefficient is held at or above zero: each
        solver's proximal step clamps at zero (coordinate descent sets a
        coordinate whose update would be negative to zero, as scikit-learn's
        does), and the duality gap uses the one-sided dual constraint.
    random_state : int, RandomState instance or None, default=None
        Seeds the coordinate draws of ``selection="random"``; unused
        otherwise.
    selection : {"cyclic", "random"}, default="cyclic"
        Coordinate descent's order: every coefficient in turn, or a
        coefficient drawn uniformly at random at each step (``n_features``
        draws a pass, as scikit-learn draws them), which reaches the same
        optimum. "fista" and "admm" update all coefficients at once and
        ignore it.
    solver : {"cd", "fista", "admm"}, default="cd"
        All three stop on the same certificate, so each ends with an
        objective at most the gap tolerance (see `tol`) above the optimum
        that scikit-learn's coordinate descent approaches.
        "cd": cyclic coordinate descent on the Gram matrix, scikit-learn's
        algorithm (the same iterates and ``n_iter_``); it also moves along
        directions of (nearly) zero curvature, such as duplicated columns,
        where the other two stall.
        "fista": accelerated proximal gradient with step ``1 / L``
        (Beck and Teboulle 2009), momentum restarted when it overshoots, in
        coordinates where every feature has unit scale.
        "admm": ADMM with one Cholesky factorisation per fit (Boyd et al.
        2011), in the same coordinates.
    admm_rho : float, default=1.0
        ADMM penalty parameter, in the coordinates where each feature's
        weighted, centred sum of squares (plus the L2 weight) is 1.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_iter_ : int
        Iterations the solver ran (counted as for `max_iter`).
    dual_gap_ : float
        Duality gap at the end of the fit, divided by n_samples as
        scikit-learn reports it.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    Notes
    -----
    The solvers work on the weighted moments: the weighted column means
    ``mu`` and target mean ``ybar`` (zero without an intercept) and the
    Gram matrix ``G = sum_i w_i (x_i - mu)(x_i - mu)^T``, formed from X in
    place (the fit holds ``G``, n_features^2 values). With more features
    than samples, every solver runs on a weighted, centred copy
    ``sqrt(W) (X - mu)`` instead (n_samples * n_features values): a
    coordinate step then costs 2 n_samples rather than n_features, FISTA's
    gradient two products with the copy, and ADMM factors the
    n_samples x n_samples system of its update once. The weights are
    rescaled to sum to n_samples, as scikit-learn does, so that ``alpha``
    means the same with and without them; a zero weight drops its sample
    and an integer weight counts it that many times. The intercept is
    ``ybar - mu . coef_``.

    References
    ----------
    A. Beck and M. Teboulle, "A fast iterative shrinkage-thresholding
    algorithm for linear inverse problems", SIAM J. Imaging Sci., 2009.
    S. Boyd et al., "Distributed optimization and statistical learning via
    the alternating direction method of multipliers", 2011.
    J. Friedman, T. Hastie and R. Tibshirani, "Regularization paths for
    generalized linear models via coordinate descent", J. Stat. Softw., 2010.
    """

    _parameter_constraints = {
        "alpha": [Interval(numbers.Real, 0, None, closed="left")],
        "fit_intercept": ["boolean"],
        "precompute": ["boolean", "array-like"],
        "max_iter": [Interval(numbers.Integral, 1, 2**31 - 1, closed="both"), None],
        "copy_X": ["boolean"],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "warm_start": ["boolean"],
        "positive": ["boolean"],
        "random_state": ["random_state"],
        "selection": [StrOptions({"cyclic", "random"})],
        "solver": [StrOptions(_PROXIMAL_SOLVERS)],
        "admm_rho": [Interval(numbers.Real, 0, None, closed="neither")],
    }

    def __init__(self, alpha=1.0, *, fit_intercept=True, precompute=False, copy_X=True,
                 max_iter=1000, tol=1e-4, warm_start=False, positive=False, random_state=None,
                 selection="cyclic", solver="cd", admm_rho=1.0):
        self.alpha = alpha
        self.fit_intercept = fit_intercept
        self.precompute = precompute
        self.copy_X = copy_X
        self.max_iter = max_iter
        self.tol = tol
        self.warm_start = warm_start
        self.positive = positive
        self.random_state = random_state
        self.selection = selection
        self.solver = solver
        self.admm_rho = admm_rho

    def _l1_ratio(self):
        return 1.0


class ElasticNet(_ProximalRegression):
    """Linear regression with combined L1 and L2 penalties.

    Minimises scikit-learn's ElasticNet objective
    ``(1 / (2 n)) sum_i w_i (y_i - x_i . coef - b)^2
    + alpha * l1_ratio * ||coef||_1 + 0.5 * alpha * (1 - l1_ratio) * ||coef||^2``
    (``w_i`` the sample weights rescaled to sum to ``n``, 1 by default); the
    intercept ``b`` is left out of both penalties.

    Parameters
    ----------
    alpha : float, default=1.0
        Overall penalty weight (>= 0).
    l1_ratio : float, default=0.5
        Share of the L1 penalty, in [0, 1].
    fit_intercept : bool, default=True
        Whether to fit the intercept ``b``. With False the model goes through
        the origin and ``intercept_`` is 0.0.
    precompute : bool or array-like of shape (n_features, n_features), \
            default=False
        True solves on the Gram matrix whatever the shape of X; see
        :class:`Lasso`.
    max_iter : int, default=1000
        Maximum number of iterations (passes over all coefficients for
        "cd"); see :class:`Lasso`.
    copy_X : bool, default=True
        Accepted for compatibility. X is never modified whatever its value.
    tol : float, default=1e-4
        Stop once the duality gap is at most
        ``tol * sum_i w_i (y_i - ybar)^2``, scikit-learn's criterion; see
        :class:`Lasso`.
    warm_start : bool, default=False
        Start a refit from the previous ``coef_``; see :class:`Lasso`.
    positive : bool, default=False
        Hold every coefficient at or above zero; see :class:`Lasso`.
    random_state : int, RandomState instance or None, default=None
        Seeds the draws of ``selection="random"``.
    selection : {"cyclic", "random"}, default="cyclic"
        Coordinate descent's order; see :class:`Lasso`.
    solver : {"cd", "fista", "admm"}, default="cd"
        Cyclic coordinate descent, scikit-learn's algorithm, FISTA (Beck and
        Teboulle 2009) or ADMM (Boyd et al. 2011); see :class:`Lasso`.
    admm_rho : float, default=1.0
        ADMM penalty parameter; see :class:`Lasso`.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_iter_ : int
        Iterations the solver ran (counted as for `max_iter`).
    dual_gap_ : float
        Duality gap at the end of the fit, divided by n_samples as
        scikit-learn reports it.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    Notes
    -----
    The solvers work on the weighted moments: the weighted column means
    ``mu`` and target mean ``ybar`` (zero without an intercept) and the
    Gram matrix ``G = sum_i w_i (x_i - mu)(x_i - mu)^T``, formed from X in
    place (the fit holds ``G``, n_features^2 values). With more features
    than samples, every solver runs on a weighted, centred copy
    ``sqrt(W) (X - mu)`` instead (n_samples * n_features values): a
    coordinate step then costs 2 n_samples rather than n_features, FISTA's
    gradient two products with the copy, and ADMM factors the
    n_samples x n_samples system of its update once. The weights are
    rescaled to sum to n_samples, as scikit-learn does, so that ``alpha``
    means the same with and without them; a zero weight drops its sample
    and an integer weight counts it that many times. The intercept is
    ``ybar - mu . coef_``.
    """

    _parameter_constraints = {
        **Lasso._parameter_constraints,
        "l1_ratio": [Interval(numbers.Real, 0, 1, closed="both")],
    }

    def __init__(self, alpha=1.0, *, l1_ratio=0.5, fit_intercept=True, precompute=False,
                 max_iter=1000, copy_X=True, tol=1e-4, warm_start=False, positive=False,
                 random_state=None, selection="cyclic", solver="cd", admm_rho=1.0):
        self.alpha = alpha
        self.l1_ratio = l1_ratio
        self.fit_intercept = fit_intercept
        self.precompute = precompute
        self.max_iter = max_iter
        self.copy_X = copy_X
        self.tol = tol
        self.warm_start = warm_start
        self.positive = positive
        self.random_state = random_state
        self.selection = selection
        self.solver = solver
        self.admm_rho = admm_rho

    def _l1_ratio(self):
        return float(self.l1_ratio)


_LOGISTIC_SOLVERS = ("lbfgs", "liblinear", "newton-cg", "newton-cholesky", "sag", "saga")


def _check_logistic_solver(solver, penalty, dual):
    """Refuses the penalty/solver/dual combinations scikit-learn refuses,
    with its error type and wording."""
    if solver not in ("liblinear", "saga") and penalty not in ("l2", None):
        raise ValueError(
            f"Solver {solver} supports only 'l2' or None penalties, got {penalty} penalty.")
    if solver != "liblinear" and dual:
        raise ValueError(f"Solver {solver} supports only dual=False, got dual={dual}")
    if penalty == "elasticnet" and solver != "saga":
        raise ValueError(
            f"Only 'saga' solver supports elasticnet penalty, got solver={solver}.")
    if solver == "liblinear" and penalty is None:
        raise ValueError("penalty=None is not supported for the liblinear solver")


def _multi_class_warning(multi_class, n_classes):
    """scikit-learn's FutureWarning for a `multi_class` set explicitly."""
    if multi_class == "multinomial" and n_classes == 2:
        message = ("'multi_class' was deprecated in version 1.5 and will be removed in 1.8. "
                   "From then on, binary problems will be fit as proper binary  logistic "
                   "regression models (as if multi_class='ovr' were set). Leave it to its "
                   "default value to avoid this warning.")
    elif multi_class in ("multinomial", "auto"):
        message = ("'multi_class' was deprecated in version 1.5 and will be removed in 1.8. "
                   "From then on, it will always use 'multinomial'. Leave it to its default "
                   "value to avoid this warning.")
    else:
        message = ("'multi_class' was deprecated in version 1.5 and will be removed in 1.8. "
                   "Use OneVsRestClassifier(LogisticRegression(..)) instead. Leave it to its "
                   "default value to avoid this warning.")
    warnings.warn(message, FutureWarning)


class LogisticRegression(QuorbinClassifierMixin, ClassifierMixin, QuorbinEstimator):
    """Logistic regression, the model scikit-learn fits.

    Minimises ``C * sum_i w_i * loss_i + penalty(W)`` over the coefficients
    ``W`` and the intercepts, which are not penalised, as
    :class:`sklearn.linear_model.LogisticRegression` does (``w_i`` are the
    sample weights times the class weights, all 1 by default). With two
    classes ``loss_i`` is the binomial log-loss of one decision value
    ``x_i . w + b``; with more, the multinomial (softmax) log-loss of one
    decision value per class, or, with ``multi_class="ovr"`` (or the
    "liblinear" solver), one binary model per class fitted separately.

    The solvers work on the objective divided by ``C * sum_i w_i`` (the
    weighted mean loss plus the scaled penalty), as scikit-learn's
    gradient-based ones do, so ``tol`` and ``max_iter`` mean what they mean
    there. Every solver runs natively over X, read in place in either
    memory order, in parallel blocks of rows; the results are the same on
    every run and thread count. A SciPy sparse X (CSR or CSC; other formats
    become CSR) is read through its stored entries only, never densified:
    the same model as on the dense X. For float32 X the coefficients are
    float32 (the fit runs in float64), except for "lbfgs" and "liblinear",
    as in scikit-learn.

    Parameters
    ----------
    penalty : {"l1", "l2", "elasticnet"} or None, default="l2"
        ``1/2 ||W||^2`` ("l2"), ``||W||_1`` ("l1"), ``(1 - l1_ratio)/2
        ||W||^2 + l1_ratio ||W||_1`` ("elasticnet") or none (None: the
        unpenalised log-loss; ``C`` is then ignored, with scikit-learn's
        warning when it is set). "l1" is accepted by the "liblinear" and
        "saga" solvers, "elasticnet" by "saga", as in scikit-learn.
    dual : bool, default=False
        Accepted with the "liblinear" solver and the "l2" penalty, as in
        scikit-learn; the model is the same either way, and Quorbin always
        solves the primal problem.
    tol : float, default=1e-4
        The solver stops once the largest absolute entry of the gradient of
        the scaled objective (with an L1 term: of its subgradient of least
        norm) is at most ``tol``; L-BFGS also stops when an iteration lowers
        the objective by no more than ``64 * eps`` relative to its value
        (scipy's ``ftol``, which scikit-learn sets so). For "sag" and "saga"
        scikit-learn measures ``tol`` on the change of the coefficients
        instead: the same ``tol`` gives a fit at least as close to the
        optimum here in practice, but not the same iterate.
    C : float, default=1.0
        Inverse penalty strength (> 0; ``numpy.inf`` fits without penalty).
    fit_intercept : bool, default=True
        Whether to fit the (unpenalised) intercepts; False fits through the
        origin and sets ``intercept_`` to zeros.
    intercept_scaling : float, default=1
        Accepted for scikit-learn's "liblinear" solver, which appends a
        constant feature of this value and penalises its weight like the
        others. Quorbin never penalises the intercept, whatever the solver,
        so it has no effect: a "liblinear" model here is the one liblinear
        approaches as ``intercept_scaling`` grows.
    class_weight : dict, "balanced" or None, default=None
        Weights multiplied into the sample weights by class, as in
        scikit-learn: a dict maps a class to its weight; "balanced" gives
        each class ``sum(w) / (n_classes * sum of w over the class)``
        (for one-vs-rest fits other than "liblinear"'s, over each binary
        problem's two classes, as in scikit-learn).
    random_state : int, RandomState instance or None, default=None
        Accepted; scikit-learn uses it only to shuffle the data for
        "liblinear", "sag" and "saga". Every Quorbin solver is
        deterministic, so it has no effect.
    solver : {"lbfgs", "liblinear", "newton-cg", "newton-cholesky", "sag", "saga"}, \
default="lbfgs"
        scikit-learn's names, each accepted with the penalties scikit-learn
        accepts it with, and mapped to Quorbin's native solvers:

        - with an L1 term ("l1", or "elasticnet" with ``l1_ratio > 0``):
          a proximal Newton method (coordinate descent on the quadratic
          model of the log-loss around each iterate, the Hessian held as a
          matrix, then a backtracking line search on the whole objective),
          for "liblinear" and "saga";
        - otherwise "lbfgs", "sag" and "saga": L-BFGS with a backtracking
          line search (Nocedal 1980);
        - otherwise "newton-cg", "newton-cholesky" and "liblinear": a
          truncated Newton method whose conjugate-gradient steps use exact
          Hessian-vector products.

        "liblinear" fits one binary model per class for more than two
        classes, as scikit-learn's does (with its FutureWarning).
    max_iter : int, default=100
        Maximum number of solver iterations (L-BFGS iterations, or Newton
        iterations), per binary model for one-vs-rest fits. Reaching it
        without meeting ``tol`` issues a
        :class:`~sklearn.exceptions.ConvergenceWarning`.
    multi_class : {"auto", "ovr", "multinomial"}, default="deprecated"
        Deprecated in scikit-learn 1.5 and accepted with its FutureWarning:
        "ovr" fits one binary model per class; "multinomial" one softmax
        model (for two classes, the symmetric two-output softmax model,
        whose ``coef_`` is its second row); "auto" and the default choose
        "ovr" for two classes or the "liblinear" solver, else
        "multinomial".
    verbose : int, default=0
        When above 0, the objective and the gradient measure of every
        solver iteration are printed to standard output. The native solver
        records them as it runs and they are printed once its fit returns.
    warm_start : bool, default=False
        Start the solver from the previous fit's ``coef_`` and
        ``intercept_`` when their shapes fit the new problem (else from
        zero). Not used with the "liblinear" solver, as in scikit-learn.
    n_jobs : int or None, default=None
        Accepted for scikit-learn compatibility (see the package's notes on
        threads).
    l1_ratio : float in [0, 1] or None, default=None
        The elastic net's mix, used only with ``penalty="elasticnet"``
        (where it must be given); scikit-learn's warning otherwise.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
    intercept_ : ndarray of shape (1,) or (n_classes,)
    n_iter_ : ndarray of shape (1,) or (n_classes,)
        Solver iterations run: one entry per binary model of a one-vs-rest
        fit (also for "liblinear", as scikit-learn reports it), else one.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    References
    ----------
    J. Nocedal, "Updating quasi-Newton matrices with limited storage",
    Mathematics of Computation, 1980.
    J. D. Lee, Y. Sun and M. A. Saunders, "Proximal Newton-type methods for
    minimizing composite functions", SIAM J. Optimization, 2014.
    G.-X. Yuan, C.-H. Ho and C.-J. Lin, "An improved GLMNET for
    L1-regularized logistic regression", JMLR, 2012.
    """

    _parameter_constraints = {
        "penalty": [StrOptions({"l1", "l2", "elasticnet"}), None],
        "dual": ["boolean"],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "C": [Interval(numbers.Real, 0, None, closed="right")],
        "fit_intercept": ["boolean"],
        "intercept_scaling": [Interval(numbers.Real, 0, None, closed="neither")],
        "class_weight": [dict, StrOptions({"balanced"}), None],
        "random_state": ["random_state"],
        "solver": [StrOptions(set(_LOGISTIC_SOLVERS))],
        "max_iter": [Interval(numbers.Integral, 0, None, closed="left")],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        "n_jobs": [None, numbers.Integral],
        "l1_ratio": [Interval(numbers.Real, 0, 1, closed="both"), None],
        "multi_class": [StrOptions({"auto", "ovr", "multinomial"}),
                        Hidden(StrOptions({"deprecated"}))],
    }

    def __init__(self, penalty="l2", *, dual=False, tol=1e-4, C=1.0, fit_intercept=True,
                 intercept_scaling=1, class_weight=None, random_state=None, solver="lbfgs",
                 max_iter=100, multi_class="deprecated", verbose=0, warm_start=False,
                 n_jobs=None, l1_ratio=None):
        self.penalty = penalty
        self.dual = dual
        self.tol = tol
        self.C = C
        self.fit_intercept = fit_intercept
        self.intercept_scaling = intercept_scaling
        self.class_weight = class_weight
        self.random_state = random_state
        self.solver = solver
        self.max_iter = max_iter
        self.multi_class = multi_class
        self.verbose = verbose
        self.warm_start = warm_start
        self.n_jobs = n_jobs
        self.l1_ratio = l1_ratio

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags

    def _penalty_weights(self):
        """(C, l2, l1): the factors of ``C * loss + l2/2 ||W||^2 + l1 ||W||_1``
        the parameters describe."""
        if self.penalty is None or self.C == np.inf:
            # The unpenalised loss; C only scales it then.
            return 1.0, 0.0, 0.0
        if self.penalty == "l1":
            return float(self.C), 0.0, 1.0
        if self.penalty == "elasticnet":
            ratio = float(self.l1_ratio)
            return float(self.C), 1.0 - ratio, ratio
        return float(self.C), 1.0, 0.0

    def _uses_ovr(self, n_classes):
        """Whether the model is one binary model per class (scikit-learn's
        rule, also for its probabilities)."""
        multi_class = getattr(self, "multi_class", "deprecated")
        if multi_class == "ovr":
            return True
        if multi_class == "multinomial":
            return False
        return n_classes <= 2 or getattr(self, "solver", "lbfgs") == "liblinear"

    def _report(self, record, label=""):
        for i, (value, measure) in enumerate(record, start=1):
            print(f"{label}iteration {i}: objective {value:.10g}, "
                  f"gradient {measure:.4g}")

    def _fit_one(self, X, codes, classes, weights, native_solver, C, l2, l1, start):
        """One native fit; warns when it did not converge."""
        coef, intercept, n_iter, converged, record = _bridge.logistic_model_fit(
            X, codes, classes, weights, C, bool(self.fit_intercept), native_solver,
            float(self.tol), min(int(self.max_iter), 2**31 - 1), l2, l1, start,
            self.verbose > 0)
        if not converged:
            # The first sentence is the one scikit-learn's solver of this
            # name warns with, so that filters and checks written for it
            # apply; what follows says why.
            lead = {
                "liblinear": "Liblinear failed to converge, increase the number of "
                             "iterations.",
                "sag": "The max_iter was reached which means the coef_ did not converge.",
                "saga": "The max_iter was reached which means the coef_ did not converge.",
                "newton-cholesky": f"Newton solver did not converge after {n_iter} "
                                   "iterations.",
                "newton-cg": "newton-cg failed to converge. Increase the number of "
                             "iterations.",
            }.get(self.solver, f"{self.solver} failed to converge.")
            warnings.warn(
                f"{lead} After {n_iter} iteration(s) (max_iter={self.max_iter}) the "
                f"largest gradient entry is still above tol={self.tol}: allow more "
                "iterations (max_iter) or scale the data as shown in "
                "https://scikit-learn.org/stable/modules/preprocessing.html",
                ConvergenceWarning,
            )
        return coef, intercept, n_iter, record

    def _warm_start_point(self, outputs, n_features):
        """The previous fit's (coef, intercept) when warm starting applies
        and their shapes are (outputs, n_features) and (outputs,), else
        None."""
        if not self.warm_start or self.solver == "liblinear":
            return None
        coef = getattr(self, "coef_", None)
        intercept = getattr(self, "intercept_", None)
        if coef is None or intercept is None:
            return None
        if sp.issparse(coef):
            coef = coef.toarray()
        if coef.shape != (outputs, n_features) or intercept.shape != (outputs,):
            return None
        return np.asarray(coef, dtype=np.float64), np.asarray(intercept, dtype=np.float64)

    def _flat_start(self, coef, intercept):
        if self.fit_intercept:
            return np.ascontiguousarray(np.hstack([coef, intercept[:, None]]).ravel())
        return np.ascontiguousarray(coef.ravel())

    def fit(self, X, y, sample_weight=None):
        """Fits the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            Any labels (strings, integers, booleans, floats).
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights of the samples; an integer weight counts
            a sample as that many copies of it.

        Returns
        -------
        self : LogisticRegression
        """
        with self._fitting():
            _check_logistic_solver(self.solver, self.penalty, self.dual)
            if self.penalty != "elasticnet" and self.l1_ratio is not None:
                warnings.warn("l1_ratio parameter is only used when penalty is 'elasticnet'. "
                              f"Got (penalty={self.penalty})")
            if self.penalty == "elasticnet" and self.l1_ratio is None:
                raise ValueError("l1_ratio must be specified when penalty is elasticnet.")
            if self.penalty is None and self.C != 1.0:
                warnings.warn("Setting penalty=None will ignore the C and l1_ratio parameters")
            # scikit-learn keeps float32 X as it is for every solver but
            # "lbfgs" and "liblinear", and its coefficients come out float32;
            # the native fit runs in float64 and its result is rounded so.
            single = (getattr(X, "dtype", None) == np.float32
                      and self.solver not in ("lbfgs", "liblinear"))
            X, y = self._validate_fit_data(X, y, finite_in_fit=True, any_order=True,
                                           accept_sparse=True)
            classes, codes = self._encode_labels_compact(y)
            if self.multi_class != "deprecated":
                _multi_class_warning(self.multi_class, classes.size)
            if self.multi_class == "multinomial" and self.solver == "liblinear":
                raise ValueError(f"Solver {self.solver} does not support a multinomial backend.")
            if classes.size < 2:
                raise ValueError(
                    "This solver needs samples of at least 2 classes in the data, but the "
                    f"data contains only one class: {classes[0]!r}"
                )
            if self.solver == "liblinear":
                if classes.size > 2:
                    warnings.warn(
                        "Using the 'liblinear' solver for multiclass classification is "
                        "deprecated. An error will be raised in 1.8. Either use another "
                        "solver which supports the multinomial loss or wrap the estimator "
                        "in a OneVsRestClassifier to keep applying a one-versus-rest "
                        "scheme.",
                        FutureWarning,
                    )
                if self.n_jobs is not None and effective_n_jobs(self.n_jobs) != 1:
                    warnings.warn(
                        "'n_jobs' > 1 does not have any effect when 'solver' is set to "
                        f"'liblinear'. Got 'n_jobs' = {effective_n_jobs(self.n_jobs)}.")
                if self.dual and self.penalty != "l2":
                    raise ValueError(
                        "Unsupported set of arguments: The combination of penalty='l1' and "
                        "loss='logistic_regression' are not supported when dual=True, "
                        "Parameters: penalty='l1', loss='logistic_regression', dual=True")
            weights = validated_sample_weight(sample_weight, X)
            C, l2, l1 = self._penalty_weights()
            if l1 > 0.0:
                native_solver = "proximal"
            elif self.solver in ("newton-cg", "newton-cholesky", "liblinear"):
                native_solver = "newton-cg"
            else:
                native_solver = "lbfgs"
            ovr = self._uses_ovr(classes.size)
            n_features = X.shape[1]
            if ovr:
                fits = []
                outputs = 1 if classes.size == 2 else classes.size
                previous = self._warm_start_point(outputs, n_features)
                # Dict class weights apply to the labels; "balanced" ones to
                # each binary problem, except for "liblinear", which weighs
                # the labels' classes in either case.
                by_label = isinstance(self.class_weight, dict) or (
                    self.solver == "liblinear" and self.class_weight is not None)
                if by_label:
                    per_class = compute_class_weight(self.class_weight, classes=classes, y=y,
                                                     sample_weight=weights)
                    weights = (per_class[codes] if weights is None
                               else weights * per_class[codes])
                for k in range(outputs):
                    binary = (codes == (1 if classes.size == 2 else k)).astype(np.int32)
                    w = weights
                    if self.class_weight == "balanced" and not by_label:
                        per_class = compute_class_weight("balanced", classes=np.array([0, 1]),
                                                         y=binary, sample_weight=weights)
                        w = per_class[binary] if weights is None else weights * per_class[binary]
                    start = (None if previous is None
                             else self._flat_start(previous[0][k:k + 1], previous[1][k:k + 1]))
                    coef, intercept, n_iter, record = self._fit_one(
                        X, binary, 2, w, native_solver, C, l2, l1, start)
                    if self.verbose > 0:
                        self._report(record, f"class {classes[k]}: " if outputs > 1 else "")
                    fits.append((coef, intercept, n_iter))
                coef = np.vstack([f[0] for f in fits])
                intercept = np.concatenate([f[1] for f in fits])
                n_iter = np.array([f[2] for f in fits], dtype=np.int32)
            else:
                if self.class_weight is not None:
                    # As scikit-learn weighs classes: "balanced" counts the
                    # samples of each class by their weights.
                    per_class = compute_class_weight(self.class_weight, classes=classes, y=y,
                                                     sample_weight=weights)
                    weights = (per_class[codes] if weights is None
                               else weights * per_class[codes])
                symmetric = classes.size == 2
                previous = self._warm_start_point(1 if symmetric else classes.size, n_features)
                start = None
                if previous is not None:
                    factor = 2.0 if symmetric else 1.0
                    start = self._flat_start(factor * previous[0], factor * previous[1])
                if symmetric:
                    # The two-output softmax model with coefficients -w and w
                    # (its minimiser by symmetry) is the binomial model of 2 w
                    # with half the L2 weight and the whole L1 weight.
                    l2 = 0.5 * l2
                coef, intercept, n_iter, record = self._fit_one(
                    X, codes.astype(np.int32), classes.size, weights, native_solver, C, l2, l1,
                    start)
                if symmetric:
                    coef, intercept = 0.5 * coef, 0.5 * intercept
                if self.verbose > 0:
                    self._report(record)
                n_iter = np.array([n_iter], dtype=np.int32)
            if single:
                coef, intercept = coef.astype(np.float32), intercept.astype(np.float32)
            self.classes_ = classes
            self.coef_ = coef
            self.intercept_ = intercept
            self.n_iter_ = n_iter
        return self

    def sparsify(self):
        """Converts ``coef_`` to a SciPy CSR matrix (``intercept_`` stays
        dense), which saves memory when most coefficients are zero, as after
        an L1 fit. Predictions accept either form; a warm-started fit reads
        it too.

        Returns
        -------
        self : LogisticRegression
        """
        check_is_fitted(self, msg="Estimator, %(name)s, must be fitted before sparsifying.")
        self.coef_ = sp.csr_matrix(self.coef_)
        return self

    def densify(self):
        """Converts a sparsified ``coef_`` back to a NumPy array (the default
        form); no-op otherwise.

        Returns
        -------
        self : LogisticRegression
        """
        check_is_fitted(self, msg="Estimator, %(name)s, must be fitted before densifying.")
        if sp.issparse(self.coef_):
            self.coef_ = self.coef_.toarray()
        return self

    def _dense_coef(self):
        coef = self.coef_
        return coef.toarray() if sp.issparse(coef) else coef

    def _sparse_scores(self, X):
        """Decision values (n, K) of a sparse X from the native pass over its
        stored entries (every index checked first); float32 coefficients
        give float32 values, as NumPy's product does for dense X."""
        coef = self._dense_coef()
        scores, _ = _bridge.logistic_model_scores(X, coef, self.intercept_)
        return scores.astype(np.result_type(X.dtype, coef.dtype), copy=False)

    def _native_input(self, X):
        """True when X can go to the native predictions as it is."""
        return X.dtype == np.float64 and (X.flags.f_contiguous or X.flags.c_contiguous)

    def decision_function(self, X):
        """Decision values ``X @ coef_.T + intercept_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,) for two classes, else (n_samples, n_classes)
        """
        X = self._validate_query(X, finite_from_output=True, fortran=False, accept_sparse=True)
        if sp.issparse(X):
            scores = self._sparse_scores(X)
        else:
            with np.errstate(invalid="ignore", over="ignore"):
                scores = X @ self._dense_coef().T
                scores += self.intercept_
            scores = self._checked_output(scores, X)
        return scores.reshape(-1) if self.classes_.size == 2 else scores

    def predict_proba(self, X):
        """Class probabilities, columns in the order of `classes_`: the
        sigmoid of the decision value for two classes, else the softmax of
        the decision values (one-vs-rest models: each class's sigmoid,
        normalised to sum to 1, as scikit-learn gives them).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        X = self._validate_query(X, finite_from_output=True, fortran=False, accept_sparse=True)
        # float32 probabilities when X and the coefficients are both float32,
        # as scikit-learn's come out of float32 decision values.
        dtype = np.result_type(X.dtype, self.coef_.dtype)
        if not sp.issparse(X) and not self._native_input(X):
            X = np.ascontiguousarray(X, dtype=np.float64)
        coef, intercept = self._dense_coef(), self.intercept_
        n_classes = self.classes_.size
        ovr = self._uses_ovr(n_classes)
        if ovr and n_classes > 2:
            # One-vs-rest: each class's sigmoid, normalised over the classes.
            scores = self.decision_function(X)
            with np.errstate(over="ignore"):
                proba = 1.0 / (1.0 + np.exp(-scores))
            proba /= proba.sum(axis=1, keepdims=True)
            return proba
        if not ovr and n_classes == 2:
            # The symmetric two-output softmax: sigmoid(2 d).
            coef, intercept = 2.0 * coef, 2.0 * intercept
        # Probabilities straight from the native product, X read in place;
        # X is scanned only when a decision value is not finite.
        proba, finite = _bridge.logistic_model_proba(X, coef, intercept)
        if not finite:
            self._raise_if_not_finite(X)
        return proba.astype(dtype, copy=False)

    def predict(self, X):
        """Predicted class labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        X = self._validate_query(X, finite_from_output=True, fortran=False, accept_sparse=True)
        if not sp.issparse(X) and not self._native_input(X):
            X = np.ascontiguousarray(X, dtype=np.float64)
        # Classes straight from the native product, X read in place in
        # either order: numeric labels written by that pass itself, other
        # labels gathered from its class indices. X is scanned only when a
        # decision value is not finite.
        classes = self.classes_
        table = classes if classes.dtype in (np.float64, np.int64) else None
        values, finite = _bridge.logistic_model_predict(X, self._dense_coef(), self.intercept_,
                                                        table)
        if not finite:
            self._raise_if_not_finite(X)
        return values if table is not None else self._labels(values)
