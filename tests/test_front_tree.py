"""quorbin.tree and quorbin.ensemble against scikit-learn's classifiers."""
import numpy as np
import pytest
import sklearn.ensemble as ske
import sklearn.tree as skt
from sklearn.datasets import load_breast_cancer, load_iris, load_wine
from sklearn.model_selection import train_test_split

import quorbin


def _split(loader):
    X, y = loader(return_X_y=True)
    return train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)


@pytest.mark.parametrize("loader", [load_iris, load_wine, load_breast_cancer],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_tree_quality_is_scikit_learns(loader, criterion):
    Xtr, Xte, ytr, yte = _split(loader)
    ours = quorbin.DecisionTreeClassifier(criterion=criterion, max_depth=4, random_state=0)
    theirs = skt.DecisionTreeClassifier(criterion=criterion, max_depth=4, random_state=0)
    ours.fit(Xtr, ytr)
    theirs.fit(Xtr, ytr)
    assert ours.score(Xte, yte) >= theirs.score(Xte, yte) - 0.06
    assert ours.score(Xtr, ytr) >= theirs.score(Xtr, ytr) - 0.03
    np.testing.assert_allclose(ours.feature_importances_.sum(), 1.0)


@pytest.mark.parametrize("loader", [load_iris, load_wine, load_breast_cancer],
                         ids=lambda f: f.__name__)
def test_forest_quality_is_scikit_learns(loader):
    Xtr, Xte, ytr, yte = _split(loader)
    ours = quorbin.RandomForestClassifier(n_estimators=50, random_state=0).fit(Xtr, ytr)
    theirs = ske.RandomForestClassifier(n_estimators=50, random_state=0).fit(Xtr, ytr)
    assert ours.score(Xte, yte) >= theirs.score(Xte, yte) - 0.05
    np.testing.assert_allclose(ours.feature_importances_.sum(), 1.0)
    # Soft vote, as scikit-learn's: the class of highest mean probability.
    proba = ours.predict_proba(Xte)
    np.testing.assert_array_equal(ours.predict(Xte), ours.classes_[np.argmax(proba, axis=1)])


@pytest.mark.parametrize("make", [
    lambda: quorbin.DecisionTreeClassifier(max_depth=3, random_state=0),
    lambda: quorbin.RandomForestClassifier(n_estimators=20, max_depth=3, random_state=0),
], ids=["tree", "forest"])
@pytest.mark.parametrize(
    "labels",
    [np.array(["setosa", "versicolor", "virginica"]), np.array([-7, 3, 11]),
     np.array([2.0, -1.0, 7.0])],
    ids=["str", "int", "float"],
)
def test_classifiers_take_any_labels_and_order_probabilities_by_classes(make, labels):
    X, y = load_iris(return_X_y=True)
    yl = labels[y]
    est = make().fit(X, yl)
    np.testing.assert_array_equal(est.classes_, np.sort(labels))
    proba = est.predict_proba(X)
    assert proba.shape == (len(X), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    pred = est.predict(X)
    assert set(pred) <= set(labels)
    assert np.mean(pred == yl) > 0.9
    # The probability columns follow classes_.
    agree = est.classes_[proba.argmax(axis=1)] == pred
    assert agree.mean() > 0.97


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_small_tree_is_scikit_learns_tree(criterion):
    # Few distinct values, far more bins than gaps: every split scikit-learn
    # considers is seen, so the leaves and their class shares are the same.
    X = np.array([[0.0, 5.0], [1.0, 4.0], [2.0, 4.0], [3.0, 1.0], [10.0, 0.0], [11.0, 3.0],
                  [12.0, 2.0]])
    y = np.array(["a", "a", "b", "a", "b", "b", "a"])
    for depth in (1, 2):
        ours = quorbin.DecisionTreeClassifier(criterion=criterion, max_depth=depth).fit(X, y)
        theirs = skt.DecisionTreeClassifier(criterion=criterion, max_depth=depth).fit(X, y)
        grid = np.array([[a, b] for a in np.linspace(-1, 13, 15) for b in np.linspace(-1, 6, 8)])
        np.testing.assert_allclose(ours.predict_proba(grid), theirs.predict_proba(grid))
        np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_)


def test_forest_probability_with_a_class_missing_from_some_bootstraps():
    # One sample of a rare class: many bootstrap samples miss it, yet every
    # row keeps one column per class and sums to one.
    rng = np.random.default_rng(0)
    X = rng.standard_normal((40, 3))
    y = np.zeros(40, dtype=int)
    y[:20] = 1
    y[0] = 2
    est = quorbin.RandomForestClassifier(n_estimators=25, random_state=1).fit(X, y)
    proba = est.predict_proba(X)
    assert proba.shape == (40, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


@pytest.mark.parametrize(
    "params, message",
    [
        ({"criterion": "mse"}, "criterion"),
        ({"max_depth": 0}, "max_depth"),
        ({"min_samples_split": 1}, "min_samples_split"),
        ({"max_features": "auto"}, "max_features"),
        ({"max_bins": 1}, "max_bins"),
        ({"random_state": "seed"}, "random_state"),
    ],
)
def test_invalid_tree_parameters_are_refused(params, message):
    X, y = load_iris(return_X_y=True)
    for cls in (quorbin.DecisionTreeClassifier, quorbin.RandomForestClassifier):
        with pytest.raises(ValueError, match=f"The '{message}' parameter of {cls.__name__}"):
            cls(**params).fit(X, y)


# ------------------------------------------------------------------ weights

LOADERS = [load_iris, load_wine, load_breast_cancer]


def _weights(n, seed=0):
    """Integer weights 0 .. 3: zeros drop rows, the others repeat them."""
    return np.random.default_rng(seed).integers(0, 4, n)


@pytest.mark.parametrize("loader", LOADERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("params", [{}, {"max_depth": 3, "criterion": "entropy"},
                                    {"max_depth": 5, "min_impurity_decrease": 0.01}])
def test_tree_integer_weights_are_repeated_rows(loader, params):
    # Deterministic tree (all features at every node): weighing a row by w
    # grows the tree of the row repeated w times (0: dropped), as in
    # scikit-learn; scikit-learn's own tree obeys the same rule, and its
    # weighted training accuracy is matched.
    X, y = loader(return_X_y=True)
    w = _weights(len(y))
    Xr, yr = np.repeat(X, w, axis=0), np.repeat(y, w)
    weighted = quorbin.DecisionTreeClassifier(**params).fit(X, y, sample_weight=w)
    repeated = quorbin.DecisionTreeClassifier(**params).fit(Xr, yr)
    np.testing.assert_array_equal(weighted.predict_proba(X), repeated.predict_proba(X))
    # Nodes weigh their summed weight in the importances, as in scikit-learn.
    np.testing.assert_allclose(weighted.feature_importances_, repeated.feature_importances_,
                               rtol=1e-12, atol=1e-15)
    ref = skt.DecisionTreeClassifier(random_state=0, **params).fit(X, y, sample_weight=w)
    assert weighted.score(Xr, yr) >= ref.score(Xr, yr) - 0.03


@pytest.mark.parametrize("n, classes, max_bins", [
    (3000, 200, 255),   # a (bin, class) table too large for the dense scan
    (40, 3, 4096),      # few samples over many bins: only occupied bins
    (2000, 4, 16),      # the dense table
])
def test_every_split_search_weighs_as_repeated_rows(n, classes, max_bins):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 4))
    y = rng.integers(0, classes, n)
    w = rng.integers(0, 4, n)
    kw = dict(max_depth=8, max_bins=max_bins)
    weighted = quorbin.DecisionTreeClassifier(**kw).fit(X, y, sample_weight=w)
    repeated = quorbin.DecisionTreeClassifier(**kw).fit(np.repeat(X, w, 0), np.repeat(y, w))
    np.testing.assert_array_equal(weighted.predict_proba(X), repeated.predict_proba(X))


@pytest.mark.parametrize("loader", LOADERS, ids=lambda f: f.__name__)
def test_tree_real_weights_and_class_weight_match_scikit_learn(loader):
    Xtr, Xte, ytr, yte = _split(loader)
    w = np.random.default_rng(1).uniform(0.1, 3.0, len(ytr))
    for kwargs, fit_w in [({}, w), ({"class_weight": "balanced"}, None),
                          ({"class_weight": {c: 1.0 + c for c in np.unique(ytr)}}, w)]:
        ours = quorbin.DecisionTreeClassifier(max_depth=4, **kwargs).fit(Xtr, ytr, fit_w)
        ref = skt.DecisionTreeClassifier(max_depth=4, random_state=0, **kwargs)
        ref.fit(Xtr, ytr, fit_w)
        assert ours.score(Xte, yte) >= ref.score(Xte, yte) - 0.07
    # class_weight is multiplied into sample_weight.
    cw = {c: 0.5 + c for c in np.unique(ytr)}
    a = quorbin.DecisionTreeClassifier(class_weight=cw).fit(Xtr, ytr, w)
    b = quorbin.DecisionTreeClassifier().fit(Xtr, ytr, w * np.vectorize(cw.get)(ytr))
    np.testing.assert_array_equal(a.predict_proba(Xte), b.predict_proba(Xte))


@pytest.mark.parametrize("make", [quorbin.DecisionTreeClassifier,
                                  lambda **kw: quorbin.RandomForestClassifier(5, **kw)])
def test_min_weight_fraction_leaf_bounds_every_leaf(make):
    # Leaves seen through the training samples' distributions (leaves with
    # equal distributions merge, which only adds weight): each holds at
    # least the fraction of the total weight.
    X, y = load_wine(return_X_y=True)
    w = np.random.default_rng(3).uniform(0.1, 2.0, len(y))
    est = make(min_weight_fraction_leaf=0.15, random_state=0).fit(X, y, sample_weight=w)
    if isinstance(est, quorbin.DecisionTreeClassifier):
        _, leaf = np.unique(est.predict_proba(X), axis=0, return_inverse=True)
        assert np.bincount(leaf.ravel(), weights=w).min() >= 0.15 * w.sum() - 1e-9
        assert leaf.max() + 1 <= 1 / 0.15
    ref = skt.DecisionTreeClassifier(min_weight_fraction_leaf=0.15, random_state=0)
    assert est.score(X, y, sample_weight=w) >= \
        ref.fit(X, y, sample_weight=w).score(X, y, sample_weight=w) - 0.1


def test_min_samples_rules_count_samples_not_weight():
    # Two samples of weight 10 are two samples: min_samples_split=3 keeps
    # them in one leaf, as in scikit-learn.
    X = np.array([[0.0], [1.0]])
    y = np.array([0, 1])
    for est in (quorbin.DecisionTreeClassifier(min_samples_split=3),
                skt.DecisionTreeClassifier(min_samples_split=3)):
        est.fit(X, y, sample_weight=[10.0, 10.0])
        np.testing.assert_allclose(est.predict_proba(X), [[0.5, 0.5], [0.5, 0.5]])
    # A zero-weight sample neither counts nor widens the range, and its
    # class keeps its column.
    ours = quorbin.DecisionTreeClassifier().fit([[0.0], [1.0], [5.0]], [0, 1, 2],
                                                sample_weight=[1.0, 2.0, 0.0])
    np.testing.assert_allclose(ours.predict_proba([[0.0], [1.0], [5.0]]),
                               [[1, 0, 0], [0, 1, 0], [0, 1, 0]])


@pytest.mark.parametrize("loader", LOADERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("class_weight", [None, "balanced", "balanced_subsample"])
def test_forest_weights_match_scikit_learn(loader, class_weight):
    Xtr, Xte, ytr, yte = _split(loader)
    w = np.random.default_rng(2).uniform(0.2, 2.0, len(ytr))
    ours = quorbin.RandomForestClassifier(50, class_weight=class_weight, random_state=0)
    ref = ske.RandomForestClassifier(50, class_weight=class_weight, random_state=0)
    ours.fit(Xtr, ytr, sample_weight=w)
    ref.fit(Xtr, ytr, sample_weight=w)
    assert ours.score(Xte, yte) >= ref.score(Xte, yte) - 0.05
    # Weights of one are no weights; a zero weight is a dropped row's
    # weight (the bootstrap still draws over all rows).
    plain = quorbin.RandomForestClassifier(10, random_state=0).fit(Xtr, ytr)
    ones = quorbin.RandomForestClassifier(10, random_state=0).fit(Xtr, ytr, np.ones(len(ytr)))
    np.testing.assert_array_equal(plain.predict_proba(Xte), ones.predict_proba(Xte))


def test_balanced_subsample_balances_each_bootstrap():
    # One class of 5 samples among 200: balanced per bootstrap, its leaves
    # weigh as much as the other class's, so the rare class is predicted
    # on its own samples as by scikit-learn's forest.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    y = np.zeros(200, int)
    y[:5] = 1
    X[:5] += 1.5
    for cw in ["balanced", "balanced_subsample"]:
        ours = quorbin.RandomForestClassifier(30, max_depth=2, class_weight=cw,
                                              random_state=0).fit(X, y)
        ref = ske.RandomForestClassifier(30, max_depth=2, class_weight=cw,
                                         random_state=0).fit(X, y)
        assert ours.predict_proba(X[:5])[:, 1].mean() >= \
            ref.predict_proba(X[:5])[:, 1].mean() - 0.15
        assert ours.predict_proba(X[:5])[:, 1].mean() > 0.3


@pytest.mark.parametrize("make", [quorbin.DecisionTreeClassifier,
                                  lambda: quorbin.RandomForestClassifier(5)])
@pytest.mark.parametrize("kwargs, fit_weight, message", [
    ({}, [-1.0] + [1.0] * 149, "Negative values in data passed to `sample_weight`"),
    ({}, [np.nan] + [1.0] * 149, "Input sample_weight contains NaN"),
    ({}, [np.inf] + [1.0] * 149, "Input sample_weight contains infinity"),
    ({}, [1.0] * 3, r"sample_weight.shape == \(3,\), expected \(150,\)"),
    ({}, [0.0] * 150, "weights sum to zero"),
    ({"class_weight": {7: 1.0}}, None, r"The classes, \[0, 1, 2\], are not in class_weight"),
])
def test_bad_weights_are_refused_and_leave_the_model(make, kwargs, fit_weight, message):
    X, y = load_iris(return_X_y=True)
    est = make().set_params(random_state=0).fit(X, y)
    before = est.predict_proba(X)
    with pytest.raises(ValueError, match=message):
        est.set_params(**kwargs).fit(X, y, sample_weight=fit_weight)
    np.testing.assert_array_equal(est.predict_proba(X), before)


def test_forest_refuses_a_bootstrap_without_weight():
    # One sample of positive weight: some tree's bootstrap misses it, and
    # that tree would have nothing to learn from (scikit-learn grows it on
    # zero weight and reports NaN probabilities).
    X, y = load_iris(return_X_y=True)
    est = quorbin.RandomForestClassifier(20, random_state=0).fit(X, y)
    before = est.predict_proba(X)
    w = np.zeros(len(y))
    w[0] = 1.0
    with pytest.raises(ValueError, match="no sample of positive weight"):
        est.fit(X, y, sample_weight=w)
    np.testing.assert_array_equal(est.predict_proba(X), before)
