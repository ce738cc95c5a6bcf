"""Linear models: least squares, ridge, lasso, elastic net and logistic
regression over the native solvers."""
from __future__ import annotations

import numbers
import warnings

import c_quorbin_core as _core
import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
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
