"""Principal component analysis."""
from __future__ import annotations

import numbers

import c_quorbin_core as _core
import numpy as np
import scipy.sparse as sp
from sklearn.base import ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _bridge
from ._base import RANDOM_STATE_CONSTRAINT, QuorbinEstimator, as_fortran64, core_matrix, input_dtype

_input_dtype = input_dtype  # the name other modules import

__all__ = ["PCA"]

_INT_MAX = 2**31 - 1


class PCA(ClassNamePrefixFeaturesOutMixin, TransformerMixin, QuorbinEstimator):
    """Principal component analysis.

    The data are centred and their leading principal directions kept. Two
    native solvers do the work:

    - the exact solver (``svd_solver`` "full", "covariance_eigh" and
      "arpack", and "auto" where scikit-learn's rule picks one of them): the
      sample covariance (divisor ``n - 1``) is formed with one
      symmetric matrix product and decomposed by LAPACK's divide-and-conquer
      symmetric eigensolver (``dsyevd``), scikit-learn's
      ``svd_solver="covariance_eigh"`` method. Every one of these settings
      gives the exact components (scikit-learn's "full" and "arpack" reach
      the same subspace by other routes); the setting still decides which
      ``n_components`` are accepted, as in scikit-learn.
    - the randomized solver (``svd_solver="randomized"``, and "auto" where
      scikit-learn's rule picks it: data larger than 500 in either
      dimension, not tall and narrow, and fewer components than 80% of the
      smaller one): randomized SVD
      (Halko, Martinsson and Tropp 2011) of the centred data, from a Gaussian
      test matrix of ``n_components + n_oversamples`` columns drawn from
      ``random_state`` exactly as scikit-learn draws it, ``iterated_power``
      power iterations renormalised as ``power_iteration_normalizer`` says,
      and an SVD of the data projected on the range found. The arithmetic is
      double precision whatever the input dtype.

    Components come in decreasing order of explained variance, with
    scikit-learn's deterministic sign convention: the entry of largest
    absolute value of every component is positive.

    Parameters
    ----------
    n_components : int, float, "mle" or None, default=None
        Number of components. None keeps ``min(n_samples, n_features)``
        (one fewer with "arpack"). A float in (0, 1) keeps the fewest
        components whose explained variance ratios sum above it, and "mle"
        picks the dimension by Minka's evidence (needs ``n_samples >=
        n_features``); both only with the exact solvers, as in scikit-learn.
    copy : bool, default=True
        Accepted for scikit-learn's signature. Quorbin never writes into X
        (the randomized solver centres a private copy), so False changes
        nothing.
    whiten : bool, default=False
        Divide the coordinates of ``transform`` by the square root of the
        explained variance (unit variance per component on the training
        data); ``inverse_transform`` multiplies them back.
    svd_solver : {"auto", "full", "covariance_eigh", "arpack", "randomized"}, \
            default="auto"
        "randomized" runs the randomized solver; "auto" follows
        scikit-learn's rule; the others run the exact solver (see above).
    tol : float, default=0.0
        Accepted for scikit-learn's signature: the tolerance of its ARPACK
        solver. The exact solver has none to set.
    iterated_power : int or "auto", default="auto"
        Power iterations of the randomized solver; "auto" is 7 when
        ``n_components < 0.1 * min(n_samples, n_features)``, else 4.
    n_oversamples : int, default=10
        Extra columns of the randomized solver's test matrix.
    power_iteration_normalizer : {"auto", "QR", "LU", "none"}, default="auto"
        Renormalisation of the power iterations: the Q factor of a QR
        factorisation, the permuted L factor of an LU factorisation, or none.
        "auto" is "none" for at most 2 iterations, else "LU".
    random_state : int, RandomState, Generator or None, default=None
        Source of the randomized solver's test matrix; the same int gives the
        same test matrix as scikit-learn's.

    Attributes
    ----------
    components_ : ndarray of shape (n_components_, n_features)
    explained_variance_ : ndarray of shape (n_components_,)
        Variance of the training data along each component.
    explained_variance_ratio_ : ndarray of shape (n_components_,)
        Share of the total variance along each component.
    singular_values_ : ndarray of shape (n_components_,)
    mean_ : ndarray of shape (n_features,)
    n_components_ : int
    noise_variance_ : float
        The probabilistic PCA model's noise variance (Tipping and Bishop
        1999): the mean variance along the discarded directions (the total
        variance minus the kept one, over ``min(n_samples, n_features) -
        n_components_`` directions, or ``n_features - n_components_`` with
        "covariance_eigh"); 0 when every direction is kept.
    n_samples_ : int
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    The fitted arrays are float32 when X is, float64 otherwise, as in
    scikit-learn.
    """

    _parameter_constraints = {
        "n_components": [
            Interval(numbers.Integral, 0, None, closed="left"),
            Interval(RealNotInt, 0, 1, closed="neither"),
            StrOptions({"mle"}),
            None,
        ],
        "copy": ["boolean"],
        "whiten": ["boolean"],
        "svd_solver": [StrOptions({"auto", "full", "covariance_eigh", "arpack", "randomized"})],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "iterated_power": [StrOptions({"auto"}), Interval(numbers.Integral, 0, None, closed="left")],
        "n_oversamples": [Interval(numbers.Integral, 1, None, closed="left")],
        "power_iteration_normalizer": [StrOptions({"auto", "QR", "LU", "none"})],
        "random_state": RANDOM_STATE_CONSTRAINT,
    }

    def __init__(self, n_components=None, *, copy=True, whiten=False, svd_solver="auto",
                 tol=0.0, iterated_power="auto", n_oversamples=10,
                 power_iteration_normalizer="auto", random_state=None):
        self.n_components = n_components
        self.copy = copy
        self.whiten = whiten
        self.svd_solver = svd_solver
        self.tol = tol
        self.iterated_power = iterated_power
        self.n_oversamples = n_oversamples
        self.power_iteration_normalizer = power_iteration_normalizer
        self.random_state = random_state

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.transformer_tags.preserves_dtype = ["float64", "float32"]
        tags.input_tags.sparse = self.svd_solver in ("auto", "arpack", "covariance_eigh")
        return tags

    # ------------------------------------------------------------- fitting
    def _resolved_solver(self, n, m, n_components):
        """The solver scikit-learn's rule picks for "auto" (it decides which
        n_components are accepted and how noise_variance_ is averaged)."""
        solver = self.svd_solver
        if solver != "auto":
            return solver
        if m <= 1_000 and n >= 10 * m:
            return "covariance_eigh"
        if max(n, m) <= 500 or n_components == "mle":
            return "full"
        if 1 <= n_components < 0.8 * min(n, m):
            return "randomized"
        return "full"

    def _fit(self, X, want_scores=False):
        """Fits on X; returns (X as the float64 buffer the native solver
        read, Fortran-ordered for the exact solver, the input dtype, the
        randomized solver's training coordinates or None)."""
        sparse_x = sp.issparse(X)
        if sparse_x and self.svd_solver not in ("auto", "arpack", "covariance_eigh"):
            raise TypeError(
                'PCA only support sparse inputs with the "arpack" and "covariance_eigh" '
                f'solvers, while "{self.svd_solver}" was passed. See TruncatedSVD for a '
                "possible alternative.")
        dtype = input_dtype(X)
        # The randomized solver reads either memory order (it centres a copy
        # in X's own layout); the exact one reads the Fortran-ordered buffer.
        # Sparse X is read as it is, never centred nor densified.
        X = self._validate_fit_data(X, ensure_min_samples=2, finite_in_fit=True,
                                    any_order=self.svd_solver == "randomized",
                                    accept_sparse=True)
        n, m = X.shape
        kmax = min(n, m)
        # scikit-learn's "auto" takes ARPACK for sparse X.
        arpack = self.svd_solver == "arpack" or (sparse_x and self.svd_solver == "auto")
        requested = self.n_components
        if requested is None:
            requested = kmax - 1 if arpack else kmax
        solver = ("arpack" if arpack else self.svd_solver) if sparse_x else \
            self._resolved_solver(n, m, requested)
        if solver in ("full", "covariance_eigh"):
            if requested == "mle":
                if n < m:
                    raise ValueError(
                        "n_components='mle' is only supported if n_samples >= n_features")
            elif not 0 <= requested <= kmax:
                raise ValueError(
                    f"n_components={requested} must be between 0 and "
                    f"min(n_samples, n_features)={kmax} with svd_solver={solver!r}")
        else:
            if isinstance(requested, str):
                raise ValueError(
                    f"n_components={requested!r} cannot be a string with svd_solver='{solver}'")
            if not 1 <= requested <= kmax:
                raise ValueError(
                    f"n_components={requested!r} must be between 1 and "
                    f"min(n_samples, n_features)={kmax!r} with svd_solver='{solver}'")
            if solver == "arpack" and requested == kmax:
                raise ValueError(
                    f"n_components={requested!r} must be strictly less than "
                    f"min(n_samples, n_features)={kmax!r} with svd_solver='{solver}'")
        scores = None
        if solver == "randomized":
            k = int(requested)
            mean, components, singular, total, scores = self._fit_randomized(
                X, k, want_scores)
            variances = singular**2 / (n - 1)
        else:
            mean, components, variances, total, k = self._fit_exact(X, requested)
        # Over the directions left out: min(n, m) of them in all, or m with
        # "covariance_eigh", whose spectrum has one value per feature.
        directions = m if solver == "covariance_eigh" else kmax
        noise = (total - variances.sum()) / (directions - k) if k < kmax else 0.0
        ratio = variances / total if total > 0 else np.zeros(k)
        self._fit_svd_solver = solver
        self._mean64 = mean
        self._components64 = np.ascontiguousarray(components)
        self._variance64 = variances
        self.components_ = self._components64.astype(dtype)
        self.mean_ = mean.astype(dtype)
        self.explained_variance_ = variances.astype(dtype)
        self.explained_variance_ratio_ = ratio.astype(dtype)
        self.singular_values_ = np.sqrt(variances * (n - 1)).astype(dtype)
        self.noise_variance_ = dtype(max(noise, 0.0)) if dtype is np.float32 else float(
            max(noise, 0.0))
        self.n_components_ = k
        self.n_samples_ = n
        self._n_features_out = k
        return X, dtype, scores

    def _fit_exact(self, X, requested):
        """(mean, components, variances, total variance, k) by the
        covariance eigen-decomposition."""
        n, m = X.shape
        kmax = min(n, m)
        whole = isinstance(requested, str) or (
            isinstance(requested, numbers.Real) and not isinstance(requested, numbers.Integral)
            and 0 < requested < 1)
        fitted = kmax if whole else int(requested)
        if sp.issparse(X):
            # The covariance's spectrum from X's own entries: every
            # eigenpair, in the native ascending order.
            mean, values, vectors = _bridge.pca_sparse_exact(X)
            variances = np.maximum(values[::-1][:fitted], 0.0)
            total = float(values.sum())
            components = vectors[:, ::-1][:, :fitted].T
            return self._kept(mean, components, variances, total, requested, whole, fitted, n)
        core = _core.PCA(fitted)
        _bridge.fit(core, X)
        # The native order is ascending; scikit-learn's is descending. Tiny
        # negative eigenvalues of a rank-deficient covariance are rounding:
        # they count as 0.
        variances, total = _bridge.pca_explained_variance(core)
        variances = np.maximum(variances[::-1], 0.0)
        components = core_matrix(core.get_components(), m, fitted).T[::-1]
        mean = np.asarray(core.get_mean(), dtype=np.float64)
        return self._kept(mean, components, variances, float(total), requested, whole, fitted, n)

    @staticmethod
    def _kept(mean, components, variances, total, requested, whole, fitted, n):
        """(mean, components, variances, total, k) with the number of
        components k that `requested` asks for, from the `fitted` leading
        eigenpairs (descending)."""
        if requested == "mle":
            k = _bridge.pca_mle_dimension(variances, n)
        elif whole:
            cumulated = np.cumsum(variances / total) if total > 0 else np.zeros(fitted)
            k = min(int(np.searchsorted(cumulated, requested, side="right")) + 1, fitted)
        else:
            k = fitted
        components = components[:k]
        variances = np.ascontiguousarray(variances[:k])
        return mean, _flipped(components), variances, float(total), k

    def _fit_randomized(self, X, k, want_scores):
        n, m = X.shape
        q = min(n, m)
        rng = self.random_state
        if not isinstance(rng, np.random.Generator):
            rng = check_random_state(rng)
        iterations = self.iterated_power
        if iterations == "auto":
            iterations = 7 if k < 0.1 * q else 4
        if iterations > _INT_MAX:
            raise ValueError(f"iterated_power={iterations} is too large (at most {_INT_MAX}).")
        normalizer = self.power_iteration_normalizer
        if normalizer == "auto":
            normalizer = "none" if iterations <= 2 else "LU"
        # scikit-learn's draw: a (q, k + n_oversamples) standard normal
        # matrix. Past q columns the sketch already spans every direction and
        # the result is exact whatever the test matrix, so only q columns are
        # drawn then (an oversampling of any size allocates no more).
        width = k + int(self.n_oversamples)
        test = rng.normal(size=(q, width if width <= q else q))
        return _bridge.pca_randomized(X, k, np.asfortranarray(test), iterations, normalizer,
                                      want_scores)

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

        With the randomized solver the coordinates are those of its
        factorisation (``U * S``, or ``U * sqrt(n_samples - 1)`` whitened), as
        in scikit-learn; they equal ``transform(X)`` up to the part of X
        outside the range found.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        ndarray of shape (n_samples, n_components)
        """
        with self._fitting():
            X, dtype, scores = self._fit(X, want_scores=True)
        if scores is not None:
            if self.whiten:
                scores /= self._scale(np.float64)
            return scores.astype(dtype, copy=False)
        Z, finite = _bridge.pca_project(X, self._mean64, self._directions(dtype))
        if not finite:
            self._raise_if_not_finite(X)
        return Z.astype(dtype, copy=False)

    # ---------------------------------------------------------- projection
    def _scale(self, dtype):
        """Whitening divisors: the square roots of the explained variances,
        at least the dtype's epsilon."""
        return np.maximum(np.sqrt(self._variance64), np.finfo(dtype).eps)

    def _directions(self, dtype):
        """The float64 rows X is projected on: the components, divided by
        the whitening scale when whitening."""
        if not self.whiten:
            return self._components64
        return self._components64 / self._scale(dtype)[:, None]

    def transform(self, X):
        """Coordinates of X on the components (after removing `mean_`),
        divided by ``sqrt(explained_variance_)`` when whitening.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_components)
            float32 for float32 X, else float64.
        """
        X = self._validate_query(X, finite_from_output=True, fortran=False, accept_sparse=True)
        dtype = np.float32 if X.dtype == np.float32 else np.float64
        P = self._directions(dtype)
        if sp.issparse(X):
            Z, finite = _bridge.pca_project(X, self._mean64, P)
            if not finite:
                self._raise_if_not_finite(X)
            return Z.astype(dtype, copy=False)
        if X.dtype == np.float64 and (X.flags.f_contiguous or X.flags.c_contiguous):
            Z, finite = _bridge.pca_project(X, self._mean64, P)
            if not finite:
                self._raise_if_not_finite(X)
            return Z
        # Other layouts: the same projection straight from X, with no copy
        # into the native layout.
        with np.errstate(invalid="ignore", over="ignore"):
            Z = X @ P.T
            Z -= self._mean64 @ P.T
        return self._checked_output(Z, X).astype(dtype, copy=False)

    # ------------------------------------------ probabilistic PCA model
    # The fitted model read as Tipping and Bishop's probabilistic PCA
    # ("Probabilistic principal component analysis", J. R. Stat. Soc. B 61,
    # 1999): a Gaussian with covariance W W^T + sigma^2 I, sigma^2 the noise
    # variance and W the components scaled by the variance each explains
    # beyond the noise.
    def _signal_factors(self):
        """(W, sigma^2): the k x m rows of W^T, each component times the
        square root of its variance in excess of the noise."""
        check_is_fitted(self)
        components = np.asarray(self._components64)
        variances = np.asarray(self._variance64)
        if self.whiten:
            # As scikit-learn's model of a whitened fit: its components
            # scaled by the square roots of their variances first.
            components = components * np.sqrt(variances)[:, None]
        noise = float(self.noise_variance_)
        excess = np.where(variances > noise, variances - noise, 0.0)
        return components * np.sqrt(excess)[:, None], noise

    def get_covariance(self):
        """The data covariance of the model: ``W W^T + noise_variance_ I``.

        Returns
        -------
        ndarray of shape (n_features, n_features)
        """
        W, noise = self._signal_factors()
        cov = W.T @ W
        cov.flat[:: cov.shape[0] + 1] += noise
        return cov.astype(self.components_.dtype, copy=False)

    def get_precision(self):
        """The inverse of `get_covariance`, by the matrix inversion lemma
        (one k x k inverse) when the noise variance is positive.

        Returns
        -------
        ndarray of shape (n_features, n_features)
        """
        W, noise = self._signal_factors()
        m = W.shape[1]
        if W.shape[0] == 0:
            return (np.eye(m) / noise).astype(self.components_.dtype, copy=False)
        if noise == 0.0:
            return np.linalg.inv(self.get_covariance().astype(np.float64)).astype(
                self.components_.dtype, copy=False)
        # (sigma^2 I + W W^T)^-1 = (I - W (sigma^2 I_k + W^T W)^-1 W^T) / sigma^2
        inner = W @ W.T
        inner.flat[:: inner.shape[0] + 1] += noise
        precision = -(W.T @ np.linalg.solve(inner, W))
        precision.flat[:: m + 1] += 1.0
        precision /= noise
        return precision.astype(self.components_.dtype, copy=False)

    def score_samples(self, X):
        """Log-likelihood of each sample under the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=[np.float64, np.float32], reset=False)
        precision = self.get_precision().astype(np.float64)
        centred = X - self._mean64
        sign, logdet = np.linalg.slogdet(precision)
        logdet = logdet if sign > 0 else -np.inf
        quadratic = np.einsum("ij,ij->i", centred @ precision, centred)
        m = X.shape[1]
        return -0.5 * quadratic - 0.5 * (m * np.log(2.0 * np.pi) - logdet)

    def score(self, X, y=None):
        """Mean log-likelihood of the samples under the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        float
        """
        return float(np.mean(self.score_samples(X)))

    def inverse_transform(self, X):
        """Points of the original space whose coordinates are X (whitened
        coordinates when whitening).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_components)

        Returns
        -------
        ndarray of shape (n_samples, n_features)
        """
        from sklearn.utils.validation import check_array, check_is_fitted

        check_is_fitted(self)
        X = check_array(X, dtype=[np.float64, np.float32])
        if X.shape[1] != self.n_components_:
            raise ValueError(
                f"X has {X.shape[1]} features, but PCA.inverse_transform is expecting "
                f"{self.n_components_} components as input."
            )
        if self.whiten:
            scaled = np.sqrt(self.explained_variance_[:, None]) * self.components_
            return X @ scaled + self.mean_
        return X @ self.components_ + self.mean_

    # ---------------------------------------------------------- persistence
    def __setstate__(self, state):
        state = dict(state) if isinstance(state, dict) else state
        if isinstance(state, dict):
            # Models pickled before these parameters existed: their defaults
            # (which are what those models did), and the float64 arrays the
            # projection reads, from the fitted attributes (float64 then).
            for name, default in (("copy", True), ("whiten", False), ("svd_solver", "auto"),
                                  ("tol", 0.0), ("iterated_power", "auto"),
                                  ("n_oversamples", 10), ("power_iteration_normalizer", "auto"),
                                  ("random_state", None)):
                state.setdefault(name, default)
            if "components_" in state and "_components64" not in state:
                state.pop("_core_state", None)
                state.pop("_signs", None)
                state["_components64"] = np.ascontiguousarray(state["components_"],
                                                              dtype=np.float64)
                state["_mean64"] = np.asarray(state["mean_"], dtype=np.float64)
                state["_variance64"] = np.asarray(state["explained_variance_"],
                                                  dtype=np.float64)
                k = state["_components64"].shape[0]
                if "noise_variance_" not in state:
                    # The old model kept the total only through the ratios.
                    n, m = state["n_samples_"], state["_mean64"].shape[0]
                    kept, ratio = state["_variance64"].sum(), state[
                        "explained_variance_ratio_"].sum()
                    total = kept / ratio if ratio > 0 else 0.0
                    rest = min(n, m) - k
                    state["noise_variance_"] = float(max(total - kept, 0.0) / rest) if rest else 0.0
        super().__setstate__(state)


def _flipped(components):
    """Components (rows) with the entry of largest magnitude of each made
    positive (the first such entry on ties)."""
    k = components.shape[0]
    if not k:
        return np.ascontiguousarray(components)
    peak = components[np.arange(k), np.abs(components).argmax(axis=1)]
    return np.ascontiguousarray(components * np.where(peak < 0, -1.0, 1.0)[:, None])


