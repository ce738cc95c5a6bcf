"""Ensembles of classification trees."""
from __future__ import annotations

import inspect
import numbers
import os
import warnings

import c_quorbin_core as _core
import numpy as np
import scipy.sparse as sp
from sklearn.base import ClassifierMixin
from sklearn.metrics import accuracy_score
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.validation import check_is_fitted

from . import _bridge
from ._base import QuorbinClassifierMixin, QuorbinEstimator, draw_seeds, validated_sample_weight
from .tree import (TREE_CONSTRAINTS, DecisionTreeClassifier, decision_path_matrix,
                   impurity_scale, monotonic_constraints, tree_settings, uniform_weights)

__all__ = ["RandomForestClassifier"]


class RandomForestClassifier(QuorbinClassifierMixin, ClassifierMixin, QuorbinEstimator):
    """A random forest of classification trees (Breiman 2001).

    Every tree is grown, in parallel, on its own bootstrap sample of the
    training set (``max_samples`` draws with replacement; every sample once
    with ``bootstrap=False``) and tries ``max_features`` randomly chosen
    features at each node. ``predict_proba`` is the mean of the trees' leaf
    class distributions and ``predict`` its most probable class (soft
    voting, as in scikit-learn; the native model's own ``predict`` takes a
    hard majority vote of the trees instead, which can differ on close
    calls).

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.
    criterion, max_depth, min_samples_split, min_samples_leaf, min_weight_fraction_leaf, max_leaf_nodes, min_impurity_decrease, max_bins
        As in :class:`quorbin.tree.DecisionTreeClassifier` (including its
        documented differences), applied to every tree.
    max_features : int, float, {"sqrt", "log2"} or None, default="sqrt"
        Features tried per node.
    bootstrap : bool, default=True
        Whether each tree is grown on a bootstrap sample; False grows every
        tree on the whole training set, each sample once with its weight
        (the trees then differ only by their feature draws).
    oob_score : bool or callable, default=False
        Whether to estimate the accuracy on the out-of-bag samples: each
        training sample is predicted by the trees whose bootstrap sample
        left it out (``oob_decision_function_``) and ``oob_score_`` is
        ``accuracy_score`` of those predictions, or ``oob_score(y_true,
        y_pred)`` when a callable (as in scikit-learn, both take class codes
        0 .. n_classes_-1). Needs ``bootstrap=True`` (and, after a warm
        start, trees all grown on as many samples as X has). The estimate is
        computed natively after the fit: every tree's bootstrap sample is
        drawn again from its seed, trees in parallel, so no table of samples
        by trees is kept.
    n_jobs : int or None, default=None
        Accepted for compatibility; the trees are grown on the native thread
        pool.
    random_state : int, RandomState, Generator or None, default=None
        Seeds the bootstrap draws and the per-node feature draws; an int
        gives the same forest on the same data. Tree t draws from streams of
        its own derived from the fit's seed and t, so the forest does not
        depend on the thread scheduling.
    verbose : int, default=0
        Above 0, prints "building tree i of n" to stdout for every tree
        grown. The trees are grown natively a batch at a time (a few per
        thread), and a batch's lines are printed as it starts.
    warm_start : bool, default=False
        When True, a refit keeps the fitted trees and grows
        ``n_estimators - len(estimators_)`` more on the new call's data
        (the kept trees are unchanged, bit for bit); an equal
        ``n_estimators`` grows nothing and warns, a smaller one raises
        ValueError, as in scikit-learn. The added trees are the trees
        ``len(estimators_)`` .. ``n_estimators - 1`` of a fresh fit seeded
        from ``random_state`` at this call: with an int ``random_state`` and
        the same data, a forest warm-started from 10 to 20 trees is the
        forest of 20 trees fitted at once, bit for bit; with a RandomState
        or None, the added trees come from a fresh seed.
    class_weight : dict, "balanced", "balanced_subsample" or None, default=None
        Weights of the classes, multiplied into the sample weights as in
        scikit-learn. "balanced" weighs class c by
        ``n_samples / (n_classes * count(c))`` over the training set;
        "balanced_subsample" does the same over each tree's bootstrap sample
        (its draws counted, the classes it drew), and is "balanced" without
        bootstrap. A dict key that is not a class is an error.
    ccp_alpha : float, default=0.0
        Cost-complexity pruning of every tree, as in
        :class:`quorbin.tree.DecisionTreeClassifier`.
    max_samples : int, float or None, default=None
        Draws per tree's bootstrap sample: None draws n_samples, an int that
        many (at most n_samples), a float in (0, 1] that fraction of
        n_samples (rounded, at least 1). Refused with ``bootstrap=False``.
    monotonic_cst : array-like of int of shape (n_features,) or None, default=None
        Monotonicity constraints of every tree, as in
        :class:`quorbin.tree.DecisionTreeClassifier`.

    Attributes
    ----------
    estimators_ : list of DecisionTreeClassifier
        The fitted trees, each a :class:`quorbin.tree.DecisionTreeClassifier`
        holding a copy of the forest's tree (made on first access; the forest
        predicts from its own trees). ``len(forest)``, ``forest[i]`` and
        iterating over the forest read this list.
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
    max_features_ : int
    feature_importances_ : ndarray of shape (n_features,)
        Mean, over the trees with a split, of their normalised impurity
        decreases (sums to 1; all zeros when no tree has a split).
    oob_score_ : float
        With ``oob_score``: the score of the out-of-bag predictions, over
        the samples that some tree left out (NaN when none is).
    oob_decision_function_ : ndarray of shape (n_samples, n_classes)
        With ``oob_score``: the out-of-bag class probabilities of the
        training samples; a sample that no tree left out has a row of NaN
        (and the fit warns, as scikit-learn does; scikit-learn gives it a
        row of zeros and scores it as the first class).
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    Notes
    -----
    As in scikit-learn, a tree weighs each sample of its bootstrap sample
    by its number of draws times its sample weight (``fit(X, y,
    sample_weight)``, times the class weight), and its
    ``min_samples_split`` and ``min_samples_leaf`` count the distinct
    samples drawn (of positive weight), not the draws or the weight. A
    tree whose bootstrap sample holds no sample of positive weight makes
    the fit fail with a ValueError (scikit-learn grows it on zero weight).
    Feature importances weigh each node by its summed weight (draws times
    sample weights), as scikit-learn's.

    References
    ----------
    L. Breiman, "Random forests", Machine Learning, 2001.
    """

    _parameter_constraints = {
        **TREE_CONSTRAINTS,
        "n_estimators": [Interval(numbers.Integral, 1, 2**31 - 1, closed="both")],
        "bootstrap": ["boolean"],
        "oob_score": ["boolean", callable],
        "n_jobs": [numbers.Integral, None],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        "class_weight": [dict, StrOptions({"balanced", "balanced_subsample"}), None],
        "ccp_alpha": [Interval(numbers.Real, 0.0, None, closed="left")],
        "max_samples": [
            None,
            Interval(RealNotInt, 0.0, 1.0, closed="right"),
            Interval(numbers.Integral, 1, None, closed="left"),
        ],
        "monotonic_cst": ["array-like", None],
    }

    def __init__(self, n_estimators=100, *, criterion="gini", max_depth=None,
                 min_samples_split=2, min_samples_leaf=1, min_weight_fraction_leaf=0.0,
                 max_features="sqrt", max_leaf_nodes=None, min_impurity_decrease=0.0,
                 bootstrap=True, oob_score=False, n_jobs=None, random_state=None, verbose=0,
                 warm_start=False, class_weight=None, ccp_alpha=0.0, max_samples=None,
                 monotonic_cst=None, max_bins=255):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.bootstrap = bootstrap
        self.oob_score = oob_score
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.verbose = verbose
        self.warm_start = warm_start
        self.class_weight = class_weight
        self.ccp_alpha = ccp_alpha
        self.max_samples = max_samples
        self.monotonic_cst = monotonic_cst
        self.max_bins = max_bins

    def fit(self, X, y, sample_weight=None):
        """Grows the forest (with ``warm_start``, grows the trees it lacks).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,) or None, default=None
            Finite, non-negative weights, some positive; multiplied by the
            class weights and by each tree's bootstrap counts.

        Returns
        -------
        self : RandomForestClassifier
        """
        with self._fitting():
            X, y = self._validate_fit_data(X, y, finite_in_fit=True)
            n_samples = X.shape[0]
            if not self.bootstrap and self.max_samples is not None:
                raise ValueError(
                    "`max_sample` cannot be set if `bootstrap=False`. Either switch to "
                    "`bootstrap=True` or set `max_sample=None`."
                )
            draws = _bootstrap_draws(n_samples, self.max_samples) if self.bootstrap else 0
            if not self.bootstrap and self.oob_score:
                raise ValueError("Out of bag estimation only available if bootstrap=True")
            classes, codes = self._encode_labels(y)
            previous = self.__dict__.get("_core") if self.warm_start else None
            kept = previous.get_n_trees() if previous is not None else 0
            if previous is not None and kept:
                if not np.array_equal(classes, self.classes_):
                    raise ValueError(
                        "warm_start: y holds other classes than the fitted forest's "
                        f"({self.classes_.tolist()})"
                    )
            more = int(self.n_estimators) - kept
            if more < 0:
                raise ValueError(
                    "n_estimators=%d must be larger or equal to len(estimators_)=%d when "
                    "warm_start==True" % (self.n_estimators, kept)
                )
            if more == 0:
                warnings.warn(
                    "Warm-start fitting without increasing n_estimators does not fit new trees."
                )
                if self.oob_score and not hasattr(self, "oob_score_"):
                    self._set_oob(self._core, X, codes)
                return self
            subsample = isinstance(self.class_weight, str) and \
                self.class_weight == "balanced_subsample"
            weights = uniform_weights(validated_sample_weight(
                sample_weight, X, y, None if subsample else self.class_weight))
            s = tree_settings(self, *X.shape)
            seed = draw_seeds(self.random_state)
            core = _core.RandomForestClassification(
                int(self.n_estimators), s["max_depth"], s["min_samples_leaf"],
                s["min_samples_split"], s["min_impurity_decrease"], s["max_leaf_nodes"],
                s["max_bins"], s["criterion"], _core.SplitAlgorithm.Histogram,
                s["max_features"], n_jobs=1, random_seed=seed,
            )
            _bridge.set_seed(core, seed)
            # Pure nodes are leaves, as in scikit-learn's trees: splitting them
            # changes no prediction, but on data where every distinct sample
            # can be told apart it grows each tree down to one leaf per
            # distinct sample (ten times the nodes, and the fit time and
            # memory with them).
            _bridge.forest_set_tree_options(
                core, monotonic_constraints(self.monotonic_cst, X.shape[1], classes.size),
                float(self.ccp_alpha), impurity_scale(self.criterion), pure_nodes_are_leaves=True,
                strict_leaf_budget=True)
            # Quietly the whole forest in one native call; verbosely a batch
            # of trees per call, each call keeping the trees grown so far.
            step = more if self.verbose <= 0 else 4 * (os.cpu_count() or 1)
            grown, source = kept, previous
            while grown < self.n_estimators:
                upto = min(int(self.n_estimators), grown + step)
                if self.verbose > 0:
                    for i in range(grown - kept, upto - kept):
                        print("building tree %d of %d" % (i + 1, more))
                _bridge.forest_fit_weighted(
                    core, X, codes, weights, subsample, classes.size,
                    float(self.min_weight_fraction_leaf), bootstrap=self.bootstrap,
                    draws=draws, kept_trees=grown, kept_from=source, n_trees=upto)
                grown, source = upto, None
            self._core = core
            self.__dict__.pop("_estimators", None)
            self.classes_ = classes
            self.n_classes_ = int(classes.size)
            self.max_features_ = s["max_features_"]
            self._feature_importances = _bridge.weighted_feature_importances(core)
            if self.oob_score:
                self._set_oob(core, X, codes)
            else:
                self.__dict__.pop("oob_score_", None)
                self.__dict__.pop("oob_decision_function_", None)
        return self

    def _set_oob(self, core, X, codes):
        """oob_decision_function_ and oob_score_ of the fitted trees on their
        training samples X (class codes `codes`)."""
        proba, never = _bridge.forest_oob_proba(core, X)
        if never:
            warnings.warn(
                "Some inputs do not have OOB scores. This probably means too few trees "
                "were used to compute any reliable OOB estimates.",
                UserWarning,
            )
        seen = ~np.isnan(proba[:, 0]) if proba.shape[1] else np.ones(len(proba), dtype=bool)
        metric = self.oob_score if callable(self.oob_score) else accuracy_score
        if seen.any():
            score = metric(codes[seen], np.argmax(proba[seen], axis=1))
        else:
            score = np.nan
        self.oob_decision_function_ = proba
        self.oob_score_ = score

    @property
    def estimators_(self):
        """The fitted trees as DecisionTreeClassifier objects (copies of the
        forest's trees, made on first access)."""
        if "_core" not in self.__dict__:
            raise AttributeError("'RandomForestClassifier' object has no attribute 'estimators_'")
        cached = self.__dict__.get("_estimators")
        if cached is None:
            cached = [self._tree(t) for t in range(self._core.get_n_trees())]
            self.__dict__["_estimators"] = cached
        return cached

    def _tree(self, t):
        params = {k: getattr(self, k) for k in (
            "criterion", "max_depth", "min_samples_split", "min_samples_leaf",
            "min_weight_fraction_leaf", "max_features", "max_leaf_nodes",
            "min_impurity_decrease", "max_bins", "ccp_alpha", "monotonic_cst")}
        params = {k: v for k, v in params.items() if k in DecisionTreeClassifier().get_params()}
        tree = DecisionTreeClassifier(**params)
        tree._core = _bridge.forest_tree(self._core, t)
        tree.classes_ = self.classes_
        tree.n_classes_ = self.n_classes_
        tree.n_features_in_ = self.n_features_in_
        tree.max_features_ = self.max_features_
        tree._feature_importances = _bridge.weighted_feature_importances(tree._core)
        tree._impurity_scale = impurity_scale(self.criterion)
        return tree

    @property
    def feature_importances_(self):
        """Mean, over the trees with a split, of their normalised impurity
        decreases (sums to 1; all zeros when no tree has a split); reading
        it before a fit raises NotFittedError."""
        check_is_fitted(self)
        state = self.__dict__
        # A model pickled before this attribute became a property keeps the
        # array under its public name.
        return state.get("_feature_importances", state.get("feature_importances_"))

    @property
    def estimator(self):
        """The tree every member of the forest is: an unfitted
        :class:`quorbin.tree.DecisionTreeClassifier` with its default
        parameters (scikit-learn's forests expose their template tree under
        this name; the forest's own parameters configure each tree)."""
        return DecisionTreeClassifier()

    @property
    def estimator_(self):
        """The template tree, as `estimator`, once the forest is fitted."""
        check_is_fitted(self)
        return self.estimator

    @property
    def n_outputs_(self):
        """Number of outputs: 1 (one label per sample)."""
        check_is_fitted(self)
        return 1

    @property
    def estimators_samples_(self):
        """The samples each tree was grown on: per tree an int32 array of
        sample indices, its bootstrap draws (with repetitions, in the order
        drawn) or every sample once with ``bootstrap=False``. Computed again
        from the trees' seeds at each access, as in scikit-learn."""
        check_is_fitted(self)
        return [_bridge.forest_tree_samples(self._core, t)
                for t in range(self._core.get_n_trees())]

    def apply(self, X):
        """The leaf each sample reaches in every tree.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        X_leaves : ndarray of shape (n_samples, n_estimators), dtype int64
            Column t holds the pre-order node index of the leaf reached in
            tree t (as that tree's ``apply``).
        """
        X = self._validate_query(X, finite_from_output=True)
        return self._native_call(self._bridge_apply, X)

    def _bridge_apply(self, X):
        return _bridge.forest_apply(self._core, X)

    def decision_path(self, X):
        """The nodes each sample passes through in every tree, as
        scikit-learn's indicator matrix.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        indicator : sparse matrix of shape (n_samples, n_nodes)
            CSR matrix whose columns n_nodes_ptr[t] .. n_nodes_ptr[t+1]-1 are
            the nodes of tree t: a 1 where the sample passes through the node.
        n_nodes_ptr : ndarray of shape (n_estimators + 1,)
            The columns of tree t start at n_nodes_ptr[t].
        """
        leaves = self.apply(X)
        trees = self.estimators_
        indicators = [decision_path_matrix(tree.tree_, leaves[:, t])
                      for t, tree in enumerate(trees)]
        n_nodes = [0] + [indicator.shape[1] for indicator in indicators]
        n_nodes_ptr = np.array(n_nodes).cumsum()
        return sp.hstack(indicators).tocsr(), n_nodes_ptr

    def __len__(self):
        return len(self.estimators_)

    def __getitem__(self, index):
        return self.estimators_[index]

    def __iter__(self):
        return iter(self.estimators_)

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("_estimators", None)
        return state

    def __setstate__(self, state):
        # A forest pickled before some parameters existed takes their
        # defaults, which give the forest it was.
        if isinstance(state, dict):
            state = dict(state)
            for name, param in inspect.signature(type(self).__init__).parameters.items():
                if name != "self" and name not in state:
                    state[name] = param.default
        super().__setstate__(state)

    def predict(self, X):
        """Class of highest mean probability over the trees.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        X = self._validate_query(X, finite_from_output=True)
        return self._labels(self._native_call(self._bridge_predict, X))

    def predict_proba(self, X):
        """Mean class distribution of the leaves reached in every tree,
        columns in the order of `classes_`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        X = self._validate_query(X, finite_from_output=True)
        return self._native_call(self._bridge_proba, X)

    def _bridge_predict(self, X):
        return _bridge.forest_predict(self._core, X)

    def _bridge_proba(self, X):
        return _bridge.forest_predict_proba(self._core, X)


def _bootstrap_draws(n_samples, max_samples):
    """Draws per bootstrap sample, as scikit-learn counts them."""
    if max_samples is None:
        return n_samples
    if isinstance(max_samples, numbers.Integral):
        if max_samples > n_samples:
            raise ValueError(
                f"`max_samples` must be <= n_samples={n_samples} but got value {max_samples}"
            )
        return int(max_samples)
    return max(round(n_samples * max_samples), 1)
