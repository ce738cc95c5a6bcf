"""Linear models: least squares, ridge, lasso, elastic net and logistic
regression over the native solvers."""
from __future__ import annotations

import numbers

import c_quorbin_core as _core
import numpy as np
from scipy.special import expit
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.utils._param_validation import Interval, StrOptions

from . import _bridge
from ._base import QuorbinClassifierMixin, QuorbinEstimator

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
    """Ordinary least squares with an intercept.

    Minimises ``||y - X w - b||^2`` over the weights ``w`` and the intercept
    ``b``, as :class:`sklearn.linear_model.LinearRegression` does.

    Parameters
    ----------
    solver : {"auto", "cholesky", "qr", "svd"}, default="auto"
        - "cholesky": the normal equations ``[X 1]^T [X 1] theta = [X 1]^T y``
          factored by Cholesky (fastest; fails when ``[X 1]`` is rank
          deficient).
        - "qr": Householder QR of ``[X 1]`` (needs ``n_samples > n_features``).
        - "svd": thin SVD of ``[X 1]`` with singular values at or below 1e-12
          dropped; the minimum-norm solution of rank-deficient problems.
          Unlike scikit-learn, whose minimum-norm solution leaves the
          intercept out of the norm, the norm here includes it, so the two
          differ on rank-deficient data.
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
    The intercept is an extra column of ones in the design matrix, so it is
    always fitted (there is no ``fit_intercept`` option).

    Examples
    --------
    >>> from quorbin.linear_model import LinearRegression
    >>> reg = LinearRegression().fit([[0.0], [1.0], [2.0]], [1.0, 3.0, 5.0])
    >>> round(float(reg.coef_[0]), 6), round(float(reg.intercept_), 6)
    (2.0, 1.0)
    """

    _parameter_constraints = {"solver": [StrOptions({"auto", "cholesky", "qr", "svd"})]}

    def __init__(self, *, solver="auto"):
        self.solver = solver

    def fit(self, X, y):
        """Fits the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)

        Returns
        -------
        self : LinearRegression
        """
        with self._fitting():
            X, y = self._validate_fit_data(X, y, y_numeric=True, finite_in_fit=True)
            if self.solver == "qr" and X.shape[0] <= X.shape[1]:
                raise ValueError(
                    f"solver='qr' needs more samples than features; got "
                    f"n_samples={X.shape[0]}, n_features={X.shape[1]}. Use solver='svd'."
                )
            solver = "cholesky" if self.solver == "auto" else self.solver
            core = _core.LinearRegression(_LSTSQ_MODES[solver])
            try:
                core.fit(X, y)
            except RuntimeError as exc:
                if self.solver != "auto" or "Cholesky" not in str(exc):
                    raise
                core = _core.LinearRegression(_LSTSQ_MODES["svd"])
                core.fit(X, y)
            self._core = core
            self.coef_ = np.asarray(core.get_weights(), dtype=np.float64)
            self.intercept_ = float(core.get_bias())
        return self


class Ridge(_LinearPredictMixin, RegressorMixin, QuorbinEstimator):
    """Least squares with an L2 penalty on the weights.

    Minimises ``||y - X w - b||^2 + alpha * ||w||^2`` exactly as
    :class:`sklearn.linear_model.Ridge` does: ``alpha`` is the core's
    ``lambda`` unchanged and the intercept ``b`` is not penalised. The
    regularised normal equations are solved by Cholesky factorisation.

    Parameters
    ----------
    alpha : float, default=1.0
        Penalty strength; must be > 0 (use :class:`LinearRegression` for no
        penalty).

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
    """

    _parameter_constraints = {"alpha": [Interval(numbers.Real, 0, None, closed="neither")]}

    def __init__(self, alpha=1.0):
        self.alpha = alpha

    def fit(self, X, y):
        """Fits the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)

        Returns
        -------
        self : Ridge
        """
        with self._fitting():
            X, y = self._validate_fit_data(X, y, y_numeric=True, finite_in_fit=True)
            core = _core.RidgeRegression(float(self.alpha), penalize_bias=False)
            core.fit(X, y)
            self._core = core
            self.coef_ = np.asarray(core.get_weights(), dtype=np.float64)
            self.intercept_ = float(core.get_bias())
        return self


_PROXIMAL_SOLVERS = {"fista", "admm"}


