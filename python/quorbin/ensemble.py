"""Ensembles of classification trees."""
from __future__ import annotations

import numbers

import c_quorbin_core as _core
import numpy as np
from sklearn.base import ClassifierMixin
from sklearn.utils._param_validation import Interval, StrOptions

from . import _bridge
from ._base import QuorbinClassifierMixin, QuorbinEstimator, draw_seeds, validated_sample_weight
from .tree import TREE_CONSTRAINTS, tree_settings, uniform_weights

__all__ = ["RandomForestClassifier"]


class RandomForestClassifier(QuorbinClassifierMixin, ClassifierMixin, QuorbinEstimator):
    """A random forest of classification trees (Breiman 2001).

    Every tree is grown, in parallel, on its own bootstrap sample of the
    training set (n draws with replacement) and tries ``max_features``
    randomly chosen features at each node. ``predict_proba`` is the mean of
    the trees' leaf class distributions and ``predict`` its most probable
    class (soft voting, as in scikit-learn; the native model's own
    ``predict`` takes a hard majority vote of the trees instead, which can
    differ on close calls).

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.
    criterion, max_depth, min_samples_split, min_samples_leaf, max_leaf_nodes, min_impurity_decrease, max_bins, min_weight_fraction_leaf
        As in :class:`quorbin.tree.DecisionTreeClassifier` (including its
        documented differences), applied to every tree.
    max_features : int, float, {"sqrt", "log2"} or None, default="sqrt"
        Features tried per node.
    random_state : int, RandomState, Generator or None, default=None
        Seeds the bootstrap draws and the per-node feature draws; an int
        gives the same forest on the same data.
    class_weight : dict, "balanced", "balanced_subsample" or None, default=None
        Weights of the classes, multiplied into the sample weights as in
        scikit-learn. "balanced" weighs class c by
        ``n_samples / (n_classes * count(c))`` over the training set;
        "balanced_subsample" does the same over each tree's bootstrap sample
        (its draws counted, the classes it drew). A dict key that is not a
        class is an error.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
    max_features_ : int
    feature_importances_ : ndarray of shape (n_features,)
        Mean of the trees' normalised impurity decreases.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)

    Notes
    -----
    Trees are always grown on bootstrap samples (scikit-learn's
    ``bootstrap=True``). As in scikit-learn, a tree weighs each sample of
    its bootstrap sample by its number of draws times its sample weight
    (``fit(X, y, sample_weight)``, times the class weight), and its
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
        "class_weight": [dict, StrOptions({"balanced", "balanced_subsample"}), None],
    }

    def __init__(self, n_estimators=100, *, criterion="gini", max_depth=None,
                 min_samples_split=2, min_samples_leaf=1, max_features="sqrt",
                 random_state=None, max_leaf_nodes=None, min_impurity_decrease=0.0,
                 max_bins=255, class_weight=None, min_weight_fraction_leaf=0.0):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.max_features = max_features
        self.random_state = random_state
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.max_bins = max_bins
        self.class_weight = class_weight
        self.min_weight_fraction_leaf = min_weight_fraction_leaf

    def fit(self, X, y, sample_weight=None):
        """Grows the forest.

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
            classes, codes = self._encode_labels(y)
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
            _bridge.forest_fit_weighted(core, X, codes, weights, subsample, classes.size,
                                        float(self.min_weight_fraction_leaf))
            self._core = core
            self.classes_ = classes
            self.n_classes_ = int(classes.size)
            self.max_features_ = s["max_features_"]
            self.feature_importances_ = _bridge.weighted_feature_importances(core)
        return self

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
