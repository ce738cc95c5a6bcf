"""Classification trees grown on a histogram split search."""
from __future__ import annotations

import math
import numbers

import c_quorbin_core as _core
import numpy as np
from sklearn.base import ClassifierMixin
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions

from . import _bridge
from ._base import RANDOM_STATE_CONSTRAINT, QuorbinClassifierMixin, QuorbinEstimator, draw_seeds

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

    _parameter_constraints = dict(TREE_CONSTRAINTS)

    def __init__(self, *, criterion="gini", max_depth=None, min_samples_split=2,
                 min_samples_leaf=1, max_features=None, random_state=None,
                 max_leaf_nodes=None, min_impurity_decrease=0.0, max_bins=255):
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.max_features = max_features
        self.random_state = random_state
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.max_bins = max_bins

    def fit(self, X, y):
        """Grows the tree.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)

        Returns
        -------
        self : DecisionTreeClassifier
        """
        with self._fitting():
            X, y = self._validate_fit_data(X, y, finite_in_fit=True)
            classes, codes = self._encode_labels(y)
            s = tree_settings(self, *X.shape)
            core = _core.DecisionTreeClassification(
                s["max_depth"], s["min_samples_split"], s["max_bins"],
                criterion=s["criterion"], split_algorithm=_core.SplitAlgorithm.Histogram,
                min_samples_leaf=s["min_samples_leaf"], max_leaf_nodes=s["max_leaf_nodes"],
                min_impurity_decrease=s["min_impurity_decrease"],
                max_features=s["max_features"],
            )
            _bridge.set_seed(core, draw_seeds(self.random_state))
            core.fit(X, codes)
            self._core = core
            self.classes_ = classes
            self.n_classes_ = int(classes.size)
            self.max_features_ = s["max_features_"]
            self.feature_importances_ = np.asarray(core.feature_importances(), dtype=np.float64)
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
