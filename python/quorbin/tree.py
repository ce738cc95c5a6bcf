"""Classification trees grown on a histogram split search."""
from __future__ import annotations

import math
import numbers

import c_quorbin_core as _core
import numpy as np
import scipy.sparse as sp
import sklearn.tree
from sklearn.base import ClassifierMixin, clone
from sklearn.tree._tree import NODE_DTYPE, Tree
from sklearn.utils import Bunch
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.validation import check_is_fitted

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
    # Counts have no upper bound, as in scikit-learn: the native tree takes
    # them clipped to 2**31 - 1, which no fit's sample count, feature count
    # or depth exceeds, so the clipped value acts as the given one.
    "max_depth": [Interval(numbers.Integral, 1, None, closed="left"), None],
    "min_samples_split": [
        Interval(numbers.Integral, 2, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
    ],
    "min_samples_leaf": [
        Interval(numbers.Integral, 1, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="neither"),
    ],
    "max_features": [
        Interval(numbers.Integral, 1, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
        StrOptions({"sqrt", "log2"}),
        None,
    ],
    "max_leaf_nodes": [Interval(numbers.Integral, 2, None, closed="left"), None],
    "min_impurity_decrease": [Interval(numbers.Real, 0.0, None, closed="left")],
    "max_bins": [Interval(numbers.Integral, 2, 65536, closed="both")],
    "min_weight_fraction_leaf": [Interval(numbers.Real, 0.0, 0.5, closed="both")],
    "random_state": RANDOM_STATE_CONSTRAINT,
}


# The growth settings beyond TREE_CONSTRAINTS, resolved by growth_options.
GROWTH_CONSTRAINTS = {
    "splitter": [StrOptions({"best", "random"})],
    "ccp_alpha": [Interval(numbers.Real, 0.0, None, closed="left")],
    "monotonic_cst": ["array-like", None],
}


def monotonic_constraints(monotonic_cst, n_features, n_classes):
    """The validated monotonic_cst (int8 array) or None, refused as
    scikit-learn refuses it: a length other than the feature count, values
    other than -1, 0, 1, or more than two classes."""
    if monotonic_cst is None:
        return None
    cst = np.asarray(monotonic_cst)
    if cst.ndim != 1 or cst.shape[0] != n_features:
        raise ValueError(
            "monotonic_cst has shape {} but the input data X has {} features.".format(
                cst.shape[0] if cst.ndim else cst.shape, n_features))
    if not np.all(np.isin(cst, (-1, 0, 1))):
        raise ValueError(
            "monotonic_cst must be None or an array-like of -1, 0 or 1, but"
            f" got {np.unique(cst)}")
    if n_classes > 2:
        raise ValueError(
            "Monotonicity constraints are not supported with multiclass classification")
    return cst.astype(np.int8)


def impurity_scale(criterion):
    """Factor turning the native impurity into scikit-learn's: entropy in
    bits (the native tree uses natural logarithms)."""
    return 1.0 / math.log(2.0) if criterion in ("entropy", "log_loss") else 1.0


def growth_options(est, n_features, n_classes):
    """Keyword arguments of `_bridge.tree_set_options` for `est`'s
    splitter, min_weight_fraction_leaf, ccp_alpha and monotonic_cst."""
    return {
        "min_weight_fraction_leaf": float(est.min_weight_fraction_leaf),
        "random_thresholds": est.splitter == "random",
        "monotonic": monotonic_constraints(est.monotonic_cst, n_features, n_classes),
        "ccp_alpha": float(est.ccp_alpha),
        "impurity_scale": impurity_scale(est.criterion),
        # As scikit-learn's builder: a pure node is not split (splitting it
        # changes no prediction, only the node count and apply's numbers).
        "pure_nodes_are_leaves": True,
        # max_leaf_nodes bounds the leaves, as in scikit-learn.
        "strict_leaf_budget": True,
    }


def tree_settings(est, n_samples, n_features):
    """The native tree settings for `est`'s scikit-learn style parameters,
    resolved against the data's shape."""
    def count(value, floor):
        if isinstance(value, numbers.Integral):
            return min(int(value), _INT32_MAX)
        return max(floor, int(math.ceil(value * n_samples)))

    def bounded(value):
        return _INT32_MAX if value is None else min(int(value), _INT32_MAX)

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
        "max_depth": bounded(est.max_depth),
        "min_samples_split": count(est.min_samples_split, 2),
        "min_samples_leaf": count(est.min_samples_leaf, 1),
        "max_leaf_nodes": bounded(est.max_leaf_nodes),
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


def sklearn_tree(core, n_features, n_classes, scale):
    """scikit-learn's own `Tree` object describing the fitted core tree
    `core`: the same nodes in the same pre-order numbering, each internal
    node testing ``X[:, feature] <= threshold`` (true goes left) with the
    threshold the core tree compares against, impurities times `scale`
    (entropy in bits), and per node the class distribution of its training
    samples over `n_classes` classes (fractions of the node's weight, as
    scikit-learn 1.7 stores them for classifiers)."""
    d = _bridge.tree_nodes(core)
    count = d["left_child"].shape[0]
    nodes = np.zeros(count, dtype=NODE_DTYPE)
    for name in ("left_child", "right_child", "feature", "threshold", "impurity",
                 "n_node_samples", "weighted_n_node_samples"):
        nodes[name] = d[name]
    nodes["impurity"] *= scale
    value = np.zeros((count, 1, n_classes))
    # A forest's tree counts the classes up to the largest it drew; the
    # columns of the others stay zero.
    known = min(n_classes, d["value"].shape[1])
    value[:, 0, :known] = d["value"][:, :known]
    tree = Tree(int(n_features), np.array([n_classes], dtype=np.intp), 1)
    tree.__setstate__({"max_depth": int(d["max_depth"]), "node_count": count,
                       "nodes": nodes, "values": value})
    return tree


def decision_path_matrix(tree, leaves):
    """scikit-learn's node indicator of the samples that reach `leaves` in
    the `Tree` object `tree`: a CSR matrix (samples, nodes) whose row i
    holds a 1 for every node on the path from the root to leaves[i], in
    increasing node order (the path's order in a pre-order numbering)."""
    count = tree.node_count
    parent = np.full(count, -1, dtype=np.intp)
    inner = np.flatnonzero(tree.children_left >= 0)
    parent[tree.children_left[inner]] = inner
    parent[tree.children_right[inner]] = inner
    leaves = np.asarray(leaves, dtype=np.intp)
    # Path lengths first, then the paths written back to front: one level
    # per step, over the samples whose path is not finished.
    lengths = np.ones(leaves.shape[0], dtype=np.intp)
    rows = np.arange(leaves.shape[0])
    current = parent[leaves]
    while rows.size:
        going = current >= 0
        rows, current = rows[going], current[going]
        lengths[rows] += 1
        current = parent[current]
    indptr = np.zeros(leaves.shape[0] + 1, dtype=np.intp)
    np.cumsum(lengths, out=indptr[1:])
    indices = np.empty(indptr[-1], dtype=np.intp)
    position = indptr[1:] - 1
    current = leaves
    while current.size:
        indices[position] = current
        going = current != 0
        position, current = position[going] - 1, parent[current[going]]
    data = np.ones(indices.shape[0], dtype=np.intp)
    return sp.csr_matrix((data, indices, indptr), shape=(leaves.shape[0], count))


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
    splitter : {"best", "random"}, default="best"
        "best" scores every bin edge of every candidate feature. "random"
        scores one threshold per candidate feature, drawn uniformly between
        the feature's least and largest value in the node (from
        ``random_state``), as scikit-learn's random splitter. Documented
        difference: the drawn value is moved to the nearest inner edge of
        the node's ``max_bins`` equal-width bins, and the stored threshold
        lies halfway between the training values on either side of that
        edge.
    max_depth : int or None, default=None
        None grows until the other rules stop.
    min_samples_split : int or float, default=2
        A float is a fraction of the samples (rounded up).
    min_samples_leaf : int or float, default=1
        A float is a fraction of the samples (rounded up). Documented
        difference: the best boundary of a feature is found first, and the
        feature is passed over when that boundary leaves fewer samples on a
        side (scikit-learn takes the best boundary that keeps the rule).
    min_weight_fraction_leaf : float in [0, 0.5], default=0.0
        Least summed weight of a leaf, as a fraction of the total weight
        (all samples weigh 1 without ``sample_weight``): boundaries that
        leave less on either side are not candidates, so the best boundary
        that keeps the rule is taken, as in scikit-learn, and a node that
        weighs less than twice that is a leaf.
    max_features : int, float, {"sqrt", "log2"} or None, default=None
        Features tried per node; None tries all of them.
    random_state : int, RandomState, Generator or None, default=None
        Seeds the per-node feature draws and the random splitter's
        thresholds; an int gives the same tree on the same data.
    max_leaf_nodes : int or None, default=None
        Most leaves of the tree. Documented difference: the tree is grown
        depth first, left before right, so the budget is spent on the
        leftmost part of the tree (scikit-learn grows best first when this is
        set).
    min_impurity_decrease : float, default=0.0
        Documented difference: a split is accepted when the node's impurity
        minus the weighted impurity of its children is at least this value;
        scikit-learn additionally weights that decrease by the node's share
        of all samples.
    class_weight : dict, "balanced" or None, default=None
        Weights of the classes, multiplied into the sample weights as in
        scikit-learn: a dict maps a class label to its weight (a key that is
        not a class is an error), "balanced" weighs class c by
        ``n_samples / (n_classes * count(c))``.
    ccp_alpha : non-negative float, default=0.0
        Minimal cost-complexity pruning after growth, as scikit-learn's: the
        subtree of largest cost complexity below ``ccp_alpha`` is kept, the
        cost of a leaf being its impurity (entropy in bits) times its share
        of the total sample weight. 0 prunes nothing. See
        :meth:`cost_complexity_pruning_path`.
    monotonic_cst : array-like of int of shape (n_features,) or None, default=None
        Per feature, 1 for a probability of the positive class
        (``classes_[1]``) that may only increase with the feature, -1 for
        one that may only decrease, 0 for none. Binary classification only,
        as in scikit-learn: splits of a constrained feature that break the
        direction, or leave the bounds inherited from the ancestors, are not
        candidates; the children of a constrained split are bounded at the
        midpoint of their class shares, and every leaf's probabilities are
        clipped to its bounds.
    max_bins : int, default=255
        Number of equal-width bins of each feature's threshold search at a
        node: candidate thresholds lie on the bin edges, so two values that
        share a bin are never separated. Documented difference: scikit-learn
        tries every midpoint between distinct values; a larger ``max_bins``
        comes closer to it at a higher cost.

    Sample weights (``fit(X, y, sample_weight)``) weigh each sample in the
    class counts of the split search, the impurities, the leaf class
    distributions and ``min_impurity_decrease``, as in scikit-learn: an
    integer weight is the sample repeated, and a sample of weight zero is
    left out (it does not widen a node's feature range either).
    ``min_samples_split`` and ``min_samples_leaf`` count samples, not
    weight, as scikit-learn's do; ``feature_importances_`` weighs each
    node's impurity decrease by its summed weight, as scikit-learn's.

    Nodes are numbered in pre-order (the root 0, a node's left subtree
    before its right one), which is the numbering of scikit-learn's
    depth-first builder: :meth:`apply` returns these numbers.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
    max_features_ : int
    feature_importances_ : ndarray of shape (n_features,)
        Impurity decrease per feature, normalised to sum to one; reading it
        before a fit raises NotFittedError.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
    n_outputs_ : int
        Always 1.
    tree_ : sklearn.tree._tree.Tree
        The fitted tree in scikit-learn's own structure (see the property).
    """

    _parameter_constraints = {
        **TREE_CONSTRAINTS,
        **GROWTH_CONSTRAINTS,
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }

    def __init__(self, *, criterion="gini", splitter="best", max_depth=None,
                 min_samples_split=2, min_samples_leaf=1, min_weight_fraction_leaf=0.0,
                 max_features=None, random_state=None, max_leaf_nodes=None,
                 min_impurity_decrease=0.0, class_weight=None, ccp_alpha=0.0,
                 monotonic_cst=None, max_bins=255):
        self.criterion = criterion
        self.splitter = splitter
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.random_state = random_state
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.class_weight = class_weight
        self.ccp_alpha = ccp_alpha
        self.monotonic_cst = monotonic_cst
        self.max_bins = max_bins

    def fit(self, X, y, sample_weight=None):
        """Grows the tree (and prunes it when ``ccp_alpha`` > 0).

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
            options = growth_options(self, X.shape[1], classes.size)
            weights = validated_sample_weight(sample_weight, X, y, self.class_weight)
            fraction = options["min_weight_fraction_leaf"]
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
            _bridge.tree_set_options(core, **options)
            if weights is None:
                _bridge.fit(core, X, codes)
            else:
                _bridge.tree_fit_weighted(core, X, codes, weights, classes.size, fraction)
            self._core = core
            self.__dict__.pop("_tree", None)
            self._impurity_scale = impurity_scale(self.criterion)
            self.classes_ = classes
            self.n_classes_ = int(classes.size)
            self.max_features_ = s["max_features_"]
            self._feature_importances = _bridge.weighted_feature_importances(core)
        return self

    @property
    def tree_(self):
        """The fitted tree as scikit-learn's own ``sklearn.tree._tree.Tree``
        (built on first access, not pickled): the same nodes, numbered in
        pre-order as :meth:`apply` numbers them, so that ``tree_.node_count``,
        ``children_left``/``children_right``, ``feature``, ``threshold``,
        ``impurity``, ``n_node_samples``, ``weighted_n_node_samples``,
        ``value``, ``max_depth``, ``n_leaves``, ``tree_.apply`` and
        :func:`sklearn.tree.export_text`, :func:`~sklearn.tree.export_graphviz`
        and :func:`~sklearn.tree.plot_tree` describe this tree.

        Node ``p`` sends a sample left when ``X[:, feature[p]] <= threshold[p]``.
        The threshold is the one this tree tests: halfway between the largest
        training value of the node sent left and the smallest sent right, so it
        sends exactly the histogram split's training samples left. ``value``
        holds each node's class distribution (fractions of its summed weight,
        as scikit-learn 1.7 stores them); ``impurity`` measures entropy in
        bits, as scikit-learn. Note that ``tree_.apply`` and ``tree_.predict``
        take float32 input, as scikit-learn's trees do: they agree with
        :meth:`apply` on every X whose values float32 represents exactly."""
        check_is_fitted(self)
        tree = self.__dict__.get("_tree")
        if tree is None:
            scale = self.__dict__.get("_impurity_scale", impurity_scale(self.criterion))
            tree = sklearn_tree(self._core, self.n_features_in_, self.n_classes_, scale)
            self.__dict__["_tree"] = tree
        return tree

    @property
    def n_outputs_(self):
        """Number of outputs: 1 (one label per sample)."""
        check_is_fitted(self)
        return 1

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("_tree", None)
        return state

    def decision_path(self, X):
        """The nodes each sample passes through, as scikit-learn's indicator
        matrix.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        indicator : sparse matrix of shape (n_samples, n_nodes)
            CSR matrix with a 1 in row i, column p when sample i passes
            through node p (pre-order numbering, as :meth:`apply`).
        """
        leaves = self.apply(X)
        return decision_path_matrix(self.tree_, leaves)

    @property
    def feature_importances_(self):
        """Impurity decrease per feature (each node weighted by its summed
        sample weight), normalised to sum to one; all zeros for a tree
        without a split."""
        check_is_fitted(self)
        state = self.__dict__
        # A model pickled before this attribute became a property keeps the
        # array under its public name.
        return state.get("_feature_importances", state.get("feature_importances_"))

    def cost_complexity_pruning_path(self, X, y, sample_weight=None):
        """Minimal cost-complexity pruning path of the tree this estimator
        grows on (X, y) with ``ccp_alpha=0``, as scikit-learn's.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,) or None, default=None

        Returns
        -------
        ccp_path : Bunch
            ``ccp_alphas``: the effective alphas of the subtrees along the
            path, increasing, starting at 0 (the grown tree) and ending at
            the alpha that leaves the root alone; ``impurities``: the sum of
            the leaves' impurities (weighted by their share of the total
            weight, entropy in bits) of the subtree at each alpha.
        """
        est = clone(self).set_params(ccp_alpha=0.0)
        est.fit(X, y, sample_weight=sample_weight)
        alphas, impurities = _bridge.tree_pruning_path(est._core, impurity_scale(est.criterion))
        return Bunch(ccp_alphas=alphas, impurities=impurities)

    def get_depth(self):
        """Depth of the tree: the longest path from the root to a leaf (0
        for a tree that is one leaf)."""
        check_is_fitted(self)
        return _bridge.tree_depth(self._core)

    def get_n_leaves(self):
        """Number of leaves of the tree."""
        check_is_fitted(self)
        return _bridge.tree_n_leaves(self._core)

    def apply(self, X):
        """Index of the leaf each sample reaches, in the tree's pre-order
        node numbering (the root is 0; a node's left subtree is numbered
        before its right one).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,), dtype int64
        """
        X = self._validate_query(X, finite_from_output=True)
        return self._native_call(self._bridge_apply, X)

    def _bridge_apply(self, X):
        return _bridge.tree_apply(self._core, X)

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


# scikit-learn's export_text formats a tree as a classifier's (its leaves'
# weights and class) only for its own DecisionTreeClassifier and those
# registered with it; the other exporters read tree_ and classes_ alone.
sklearn.tree.DecisionTreeClassifier.register(DecisionTreeClassifier)
