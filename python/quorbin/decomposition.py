"""Principal component analysis."""
from __future__ import annotations

import numbers

import c_quorbin_core as _core
import numpy as np
from sklearn.base import ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils._param_validation import Interval

from . import _bridge
from ._base import QuorbinEstimator, core_matrix

__all__ = ["PCA"]


class PCA(ClassNamePrefixFeaturesOutMixin, TransformerMixin, QuorbinEstimator):
    """Principal component analysis by eigen-decomposition of the sample
    covariance matrix.

    The covariance (divisor ``n - 1``) is formed with one matrix product and
    decomposed by LAPACK's divide-and-conquer symmetric eigensolver
    (``dsyevd``); the eigenvectors of the ``n_components`` largest
    eigenvalues are the components. This is scikit-learn's
    ``svd_solver="covariance_eigh"`` method.

    Components come in decreasing order of explained variance, with
    scikit-learn's deterministic sign convention: the entry of largest
    absolute value of every component is positive.

    Parameters
    ----------
    n_components : int or None, default=None
        Number of components; None keeps ``min(n_samples, n_features)``.

    Attributes
    ----------
    components_ : ndarray of shape (n_components, n_features)
    explained_variance_ : ndarray of shape (n_components,)
        Variance of the training data along each component (eigenvalues of
        the covariance matrix).
    explained_variance_ratio_ : ndarray of shape (n_components,)
        Share of the total variance along each component.
    singular_values_ : ndarray of shape (n_components,)
    mean_ : ndarray of shape (n_features,)
    n_components_ : int
    n_samples_ : int
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
    """

    _parameter_constraints = {
        "n_components": [Interval(numbers.Integral, 0, None, closed="left"), None],
    }

    def __init__(self, n_components=None):
        self.n_components = n_components

    def _fit(self, X):
        X = self._validate_fit_data(X, ensure_min_samples=2, finite_in_fit=True)
        n, m = X.shape
        k = min(n, m) if self.n_components is None else int(self.n_components)
        if k > min(n, m):
            raise ValueError(
                f"n_components={k} must be between 0 and min(n_samples, n_features)="
                f"{min(n, m)}"
            )
        core = _core.PCA(k)
        _bridge.fit(core, X)
        # The native order is ascending; scikit-learn's is descending.
        variances, total = _bridge.pca_explained_variance(core)
        variances = variances[::-1]
        components = core_matrix(core.get_components(), m, k).T[::-1]
        signs = np.ones(k)
        if k:
            peak = components[np.arange(k), np.abs(components).argmax(axis=1)]
            signs = np.where(peak < 0, -1.0, 1.0)
        self._core = core
        self._signs = signs
        self.components_ = np.ascontiguousarray(components * signs[:, None])
        self.mean_ = np.asarray(core.get_mean(), dtype=np.float64)
        self.explained_variance_ = np.asarray(variances, dtype=np.float64)
        self.explained_variance_ratio_ = (
            self.explained_variance_ / total if total > 0 else np.zeros(k))
        self.singular_values_ = np.sqrt(np.maximum(self.explained_variance_, 0.0) * (n - 1))
        self.n_components_ = k
        self.n_samples_ = n
        self._n_features_out = k
        return X

    def fit(self, X, y=None):
        """Computes the components.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        self : PCA
        """
        with self._fitting():
            self._fit(X)
        return self

    def fit_transform(self, X, y=None):
        """Computes the components and returns X's coordinates on them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        ndarray of shape (n_samples, n_components)
        """
        with self._fitting():
            X = self._fit(X)
        return self._project(X)[0]

    def _project(self, X):
        """(Z, finite): coordinates of a Fortran-ordered float64 X on
        `components_`, in one native pass."""
        return _bridge.pca_transform(self._core, X, self._signs)

    def transform(self, X):
        """Coordinates of X on the components (after removing `mean_`).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_components)
        """
        X = self._validate_query(X, finite_from_output=True, fortran=False)
        if X.dtype == np.float64 and X.flags.f_contiguous:
            Z, finite = self._project(X)
            if not finite:
                self._raise_if_not_finite(X)
            return Z
        # Other layouts: the same projection straight from X, with no copy
        # into the native layout.
        with np.errstate(invalid="ignore", over="ignore"):
            Z = X @ self.components_.T
            Z -= self.mean_ @ self.components_.T
        return self._checked_output(Z, X)

    def inverse_transform(self, X):
        """Points of the original space whose coordinates are X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_components)

        Returns
        -------
        ndarray of shape (n_samples, n_features)
        """
        from sklearn.utils.validation import check_array, check_is_fitted

        check_is_fitted(self)
        X = check_array(X, dtype=np.float64)
        if X.shape[1] != self.n_components_:
            raise ValueError(
                f"X has {X.shape[1]} features, but PCA.inverse_transform is expecting "
                f"{self.n_components_} components as input."
            )
        return X @ self.components_ + self.mean_