class _ProximalRegression(_LinearPredictMixin, RegressorMixin, QuorbinEstimator):
    """Shared fit of the L1-penalised models: the intercept is left out of
    both penalties, as in scikit-learn, by centring X and y. The native
    solver centres them implicitly (inside its Gram matrix and its products
    with X), so X is read in place: neither copied nor written."""

    def _penalties(self, n_samples):
        raise NotImplementedError

    def _make_core(self, n_samples):
        raise NotImplementedError

    def fit(self, X, y):
        """Fits the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)

        Returns
        -------
        self
        """
        with self._fitting():
            X, y = self._validate_fit_data(X, y, y_numeric=True, finite_in_fit=True)
            core = self._make_core(X.shape[0])
            try:
                _bridge.penalized_fit_centred(core, X, y)
            except OverflowError as exc:
                # Finite values whose column (or target) sums overflow: the
                # means needed to centre them cannot be formed.
                raise ValueError(f"{type(self).__name__}: {exc}") from exc
            self._core = core
            self.coef_ = np.asarray(core.get_weights(), dtype=np.float64)
            self.intercept_ = float(core.get_bias())
            self.n_iter_ = _bridge.penalized_n_iter(core)
        return self


class Lasso(_ProximalRegression):
    """Linear regression with an L1 penalty on the weights.

    Minimises scikit-learn's Lasso objective
    ``(1 / (2 n)) ||y - X w - b||^2 + alpha ||w||_1``. The native solver
    minimises the summed form ``1/2 ||y - X w - b||^2 + lambda ||w||_1``, so
    ``lambda = n_samples * alpha``; the intercept is left unpenalised and is
    recovered from the feature and target means (the solver centres the data
    implicitly, without copying X).

    Parameters
    ----------
    alpha : float, default=1.0
        Weight of the L1 penalty (>= 0).
    max_iter : int, default=1000
        Maximum number of solver iterations.
    tol : float, default=1e-4
        The solver stops when the Euclidean norm of the change of the
        coefficient vector between two iterations (FISTA), or of the primal
        residual (ADMM), is below ``tol``. This is not scikit-learn's
        duality-gap criterion: the same ``tol`` gives a comparable but not
        identical stopping point.
    solver : {"fista", "admm"}, default="fista"
        FISTA, accelerated proximal gradient with step ``1 / L`` (Beck and
        Teboulle 2009), or ADMM with one Cholesky factorisation per fit
        (Boyd et al. 2011).
    admm_rho : float, default=1.0
        ADMM penalty parameter, on the scale of the summed objective.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_iter_ : int
        Iterations the solver ran.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    References
    ----------
    A. Beck and M. Teboulle, "A fast iterative shrinkage-thresholding
    algorithm for linear inverse problems", SIAM J. Imaging Sci., 2009.
    S. Boyd et al., "Distributed optimization and statistical learning via
    the alternating direction method of multipliers", 2011.
    """

    _parameter_constraints = {
        "alpha": [Interval(numbers.Real, 0, None, closed="left")],
        "max_iter": [Interval(numbers.Integral, 1, 2**31 - 1, closed="both")],
        "tol": [Interval(numbers.Real, 0, None, closed="neither")],
        "solver": [StrOptions(_PROXIMAL_SOLVERS)],
        "admm_rho": [Interval(numbers.Real, 0, None, closed="neither")],
    }

    def __init__(self, alpha=1.0, *, max_iter=1000, tol=1e-4, solver="fista", admm_rho=1.0):
        self.alpha = alpha
        self.max_iter = max_iter
        self.tol = tol
        self.solver = solver
        self.admm_rho = admm_rho

    def _make_core(self, n_samples):
        mode = _core.LassoSolverMode.ADMM if self.solver == "admm" else _core.LassoSolverMode.FISTA
        return _core.LassoRegression(
            n_samples * float(self.alpha), int(self.max_iter), float(self.tol),
            mode=mode, admm_rho=float(self.admm_rho), penalize_bias=False,
        )


