"""Linear models: least squares, ridge, lasso, elastic net and logistic
regression over the native solvers."""
from __future__ import annotations

import numbers
import warnings

import c_quorbin_core as _core
import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.class_weight import compute_class_weight

from . import _bridge
from ._base import QuorbinClassifierMixin, QuorbinEstimator, validated_sample_weight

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
        X = self._validate_query(X, finite_from_output=True, fortran=False)
        if X.dtype == np.float64 and (X.flags.f_contiguous or X.flags.c_contiguous):
            # One native pass over X in place, in either order, that also
            # tells whether every value came out finite; X is scanned only
            # when one did not.
            out, finite = _bridge.linear_predict(X, self.coef_, self.intercept_)
            if not finite:
                self._raise_if_not_finite(X)
            return out
        # Other layouts and float32: the same product straight from X, with no
        # copy into the native layout.
        with np.errstate(invalid="ignore", over="ignore"):
            out = X @ self.coef_ + self.intercept_
        return self._checked_output(out, X)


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
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : float or array-like of shape (n_samples,), default=None
            Non-negative, finite weight of each sample (None: all 1).

        Returns
        -------
        self : LinearRegression
        """
        with self._fitting():
            X, y = self._validate_fit_data(X, y, y_numeric=True, finite_in_fit=True)
            weights = validated_sample_weight(sample_weight, X)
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
                scales = _extreme_scales(X, y)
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
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : float or array-like of shape (n_samples,), default=None
            Non-negative, finite weight of each sample (None: all 1).

        Returns
        -------
        self : Ridge
        """
        with self._fitting():
            if self.solver == "lbfgs" and not self.positive:
                raise ValueError("'lbfgs' solver can be used only when positive=True. "
                                 "Please use another solver.")
            if self.positive and self.solver not in ("auto", "lbfgs"):
                raise ValueError(
                    f"solver='{self.solver}' does not support positive fitting. Please set the "
                    "solver to 'auto' or 'lbfgs', or set `positive=False`")
            alpha = self._alpha()
            X, y = self._validate_fit_data(X, y, y_numeric=True, finite_in_fit=True)
            weights = validated_sample_weight(sample_weight, X)
            self.n_iter_ = None
            if self.positive:
                coef, intercept = _nonnegative_fit(self, X, y, weights, alpha)
            elif alpha == 0.0:
                # No penalty: least squares, exact on rank-deficient X too.
                coef, intercept = _moments_fit(
                    self, _bridge.weighted_lstsq, X, y, weights, self.fit_intercept,
                    "svd" if self.solver == "svd" else "auto")
            elif weights is not None or not self.fit_intercept:
                coef, intercept = _moments_fit(
                    self, _bridge.weighted_ridge, X, y, weights, self.fit_intercept, alpha)
            else:
                core = _core.RidgeRegression(alpha, penalize_bias=False)
                _bridge.fit(core, X, y)
                self._core = core
                self.coef_ = np.asarray(core.get_weights(), dtype=np.float64)
                self.intercept_ = np.float64(core.get_bias())
                return self
            self.__dict__.pop("_core", None)
            self.coef_ = coef
            self.intercept_ = _intercept(self, intercept)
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
        if self.fit_intercept and not np.allclose(np.average(X, axis=0, weights=weights), 0.0):
            warnings.warn("Gram matrix was provided but X was centered to fit intercept: "
                          "recomputing Gram matrix.", UserWarning, stacklevel=3)
            return True
        Xw = X if weights is None else X * np.sqrt(weights / weights.mean())[:, None]
        f1 = m // 2
        f2 = min(f1 + 1, m - 1)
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

    def fit(self, X, y, sample_weight=None):
        """Fits the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : float or array-like of shape (n_samples,), default=None
            Non-negative, finite weight of each sample (None: all 1),
            rescaled to sum to n_samples as scikit-learn does.

        Returns
        -------
        self
        """
        with self._fitting():
            X, y = self._validate_fit_data(X, y, y_numeric=True, finite_in_fit=True)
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


_LOGISTIC_SOLVERS = ("lbfgs", "newton-cg")


