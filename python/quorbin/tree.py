"""Classification trees grown on a histogram split search."""
from __future__ import annotations

import math
import numbers

import c_quorbin_core as _core
import numpy as np
from sklearn.base import ClassifierMixin
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions

from . import _bridge
from ._base import (
    RANDOM_STATE_CONSTRAINT,
    QuorbinClassifierMixin,
    QuorbinEstimator,
    draw_seeds,
    validated_sample_weight,
)

__all__ = ["DecisionTreeClassifier"]

_INT32_MAX = 2**31 - 1

# scikit-learn's "entropy" and "log_loss" are both the Shannon entropy.
CRITERIA = {
    "gini": _core.Criterion.Gini,
    "entropy": _core.Criterion.Entropy,
    "log_loss": _core.Criterion.Entropy,
}

TREE_CONSTRAINTS = {
    "criterion": [StrOptions(set(CRITERIA))],
    "max_depth": [Interval(numbers.Integral, 1, _INT32_MAX, closed="both"), None],
    "min_samples_split": [
        Interval(numbers.Integral, 2, _INT32_MAX, closed="both"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
    ],
    "min_samples_leaf": [
        Interval(numbers.Integral, 1, _INT32_MAX, closed="both"),
        Interval(RealNotInt, 0.0, 1.0, closed="neither"),
    ],
    "max_features": [
        Interval(numbers.Integral, 1, _INT32_MAX, closed="both"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
        StrOptions({"sqrt", "log2"}),
        None,
    ],
    "max_leaf_nodes": [Interval(numbers.Integral, 2, _INT32_MAX, closed="both"), None],
    "min_impurity_decrease": [Interval(numbers.Real, 0.0, None, closed="left")],
    "max_bins": [Interval(numbers.Integral, 2, 65536, closed="both")],
    "min_weight_fraction_leaf": [Interval(numbers.Real, 0.0, 0.5, closed="both")],
    "random_state": RANDOM_STATE_CONSTRAINT,
}


def tree_settings(est, n_samples, n_features):
    """The native tree settings for `est`'s scikit-learn style parameters,
    resolved against the data's shape."""
    def count(value, floor):
        if isinstance(value, numbers.Integral):
            return int(value)
        return max(floor, int(math.ceil(value * n_samples)))

    mf = est.max_features
    if mf is None:
        k = n_features
    elif mf == "sqrt":
        k = max(1, int(math.sqrt(n_features)))
    elif mf == "log2":
        k = max(1, int(math.log2(n_features)))
    elif isinstance(mf, numbers.Integral):
        k = int(mf)
    else:
        k = max(1, int(mf * n_features))
    return {
        "max_depth": _INT32_MAX if est.max_depth is None else int(est.max_depth),
        "min_samples_split": count(est.min_samples_split, 2),
        "min_samples_leaf": count(est.min_samples_leaf, 1),
        "max_leaf_nodes": _INT32_MAX if est.max_leaf_nodes is None else int(est.max_leaf_nodes),
        "min_impurity_decrease": float(est.min_impurity_decrease),
        "max_bins": int(est.max_bins),
        "criterion": CRITERIA[est.criterion],
        # The native tree draws a feature subset only when 0 < k < n_features;
        # 0 means every feature at every node, deterministically.
        "max_features": 0 if k >= n_features else k,
        "max_features_": min(k, n_features),
    }


def uniform_weights(weights):
    """None when every sample weighs the same: the stopping rules count
    samples and the impurities and leaf distributions are ratios of summed
    weights, so equal weights give the tree of no weights, which is grown on
    the native counting path."""
    if weights is None or weights.min() == weights.max():
        return None
    return weights


class DecisionTreeClassifier(QuorbinClassifierMixin, ClassifierMixin, QuorbinEstimator):
    """A classification tree grown depth first.

    Each node tries its candidate features with an equal-width histogram of
    ``max_bins`` bins per feature and takes the threshold with the lowest
    weighted child impurity; leaves hold the class distribution of their
    training samples (CART, Breiman et al. 1984, with histogram split
    search).

    Parameters
    ----------
    criterion : {"gini", "entropy", "log_loss"}, default="gini"
        Impurity measure; "log_loss" is the Shannon entropy, as in
        scikit-learn.
    max_depth : int or None, default=None
        None grows until the other rules stop.
    min_samples_split : int or float, default=2
        A float is a fraction of the samples (rounded up).
    min_samples_leaf : int or float, default=1
        A float is a fraction of the samples (rounded up).
    max_features : int, float, {"sqrt", "log2"} or None, default=None
        Features tried per node; None tries all of them.
    random_state : int, RandomState, Generator or None, default=None
        Seeds the per-node feature draws; an int gives the same tree on the
        same data.
    max_leaf_nodes : int or None, default=None
        Leaf budget. Documented difference: the tree is grown depth first,
        left before right, so the budget is spent on the leftmost part of the
        tree (scikit-learn grows best first when this is set).
    min_impurity_decrease : float, default=0.0
        Documented difference: a split is accepted when the node's impurity
        minus the weighted impurity of its children is at least this value;
        scikit-learn additionally weights that decrease by the node's share
        of all samples.
    max_bins : int, default=255
        Number of equal-width bins of each feature's threshold search at a
        node: candidate thresholds lie on the bin edges, so two values that
        share a bin are never separated. Documented difference: scikit-learn
        tries every midpoint between distinct values; a larger ``max_bins``
        comes closer to it at a higher cost.
    class_weight : dict, "balanced" or None, default=None
        Weights of the classes, multiplied into the sample weights as in
        scikit-learn: a dict maps a class label to its weight (a key that is
        not a class is an error), "balanced" weighs class c by
        ``n_samples / (n_classes * count(c))``.
    min_weight_fraction_leaf : float in [0, 0.5], default=0.0
        Least summed weight of a leaf, as a fraction of the total weight: a
        split that leaves less on either side is not made. Documented
        difference: as with ``min_samples_leaf``, the best split of a
        feature is found first and dropped when it breaks the rule
        (scikit-learn takes the best split that keeps it).

    Sample weights (``fit(X, y, sample_weight)``) weigh each sample in the
    class counts of the split search, the impurities, the leaf class
    distributions and ``min_impurity_decrease``, as in scikit-learn: an
    integer weight is the sample repeated, and a sample of weight zero is
    left out (it does not widen a node's feature range either).
    ``min_samples_split`` and ``min_samples_leaf`` count samples, not
    weight, as scikit-learn's do; ``feature_importances_`` weighs each
    node's impurity decrease by its summed weight, as scikit-learn's.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
    max_features_ : int
    feature_importances_ : ndarray of shape (n_features,)
        Impurity decrease per feature, normalised to sum to one.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
    """

    _parameter_constraints = {
        **TREE_CONSTRAINTS,
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }

    def __init__(self, *, criterion="gini", max_depth=None, min_samples_split=2,
                 min_samples_leaf=1, max_features=None, random_state=None,
                 max_leaf_nodes=None, min_impurity_decrease=0.0, max_bins=255,
                 class_weight=None, min_weight_fraction_leaf=0.0):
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
        """Grows the tree.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,) or None, default=None
            Finite, non-negative weights, some positive; multiplied by the
            class weights.

        Returns
        -------
        self : DecisionTreeClassifier
        """
        with self._fitting():
            X, y = self._validate_fit_data(X, y, finite_in_fit=True)
            classes, codes = self._encode_labels(y)
            weights = validated_sample_weight(sample_weight, X, y, self.class_weight)
            fraction = float(self.min_weight_fraction_leaf)
            if fraction > 0.0 and weights is None:
                weights = np.ones(X.shape[0])
            elif fraction == 0.0:
                weights = uniform_weights(weights)
            s = tree_settings(self, *X.shape)
            core = _core.DecisionTreeClassification(
                s["max_depth"], s["min_samples_split"], s["max_bins"],
                criterion=s["criterion"], split_algorithm=_core.SplitAlgorithm.Histogram,
                min_samples_leaf=s["min_samples_leaf"], max_leaf_nodes=s["max_leaf_nodes"],
                min_impurity_decrease=s["min_impurity_decrease"],
                max_features=s["max_features"],
            )
            _bridge.set_seed(core, draw_seeds(self.random_state))
            if weights is None:
                _bridge.fit(core, X, codes)
            else:
                _bridge.tree_fit_weighted(core, X, codes, weights, classes.size, fraction)
            self._core = core
            self.classes_ = classes
            self.n_classes_ = int(classes.size)
            self.max_features_ = s["max_features_"]
            self.feature_importances_ = _bridge.weighted_feature_importances(core)
        return self

    def predict(self, X):
        """Predicted class labels.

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
        """Class distribution of the leaf each sample reaches, columns in the
        order of `classes_`.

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
        return _bridge.tree_predict(self._core, X)

    def _bridge_proba(self, X):
        return _bridge.tree_predict_proba(self._core, X)