class ElasticNet(_ProximalRegression):
    """Linear regression with combined L1 and L2 penalties.

    Minimises scikit-learn's ElasticNet objective
    ``(1 / (2 n)) ||y - X w - b||^2 + alpha * l1_ratio * ||w||_1
    + 0.5 * alpha * (1 - l1_ratio) * ||w||^2``. The native solver minimises
    ``1/2 ||y - X w - b||^2 + lambda1 ||w||_1 + (lambda2 / 2) ||theta||^2``
    with ``lambda1 = n_samples * alpha * l1_ratio`` and
    ``lambda2 = n_samples * alpha * (1 - l1_ratio)``. Its L2 term also covers
    the intercept; the solver centres the data (implicitly, without copying
    X), which makes the optimal native intercept of the centred problem
    exactly zero, so the intercept reported here is unpenalised as in
    scikit-learn.

    Parameters
    ----------
    alpha : float, default=1.0
        Overall penalty weight (>= 0).
    l1_ratio : float, default=0.5
        Share of the L1 penalty, in [0, 1].
    max_iter : int, default=1000
    tol : float, default=1e-4
        Stopping threshold on the change of the coefficients (FISTA) or the
        primal residual (ADMM); see :class:`Lasso`.
    solver : {"fista", "admm"}, default="fista"
        FISTA (Beck and Teboulle 2009) or ADMM (Boyd et al. 2011).
    admm_rho : float, default=1.0
        ADMM penalty parameter, on the scale of the summed objective.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_iter_ : int
        Iterations the solver ran.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
    """

    _parameter_constraints = {
        **Lasso._parameter_constraints,
        "l1_ratio": [Interval(numbers.Real, 0, 1, closed="both")],
    }

    def __init__(self, alpha=1.0, *, l1_ratio=0.5, max_iter=1000, tol=1e-4, solver="fista",
                 admm_rho=1.0):
        self.alpha = alpha
        self.l1_ratio = l1_ratio
        self.max_iter = max_iter
        self.tol = tol
        self.solver = solver
        self.admm_rho = admm_rho

    def _make_core(self, n_samples):
        mode = (_core.ElasticNetSolverMode.ADMM if self.solver == "admm"
                else _core.ElasticNetSolverMode.FISTA)
        scale = n_samples * float(self.alpha)
        return _core.ElasticnetRegression(
            scale * float(self.l1_ratio), scale * (1.0 - float(self.l1_ratio)),
            int(self.max_iter), float(self.tol),
            mode=mode, admm_rho=float(self.admm_rho), penalize_bias=False,
        )


_LOGISTIC_SOLVERS = {
    "lbfgs": _core.LogisticRegressionSolverType.LBFGS,
    "newton-cg": _core.LogisticRegressionSolverType.NEWTON,
}


