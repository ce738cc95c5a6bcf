"""K-means clustering."""
from __future__ import annotations

import numbers
import warnings

import c_quorbin_core as _core
import numpy as np
import scipy.sparse as sp
from sklearn.base import ClassNamePrefixFeaturesOutMixin, ClusterMixin, TransformerMixin
from sklearn.utils import check_array, check_random_state
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.sparsefuncs import mean_variance_axis
from sklearn.utils.validation import _is_arraylike_not_scalar

from . import _bridge
from .decomposition import _input_dtype
from ._base import (
    RANDOM_STATE_CONSTRAINT,
    QuorbinEstimator,
    core_matrix,
    draw_seeds,
    validated_sample_weight,
)

__all__ = ["KMeans"]

_ALGORITHMS = {
    "lloyd": _core.KMeansAlgorithm.STANDARD,
    "elkan": _core.KMeansAlgorithm.ELKAN,
    "hamerly": _core.KMeansAlgorithm.HAMERLY,
}


class KMeans(ClassNamePrefixFeaturesOutMixin, TransformerMixin, ClusterMixin, QuorbinEstimator):
    """K-means clustering.

    Centroids are seeded by greedy k-means++ (Arthur and Vassilvitskii
    2007, as scikit-learn seeds: each centroid after the first is the best of
    ``2 + int(ln n_clusters)`` candidates, drawn in proportion to their
    squared distance to the nearest centroid so far, by the potential it
    leaves), or taken as given, and refined by Lloyd iterations, or by
    Elkan's (2003) or Hamerly's (2010) bound-based iterations, which give
    the same result with fewer distance computations. ``n_init`` seeded runs
    are made and the one with the lowest inertia is kept.

    Sample weights (``fit(X, y, sample_weight)``) weigh the k-means++ draws
    and potentials, the "random" draws, every centroid (the weighted mean of
    its cluster) and ``inertia_``, as in scikit-learn: an integer weight is
    the sample repeated. A cluster whose samples all weigh zero is refilled
    as an empty one. ``tol`` is scaled by the unweighted variances, as in
    scikit-learn.

    Empty clusters are refilled as scikit-learn refills them: the e-th empty
    cluster takes the e-th farthest sample from its centroid (which leaves
    its own cluster); when every sample lies on its centroid (more clusters
    than distinct samples), an empty cluster takes the centroid of the
    heaviest cluster, and the fit warns (ConvergenceWarning) that it found
    fewer distinct clusters than ``n_clusters``.

    Sparse X (SciPy CSR or CSC matrices and arrays, float64 or float32) is
    read without densifying it: the squared distances come from
    ``|x|^2 - 2 x.c + |c|^2`` with a sparse-times-dense product and the
    centroid updates are sparse sums. "elkan" keeps Elkan's bounds (each
    distance it still needs from the sample's stored entries); "hamerly"
    runs Lloyd's iterations (which reach the same centroids). The nearest
    centroids are found by the direct scan whatever ``use_kdtree`` says.

    Parameters
    ----------
    n_clusters : int, default=8
    init : {"k-means++", "random"}, callable or array-like of shape \
            (n_clusters, n_features), default="k-means++"
        "k-means++": greedy k-means++ seeding. "random": ``n_clusters``
        distinct samples drawn uniformly, as scikit-learn draws them (the same
        int ``random_state`` picks the same samples). An array: the starting
        centroids themselves (converted to float64; only one run is made). A
        callable: ``init(X, n_clusters, random_state=rs)`` returns the
        starting centroids of each run (X is the validated training data,
        float64, not centred; ``rs`` a RandomState or the Generator given as
        ``random_state``).
    n_init : "auto" or int, default="auto"
        Number of seeded runs; "auto" is one run for k-means++ and an array,
        ten for "random" and a callable, as in scikit-learn.
    max_iter : int, default=300
    tol : float, default=1e-4
        Relative tolerance as in scikit-learn: with
        ``t = tol * mean(var(X, axis=0))``, scikit-learn stops when the
        summed squared centroid shift is at most ``t``; the native Lloyd
        phase stops when the summed (unsquared) shift is at most
        ``sqrt(t)``, a test that never stops earlier than scikit-learn's. The Elkan and
        Hamerly phases apply the same test after each update, so every
        algorithm stops at the same iteration. Every phase also stops when
        the assignment no longer changes.
    verbose : int, default=0
        When positive, each run prints scikit-learn's progress lines to
        stdout: "Initialization complete", then "Iteration i, inertia v" per
        iteration and the reason it stopped ("Converged at iteration i:
        strict convergence." or "...: center shift s within tolerance t.",
        where s and t are the summed centroid shift and the ``sqrt``-scaled
        tolerance the native Lloyd phase compares, see ``tol``). The native
        fit keeps a per-iteration record (one more pass over X per
        iteration to compute the inertia) and the lines are printed when it
        returns.
    random_state : int, RandomState, Generator or None, default=None
        Seeds the k-means++ and "random" draws; an int gives the same clustering on the same data. The
        draws are scikit-learn's: the same int ``random_state`` (or
        RandomState) picks the same starting centroids as scikit-learn's
        KMeans, up to rounding.
    copy_x : bool, default=True
        Accepted for scikit-learn's signature. Quorbin never modifies X (it
        does not centre the data in place as scikit-learn does with
        ``copy_x=False``), so False changes nothing.
    algorithm : {"lloyd", "elkan", "hamerly"}, default="lloyd"
        "elkan" with one cluster warns (RuntimeWarning) and runs "lloyd", as
        in scikit-learn.
    use_kdtree : bool, default=False
        Find each sample's nearest centroid through a k-d tree over the
        centroids in the Lloyd phase and in ``predict`` (worth it for many
        clusters in few dimensions). Below 2**(m + 6) clusters for m
        features (and from 20 features on), where the tree's search is
        slower than the direct blocked scan, the nearest centroids come from
        the scan, with ties between equally near centroids still settled by
        the tree. Ignored for sparse X (the scan finds the same
        nearest centroids).

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        float32 when X is, as in scikit-learn (the arithmetic is double
        precision; ``transform`` of float32 X returns float32 distances
        too).
    labels_ : ndarray of shape (n_samples,)
        Nearest centroid of every training sample.
    inertia_ : float
        Sum of squared distances of the training samples to their centroid.
    n_iter_ : int
        Iterations of the kept run.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    References
    ----------
    D. Arthur and S. Vassilvitskii, "k-means++: the advantages of careful
    seeding", SODA 2007. C. Elkan, "Using the triangle inequality to
    accelerate k-means", ICML 2003. G. Hamerly, "Making k-means even faster",
    SDM 2010.
    """

    _parameter_constraints = {
        "n_clusters": [Interval(numbers.Integral, 1, 2**31 - 1, closed="both")],
        "init": [StrOptions({"k-means++", "random"}), callable, "array-like"],
        "n_init": [StrOptions({"auto"}), Interval(numbers.Integral, 1, None, closed="left")],
        "max_iter": [Interval(numbers.Integral, 1, 2**31 - 1, closed="both")],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "verbose": ["verbose"],
        "random_state": RANDOM_STATE_CONSTRAINT,
        "copy_x": ["boolean"],
        "algorithm": [StrOptions(set(_ALGORITHMS))],
        "use_kdtree": ["boolean"],
    }

    def __init__(self, n_clusters=8, *, init="k-means++", n_init="auto", max_iter=300,
                 tol=1e-4, verbose=0, random_state=None, copy_x=True, algorithm="lloyd",
                 use_kdtree=False):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.verbose = verbose
        self.random_state = random_state
        self.copy_x = copy_x
        self.algorithm = algorithm
        self.use_kdtree = use_kdtree

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags

    def _run(self, X, seed, native_tol, start, weights, algorithm):
        k, m = self.n_clusters, X.shape[1]
        core = _core.KMeans(int(k), int(self.max_iter), native_tol,
                            algorithm=_ALGORITHMS[algorithm],
                            use_kdtree=bool(self.use_kdtree))
        _bridge.set_seed(core, seed)
        if self.verbose:
            _bridge.kmeans_record_iterations(core, True)
        _bridge.kmeans_fit_from(core, X, start, weights)
        if self.verbose:
            self._report(core, native_tol, algorithm)
        centers = core_matrix(core.get_centroids(), k, m)
        labels, inertia = _bridge.kmeans_labels_inertia(core, X, weights)
        return core, centers, labels, float(inertia)

    def fit(self, X, y=None, sample_weight=None):
        """Clusters X.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
        y : ignored
        sample_weight : array-like of shape (n_samples,) or None, default=None
            Finite, non-negative weights, some positive: the seeding draws,
            the centroids (weighted means) and the inertia are weighted.

        Returns
        -------
        self : KMeans
        """
        with self._fitting():
            dtype = _input_dtype(X)
            X = self._validate_fit_data(X, finite_in_fit=True, accept_sparse=True)
            n = X.shape[0]
            if n < self.n_clusters:
                raise ValueError(f"n_samples={n} should be >= n_clusters={self.n_clusters}.")
            algorithm = self.algorithm
            if algorithm == "elkan" and self.n_clusters == 1:
                warnings.warn(
                    "algorithm='elkan' doesn't make sense for a single cluster. Using "
                    "'lloyd' instead.", RuntimeWarning, stacklevel=2)
                algorithm = "lloyd"
            if sp.issparse(X):
                # One pass over the stored values (validation has scanned
                # them for NaN and infinity).
                mean_var = float(np.mean(mean_variance_axis(X, axis=0)[1]))
            else:
                # Column by column: each feature is contiguous in the Fortran
                # buffer, and no temporary of X's size is made.
                # (NaN or infinity in X pass through silently; the native fit
                # refuses them.)
                with np.errstate(invalid="ignore", over="ignore"):
                    mean_var = float(np.mean([X[:, j].var() for j in range(X.shape[1])]))
            native_tol = float(np.sqrt(self.tol * mean_var))
            weights = validated_sample_weight(sample_weight, X)
            n_init = self._n_runs()
            rng, starts = self._starts(X, n_init, weights)
            best = None
            for seed, start in zip(draw_seeds(rng, size=n_init), starts):
                run = self._run(X, seed, native_tol, start, weights, algorithm)
                if best is None or run[3] < best[3]:
                    best = run
            core, centers, labels, inertia = best
            distinct = len(np.unique(labels))
            if distinct < self.n_clusters:
                warnings.warn(
                    f"Number of distinct clusters ({distinct}) found smaller than "
                    f"n_clusters ({self.n_clusters}). Possibly due to duplicate points in X.",
                    ConvergenceWarning, stacklevel=2)
            self._core = core
            self.cluster_centers_ = centers.astype(dtype, copy=False)
            self.labels_ = labels
            self.inertia_ = inertia
            self.n_iter_ = _bridge.kmeans_n_iter(core)
            self._n_features_out = int(self.n_clusters)
        return self

    def _report(self, core, native_tol, algorithm):
        """Prints a run's progress from its native iteration record, in
        scikit-learn's words."""
        inertia, shift, stop = _bridge.kmeans_iteration_record(core)
        print("Initialization complete")
        end = "." if algorithm == "lloyd" else ""
        for i, value in enumerate(inertia):
            print(f"Iteration {i}, inertia {float(value)}{end}")
        last = len(inertia) - 1
        if stop == 1:
            print(f"Converged at iteration {last}: strict convergence.")
        elif stop == 2 and len(shift):
            print(f"Converged at iteration {last}: center shift {float(shift[-1])} "
                  f"within tolerance {native_tol}.")

    def _n_runs(self):
        """The number of runs, with scikit-learn's warning when an explicit
        array of starting centroids asks for more than one."""
        init = self.init
        if self.n_init == "auto":
            many = isinstance(init, str) and init == "random" or callable(init)
            n_init = 10 if many else 1
        else:
            n_init = int(self.n_init)
        if _is_arraylike_not_scalar(init) and n_init != 1:
            warnings.warn(
                "Explicit initial center position passed: performing only one init in "
                f"{type(self).__name__} instead of n_init={n_init}.",
                RuntimeWarning, stacklevel=3)
            n_init = 1
        return n_init

    def _starts(self, X, n_init, weights):
        """(rng, starts): the random source of the fit and the starting
        centroids of each run, drawn from rng before the runs' seeds, as
        scikit-learn draws them (the same int ``random_state`` gives
        scikit-learn's draws)."""
        init = self.init
        rng = self.random_state
        if not isinstance(rng, np.random.Generator):
            rng = check_random_state(rng)
        if isinstance(init, str) and init == "k-means++":
            # scikit-learn's draws, in its order: the first centroid by
            # choice() over the weights (one uniform draw), then each step's
            # candidates from uniform(size=trials).
            k = int(self.n_clusters)
            trials = _bridge.kmeans_plusplus_trials(k)
            starts = []
            for _ in range(n_init):
                first_draw = rng.random()
                uniforms = np.empty((k - 1, trials))
                for step in range(k - 1):
                    uniforms[step] = rng.uniform(size=trials)
                starts.append(_bridge.kmeans_plusplus(X, k, weights, first_draw, uniforms))
            return rng, starts
        if _is_arraylike_not_scalar(init):
            start = check_array(init, dtype=np.float64, copy=True, order="C")
            self._check_start_shape(X, start)
            return rng, [start]
        n, k = X.shape[0], self.n_clusters
        starts = []
        for _ in range(n_init):
            if callable(init):
                start = init(X, k, random_state=rng)
                start = check_array(start, dtype=np.float64, copy=False, order="C")
                self._check_start_shape(X, start)
            else:  # "random"
                weight = np.ones(n, dtype=np.float64) if weights is None else weights
                start = X[rng.choice(n, size=k, replace=False, p=weight / weight.sum())]
                if sp.issparse(start):
                    start = start.toarray()
            starts.append(start)
        return rng, starts

    def _check_start_shape(self, X, centers):
        if centers.shape[0] != self.n_clusters:
            raise ValueError(
                f"The shape of the initial centers {centers.shape} does not "
                f"match the number of clusters {self.n_clusters}.")
        if centers.shape[1] != X.shape[1]:
            raise ValueError(
                f"The shape of the initial centers {centers.shape} does not "
                f"match the number of features of the data {X.shape[1]}.")

    def predict(self, X):
        """Index of the nearest centroid of each sample.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        X = self._validate_query(X, finite_from_output=True, accept_sparse=True)
        return self._native_call(self._bridge_predict, X)

    def _bridge_predict(self, X):
        return _bridge.kmeans_predict(self._core, X)

    def transform(self, X):
        """Euclidean distance of each sample to each centroid.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_clusters)
        """
        dtype = _input_dtype(X)
        X = self._validate_query(X, finite_from_output=True, accept_sparse=True)
        if sp.issparse(X):
            return _bridge.kmeans_sparse_transform(self._core, X).astype(dtype, copy=False)
        return self._checked_output(self._core.transform(X), X).astype(dtype, copy=False)

    def fit_transform(self, X, y=None, sample_weight=None):
        """Clusters X and returns its distances to the centroids.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
        y : ignored
        sample_weight : array-like of shape (n_samples,) or None, default=None

        Returns
        -------
        ndarray of shape (n_samples, n_clusters)
        """
        return self.fit(X, sample_weight=sample_weight).transform(X)

    def score(self, X, y=None, sample_weight=None):
        """Opposite of the inertia of X with respect to the centroids.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
        y : ignored
        sample_weight : array-like of shape (n_samples,) or None, default=None
            Weights of the squared distances, checked as in ``fit``.

        Returns
        -------
        float
        """
        X = self._validate_query(X, finite_from_output=True, accept_sparse=True)
        weights = validated_sample_weight(sample_weight, X)
        labels, inertia = _bridge.kmeans_labels_inertia(self._core, X, weights)
        if not np.isfinite(inertia) or (labels.size and labels.min() < 0):
            self._raise_if_not_finite(X)
        return -inertia