class LogisticRegression(QuorbinClassifierMixin, ClassifierMixin, QuorbinEstimator):
    """L2-regularised logistic regression, the model scikit-learn fits.

    Minimises ``C * sum_i w_i * loss_i + 1/2 * ||W||^2`` over the
    coefficients ``W`` and the intercepts, which are not penalised, as
    :class:`sklearn.linear_model.LogisticRegression` does (``w_i`` are the
    sample weights times the class weights, all 1 by default). With two
    classes ``loss_i`` is the binomial log-loss of one decision value
    ``x_i . w + b``; with more, the multinomial (softmax) log-loss of one
    decision value per class. For one binary model per class instead, wrap
    the estimator in :class:`sklearn.multiclass.OneVsRestClassifier`.

    The solvers work on the objective divided by ``C * sum_i w_i`` (the
    weighted mean loss plus the scaled penalty), as scikit-learn's do, so
    ``tol`` and ``max_iter`` mean what they mean there.

    Parameters
    ----------
    C : float, default=1.0
        Inverse penalty strength (> 0).
    tol : float, default=1e-4
        The solver stops once the largest absolute entry of the gradient of
        the scaled objective is at most ``tol``; L-BFGS also stops when an
        iteration lowers the objective by no more than ``64 * eps`` relative
        to its value (scipy's ``ftol``, which scikit-learn sets so).
    max_iter : int, default=100
        Maximum number of solver iterations (L-BFGS iterations, or Newton
        iterations of "newton-cg"). Reaching it without meeting ``tol``
        issues a :class:`~sklearn.exceptions.ConvergenceWarning`.
    solver : {"lbfgs", "newton-cg"}, default="lbfgs"
        L-BFGS with a backtracking line search (Nocedal 1980), or a
        truncated Newton method whose conjugate-gradient steps use exact
        Hessian-vector products. Both run natively over X in parallel blocks.
    fit_intercept : bool, default=True
        Whether to fit the (unpenalised) intercepts; False fits through the
        origin and sets ``intercept_`` to zeros.
    class_weight : dict, "balanced" or None, default=None
        Weights multiplied into the sample weights by class, as in
        scikit-learn: a dict maps a class to its weight; "balanced" gives
        each class ``sum(w) / (n_classes * sum of w over the class)``.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
    intercept_ : ndarray of shape (1,) or (n_classes,)
    n_iter_ : ndarray of shape (1,)
        Solver iterations run.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    References
    ----------
    J. Nocedal, "Updating quasi-Newton matrices with limited storage",
    Mathematics of Computation, 1980.
    """

    _parameter_constraints = {
        "C": [Interval(numbers.Real, 0, None, closed="neither")],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "max_iter": [Interval(numbers.Integral, 0, 2**31 - 1, closed="both")],
        "solver": [StrOptions(set(_LOGISTIC_SOLVERS))],
        "fit_intercept": ["boolean"],
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }

    def __init__(self, C=1.0, *, tol=1e-4, max_iter=100, solver="lbfgs", fit_intercept=True,
                 class_weight=None):
        self.C = C
        self.tol = tol
        self.max_iter = max_iter
        self.solver = solver
        self.fit_intercept = fit_intercept
        self.class_weight = class_weight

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
            X, y = self._validate_fit_data(X, y, finite_in_fit=True, any_order=True)
            classes, codes = self._encode_labels_compact(y)
            if classes.size < 2:
                raise ValueError(
                    "This solver needs samples of at least 2 classes in the data, but the "
                    f"data contains only one class: {classes[0]!r}"
                )
            weights = validated_sample_weight(sample_weight, X)
            if self.class_weight is not None:
                # As scikit-learn weighs classes: "balanced" counts the
                # samples of each class by their weights.
                per_class = compute_class_weight(self.class_weight, classes=classes, y=y,
                                                 sample_weight=weights)
                weights = (per_class[codes] if weights is None
                           else weights * per_class[codes])
            coef, intercept, n_iter, converged = _bridge.logistic_model_fit(
                X, codes.astype(np.int32), classes.size, weights, float(self.C),
                bool(self.fit_intercept), self.solver, float(self.tol), int(self.max_iter))
            if not converged:
                warnings.warn(
                    f"{self.solver} failed to converge after {n_iter} iteration(s) "
                    f"(max_iter={self.max_iter}): the largest gradient entry is still above "
                    f"tol={self.tol}. Increase the number of iterations (max_iter) or scale "
                    "the data as shown in "
                    "https://scikit-learn.org/stable/modules/preprocessing.html",
                    ConvergenceWarning,
                )
            self.classes_ = classes
            self.coef_ = coef
            self.intercept_ = intercept
            self.n_iter_ = np.array([n_iter], dtype=np.int32)
        return self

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
        X = self._validate_query(X, finite_from_output=True, fortran=False)
        with np.errstate(invalid="ignore", over="ignore"):
            scores = X @ self.coef_.T
            scores += self.intercept_
        scores = self._checked_output(scores, X)
        return scores.reshape(-1) if self.classes_.size == 2 else scores

    def predict_proba(self, X):
        """Class probabilities, columns in the order of `classes_`: the
        sigmoid of the decision value for two classes, else the softmax of
        the decision values.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        X = self._validate_query(X, finite_from_output=True, fortran=False)
        if not self._native_input(X):
            X = np.ascontiguousarray(X, dtype=np.float64)
        # Probabilities straight from the native product, X read in place;
        # X is scanned only when a decision value is not finite.
        proba, finite = _bridge.logistic_model_proba(X, self.coef_, self.intercept_)
        if not finite:
            self._raise_if_not_finite(X)
        return proba

    def predict(self, X):
        """Predicted class labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        X = self._validate_query(X, finite_from_output=True, fortran=False)
        if not self._native_input(X):
            X = np.ascontiguousarray(X, dtype=np.float64)
        # Classes straight from the native product, X read in place in
        # either order: numeric labels written by that pass itself, other
        # labels gathered from its class indices. X is scanned only when a
        # decision value is not finite.
        classes = self.classes_
        table = classes if classes.dtype in (np.float64, np.int64) else None
        values, finite = _bridge.logistic_model_predict(X, self.coef_, self.intercept_, table)
        if not finite:
            self._raise_if_not_finite(X)
        return values if table is not None else self._labels(values)