class LogisticRegression(QuorbinClassifierMixin, ClassifierMixin, QuorbinEstimator):
    """L2-regularised logistic regression; one-vs-rest for more than two
    classes.

    Each binary model minimises the summed log-loss plus an L2 penalty,
    ``sum_i logloss(y_i, sigmoid(x_i . w + b)) + (1 / (2 C)) ||theta||^2``,
    i.e. the native model's ``lambda = 1 / C``, which is scikit-learn's
    objective ``C * sum_i logloss + 1/2 ||w||^2`` divided by ``C``.

    Documented difference: the native penalty covers the intercept as well
    (``theta = (w, b)``), while scikit-learn leaves the intercept
    unpenalised. The intercept is therefore shrunk towards zero by
    ``b / C``; with standardised features and many samples the difference is
    small, with few samples or strongly unbalanced classes it is visible.

    With more than two classes one binary model is fitted per class (class
    against the rest) and the per-class probabilities are normalised to sum
    to one, as scikit-learn's one-vs-rest scheme does; scikit-learn's own
    default for several classes is the multinomial model instead.

    Parameters
    ----------
    C : float, default=1.0
        Inverse penalty strength (> 0); the native ``lambda`` is ``1 / C``.
    tol : float, default=1e-4
        Tolerance on the gradient norm of the mean objective; the native
        solver receives ``n_samples * tol`` for its summed objective.
    max_iter : int, default=100
        Maximum number of solver iterations (the native ``maxIter``).
    solver : {"lbfgs", "newton-cg"}, default="lbfgs"
        L-BFGS with a backtracking line search (Nocedal 1980) or a truncated
        Newton method with conjugate-gradient steps.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
    intercept_ : ndarray of shape (1,) or (n_classes,)
    n_iter_ : ndarray of shape (1,) or (n_classes,)
        Iterations the solver ran for each binary model.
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
    }

    def __init__(self, C=1.0, *, tol=1e-4, max_iter=100, solver="lbfgs"):
        self.C = C
        self.tol = tol
        self.max_iter = max_iter
        self.solver = solver

    def fit(self, X, y):
        """Fits one binary model, or one per class for more than two classes.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            Any labels (strings, integers, booleans, floats).

        Returns
        -------
        self : LogisticRegression
        """
        with self._fitting():
            X, y = self._validate_fit_data(X, y, finite_in_fit=True)
            classes, codes = self._encode_labels_compact(y)
            if classes.size < 2:
                raise ValueError(
                    "This solver needs samples of at least 2 classes in the data, but the "
                    f"data contains only one class: {classes[0]!r}"
                )
            # One binary model for two classes, else one per class against
            # the rest; all of them read the same codes.
            positives = [1] if classes.size == 2 else range(classes.size)
            cores = []
            for k in positives:
                core = _core.LogisticRegression(
                    _LOGISTIC_SOLVERS[self.solver], 1.0 / float(self.C),
                    tol=X.shape[0] * float(self.tol), maxIter=int(self.max_iter),
                )
                if codes.dtype == np.uint8:
                    _bridge.logistic_fit_codes(core, X, codes, k)
                else:
                    core.fit(X, (codes == k).astype(np.float64))
                cores.append(core)
            self._core = cores
            self.classes_ = classes
            self.coef_ = np.array([c.get_weights() for c in cores], dtype=np.float64)
            self.intercept_ = np.array([c.get_bias() for c in cores], dtype=np.float64)
            # One count per binary model, as scikit-learn reports one-vs-rest fits.
            self.n_iter_ = np.array([_bridge.logistic_n_iter(c) for c in cores], dtype=np.int32)
        return self

    def decision_function(self, X):
        """Signed distance to the separating hyperplane(s).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,) for two classes, else (n_samples, n_classes)
        """
        X = self._validate_query(X, finite_from_output=True, fortran=False)
        scores = self._checked_output(self._scores(X), X)
        return scores.reshape(-1) if self.classes_.size == 2 else scores

    def _scores(self, X):
        """Decision values of validated X: (n,) or (n, 1) for two classes, else
        (n, n_classes); not yet checked for NaN and infinity."""
        if self.classes_.size == 2 and X.dtype == np.float64 and X.flags.f_contiguous:
            # The native model's own product, on the buffer it reads.
            return _bridge.logistic_decision(self._core[0], X)
        with np.errstate(invalid="ignore", over="ignore"):
            scores = X @ self.coef_.T
            scores += self.intercept_
        return scores

    def predict_proba(self, X):
        """Class probabilities, columns in the order of `classes_`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        X = self._validate_query(X, finite_from_output=True, fortran=False)
        if X.dtype == np.float64 and (X.flags.f_contiguous or X.flags.c_contiguous):
            # Probabilities straight from the native product, X read in
            # place; X is scanned only when a decision value is not finite.
            proba, finite = _bridge.logistic_predict_proba(self._core, X)
            if not finite:
                self._raise_if_not_finite(X)
            return proba
        scores = self._checked_output(self._scores(X), X)
        if self.classes_.size == 2:
            scores = scores.reshape(-1)
            p1 = expit(scores)
            return np.column_stack([1.0 - p1, p1])
        prob = expit(scores)
        prob /= prob.sum(axis=1, keepdims=True)
        return prob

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
        classes = self.classes_
        if X.dtype == np.float64 and (X.flags.f_contiguous or X.flags.c_contiguous):
            # Classes straight from the native product, X read in place in
            # either order: numeric labels written by that pass itself, other
            # labels gathered from its class indices. X is scanned only when
            # a decision value is not finite.
            table = classes if classes.dtype in (np.float64, np.int64) else None
            values, finite = _bridge.logistic_predict_indices(self._core, X, table)
            if not finite:
                self._raise_if_not_finite(X)
            return values if table is not None else self._labels(values)
        scores = self._checked_output(self._scores(X), X)
        if classes.size == 2:
            # The boolean mask read as 0/1 indices, without a conversion.
            return classes.take((scores.reshape(-1) > 0).view(np.uint8))
        return classes.take(scores.argmax(axis=1))
