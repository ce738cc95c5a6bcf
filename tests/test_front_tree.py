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


# ---------------------------------------------------------------------------
# splitter, ccp_alpha, monotonic_cst, apply / get_depth / get_n_leaves

# Bins fine enough that every gap between distinct values of these sets is a
# bin edge at every node, so that the grown tree is scikit-learn's wherever
# scikit-learn's own choice does not hang on a tie between equally good
# splits (which it breaks by its random feature order): each comparison
# below first checks that scikit-learn's result is the same for several of
# its seeds.
FINE_BINS = 65536


def _sklearn_tie_free(results):
    first = results[0]
    return all(np.array_equal(r, first) for r in results[1:])


@pytest.mark.parametrize("loader, params", [
    (load_iris, {"max_depth": 3}),
    (load_iris, {"max_depth": 3, "criterion": "entropy"}),
    # The best split that keeps the leaf weight rule, not the best split
    # dropped when it breaks the rule: the first case tells them apart.
    (load_breast_cancer, {"min_weight_fraction_leaf": 0.3}),
    (load_breast_cancer, {"min_weight_fraction_leaf": 0.2, "criterion": "entropy"}),
    (load_wine, {"min_weight_fraction_leaf": 0.2}),
], ids=lambda v: getattr(v, "__name__", None))
def test_fine_binned_tree_is_scikit_learns_with_its_numbering(loader, params):
    X, y = loader(return_X_y=True)
    ours = quorbin.DecisionTreeClassifier(max_bins=FINE_BINS, **params).fit(X, y)
    theirs = [skt.DecisionTreeClassifier(random_state=s, **params).fit(X, y) for s in range(4)]
    assert _sklearn_tie_free([t.apply(X) for t in theirs])
    theirs = theirs[0]
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X))
    assert ours.get_n_leaves() == theirs.get_n_leaves()
    assert ours.get_depth() == theirs.get_depth()
    # Pre-order numbering, as scikit-learn's depth-first builder.
    np.testing.assert_array_equal(ours.apply(X), theirs.apply(X))
    assert ours.apply(X).dtype == np.int64


@pytest.mark.parametrize("loader", LOADERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("criterion", ["gini", "entropy"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_pruning_path_and_pruned_trees_are_scikit_learns(loader, criterion, weighted):
    X, y = loader(return_X_y=True)
    w = np.random.default_rng(1).integers(1, 4, len(y)).astype(float) if weighted else None
    ours = quorbin.DecisionTreeClassifier(max_bins=FINE_BINS, criterion=criterion)
    path = ours.cost_complexity_pruning_path(X, y, sample_weight=w)
    # The path does not fit the estimator itself.
    assert not hasattr(ours, "classes_")
    refs = [skt.DecisionTreeClassifier(random_state=s, criterion=criterion)
            .cost_complexity_pruning_path(X, y, sample_weight=w) for s in range(3)]
    assert _sklearn_tie_free([np.round(r.ccp_alphas, 12) for r in refs])
    ref = refs[0]
    np.testing.assert_allclose(path.ccp_alphas, ref.ccp_alphas, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(path.impurities, ref.impurities, rtol=1e-9, atol=1e-12)
    # Pruned trees between consecutive distinct alphas of the path (at an
    # alpha itself, or between two equal ones, rounding decides) and past
    # its end.
    alphas = np.unique(np.round(ref.ccp_alphas, 12))
    probes = list((alphas[:-1] + alphas[1:]) / 2) + [alphas[-1] * 2]
    for alpha in probes:
        a = quorbin.DecisionTreeClassifier(max_bins=FINE_BINS, criterion=criterion,
                                           ccp_alpha=alpha).fit(X, y, sample_weight=w)
        b = skt.DecisionTreeClassifier(random_state=0, criterion=criterion,
                                       ccp_alpha=alpha).fit(X, y, sample_weight=w)
        assert a.get_n_leaves() == b.get_n_leaves(), alpha
        np.testing.assert_allclose(np.sort(a.predict_proba(X), axis=0),
                                   np.sort(b.predict_proba(X), axis=0))


@pytest.mark.parametrize("loader", LOADERS, ids=lambda f: f.__name__)
def test_random_splitter_quality_is_scikit_learns(loader):
    from sklearn.model_selection import cross_val_score
    X, y = loader(return_X_y=True)
    seeds = range(5)
    ours = np.mean([cross_val_score(
        quorbin.DecisionTreeClassifier(splitter="random", random_state=s), X, y, cv=5).mean()
        for s in seeds])
    theirs = np.mean([cross_val_score(
        skt.DecisionTreeClassifier(splitter="random", random_state=s), X, y, cv=5).mean()
        for s in seeds])
    assert ours >= theirs - 0.04, (ours, theirs)


def test_random_splitter_draws_from_random_state():
    X, y = load_breast_cancer(return_X_y=True)
    make = lambda **kw: quorbin.DecisionTreeClassifier(splitter="random", **kw).fit(X, y)
    a, b, c = make(random_state=1), make(random_state=1), make(random_state=2)
    np.testing.assert_array_equal(a.apply(X), b.apply(X))
    best = quorbin.DecisionTreeClassifier(random_state=1).fit(X, y)
    # Fully grown on distinct rows, every tree fits the training set; the
    # thresholds (and so the trees) differ.
    assert a.score(X, y) == 1.0
    assert a.get_n_leaves() > best.get_n_leaves()
    assert not np.array_equal(a.apply(X), c.apply(X))


def _monotonic_data(n=600, seed=0):
    # The positive class rises with feature 0, falls with feature 1, and
    # feature 2 is noise that the constraints leave free.
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, (n, 3))
    logit = 2 * X[:, 0] - 2 * X[:, 1] + np.sin(6 * X[:, 0]) + rng.normal(0, 0.8, n)
    return X, (logit > 0).astype(int)


@pytest.mark.parametrize("splitter", ["best", "random"])
@pytest.mark.parametrize("weighted", [False, True])
def test_monotonic_cst_orders_the_positive_probability(splitter, weighted):
    X, y = _monotonic_data()
    labels = np.array(["no", "yes"])[y]
    w = np.random.default_rng(1).uniform(0.5, 2, len(y)) if weighted else None
    est = quorbin.DecisionTreeClassifier(monotonic_cst=[1, -1, 0], splitter=splitter,
                                         random_state=0).fit(X, labels, sample_weight=w)
    grid = np.linspace(-1.2, 1.2, 101)
    rng = np.random.default_rng(2)
    for feature, sign in ((0, 1), (1, -1)):
        for base in X[rng.choice(len(X), 20, replace=False)]:
            Q = np.repeat(base[None], len(grid), axis=0)
            Q[:, feature] = grid
            p = est.predict_proba(Q)[:, 1]
            assert np.all(sign * np.diff(p) >= -1e-12), (feature, base)
    # The unconstrained tree breaks the order on this data (the sine term),
    # so the constraint did something; the constrained one stays accurate
    # compared with scikit-learn's constrained tree.
    free = quorbin.DecisionTreeClassifier(random_state=0).fit(X, labels)
    Q = np.repeat(X[:1], len(grid), axis=0)
    Q[:, 0] = grid
    assert any(np.any(np.diff(free.predict_proba(np.where(np.arange(3) == 0, Q, b))[:, 1]) < 0)
               for b in X[:50])
    ref = skt.DecisionTreeClassifier(monotonic_cst=[1, -1, 0], splitter=splitter,
                                     random_state=0).fit(X, labels, sample_weight=w)
    Xt, yt = _monotonic_data(seed=5)
    yt = np.array(["no", "yes"])[yt]
    assert est.score(Xt, yt) >= ref.score(Xt, yt) - 0.05


def test_monotonic_fine_binned_tree_is_scikit_learns():
    X, y = _monotonic_data()
    ours = quorbin.DecisionTreeClassifier(monotonic_cst=[1, -1, 0], max_bins=FINE_BINS,
                                          max_depth=6).fit(X, y)
    theirs = skt.DecisionTreeClassifier(monotonic_cst=[1, -1, 0], max_depth=6,
                                        random_state=0).fit(X, y)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-12)
    np.testing.assert_array_equal(ours.apply(X), theirs.apply(X))


@pytest.mark.parametrize("params, data, message", [
    ({"monotonic_cst": [1, 0, 0, 0]}, "iris", "not supported with multiclass"),
    ({"monotonic_cst": [1, 0]}, "binary", "monotonic_cst has shape 2 but the input data X "
                                          "has 3 features"),
    ({"monotonic_cst": [1, 2, 0]}, "binary", "array-like of -1, 0 or 1"),
    ({"splitter": "middle"}, "binary", "'splitter' parameter"),
    ({"ccp_alpha": -0.1}, "binary", "'ccp_alpha' parameter"),
])
def test_new_parameters_are_refused_as_scikit_learn_does(params, data, message):
    X, y = load_iris(return_X_y=True) if data == "iris" else _monotonic_data(100)
    theirs = skt.DecisionTreeClassifier(**params)
    with pytest.raises(ValueError, match=message) as ref:
        theirs.fit(X, y)
    est = quorbin.DecisionTreeClassifier(max_depth=2).fit(X[:, :3], y % 2)
    before = est.predict_proba(X[:, :3])
    est.set_params(**params)
    with pytest.raises(ref.type, match=message):
        est.fit(X, y)
    np.testing.assert_array_equal(est.predict_proba(X[:, :3]), before)


def test_unfitted_tree_raises_not_fitted():
    from sklearn.exceptions import NotFittedError
    est = quorbin.DecisionTreeClassifier()
    for call in (lambda: est.feature_importances_, est.get_depth, est.get_n_leaves,
                 lambda: est.apply(np.zeros((1, 2))), lambda: est.tree_,
                 lambda: est.decision_path(np.zeros((1, 2))), lambda: est.n_outputs_):
        with pytest.raises(NotFittedError):
            call()
    assert not hasattr(est, "feature_importances_") and not hasattr(est, "tree_")


@pytest.mark.parametrize("params", [{"ccp_alpha": 0.01}, {"monotonic_cst": [1, -1, 0]},
                                    {"splitter": "random", "random_state": 0}])
def test_pickled_tree_keeps_its_predictions(params):
    import pickle
    X, y = _monotonic_data()
    est = quorbin.DecisionTreeClassifier(**params).fit(X, y)
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.predict_proba(X), est.predict_proba(X))
    np.testing.assert_array_equal(back.apply(X), est.apply(X))
    assert back.get_n_leaves() == est.get_n_leaves()
    np.testing.assert_array_equal(back.feature_importances_, est.feature_importances_)


def test_pickle_of_an_older_tree_still_gives_its_importances():
    # Before feature_importances_ became a property the array was stored
    # under its public name.
    X, y = load_iris(return_X_y=True)
    est = quorbin.DecisionTreeClassifier(max_depth=2).fit(X, y)
    state = est.__getstate__()
    state["feature_importances_"] = state.pop("_feature_importances")
    old = quorbin.DecisionTreeClassifier.__new__(quorbin.DecisionTreeClassifier)
    old.__setstate__(state)
    np.testing.assert_array_equal(old.feature_importances_, est.feature_importances_)


# ------------------------------------------------------------ tree structure

def _sklearn_shell(ours):
    """scikit-learn's DecisionTreeClassifier holding our tree_: its own
    decision_path, apply and exporters then read our nodes."""
    shell = skt.DecisionTreeClassifier()
    for name in ("tree_", "classes_", "n_classes_", "n_features_in_", "n_outputs_",
                 "max_features_"):
        setattr(shell, name, getattr(ours, name))
    return shell


# Cases where scikit-learn's tree has no tie between splits (its nodes are
# the same for every random_state).
STRUCTURE_CASES = [
    (load_wine, {"min_weight_fraction_leaf": 0.2}, None),
    (load_wine, {"max_depth": 3}, "real"),
    (load_breast_cancer, {"max_depth": 3, "criterion": "entropy"}, "real"),
    (load_breast_cancer, {"max_depth": 3, "criterion": "log_loss"}, "integer"),
]


@pytest.mark.parametrize("loader, params, weights", STRUCTURE_CASES,
                         ids=lambda v: getattr(v, "__name__", None))
def test_tree_structure_is_scikit_learns(loader, params, weights):
    # Fine bins find scikit-learn's own splits, so both trees have the same
    # nodes: tree_ must describe ours exactly as scikit-learn describes its.
    X, y = loader(return_X_y=True)
    X = X.astype(np.float32).astype(np.float64)  # scikit-learn fits float32
    rng = np.random.default_rng(0)
    w = {None: None, "real": rng.uniform(0.5, 2.0, len(y)),
         "integer": rng.integers(1, 4, len(y)).astype(float)}[weights]
    ours = quorbin.DecisionTreeClassifier(max_bins=FINE_BINS, **params).fit(X, y, w)
    theirs = [skt.DecisionTreeClassifier(random_state=s, **params).fit(X, y, w)
              for s in range(4)]
    assert _sklearn_tie_free([np.r_[t.tree_.feature, t.tree_.threshold] for t in theirs])
    a, b = ours.tree_, theirs[0].tree_
    assert isinstance(a, type(b))
    assert (a.node_count, a.max_depth, a.n_leaves, a.n_features, a.n_outputs) == \
        (b.node_count, b.max_depth, b.n_leaves, b.n_features, b.n_outputs)
    for name in ("children_left", "children_right", "feature", "n_node_samples"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    # scikit-learn's thresholds are midpoints of float32 values.
    np.testing.assert_allclose(a.threshold, b.threshold, rtol=1e-6)
    for name in ("impurity", "weighted_n_node_samples", "value"):
        np.testing.assert_allclose(getattr(a, name), getattr(b, name), rtol=1e-9, atol=1e-12,
                                   err_msg=name)
    assert skt.export_text(ours, show_weights=True) == \
        skt.export_text(theirs[0], show_weights=True)
    # scikit-learn's impurity of a pure node can come out as -0.0.
    assert skt.export_graphviz(ours, class_names=True, filled=True) == \
        skt.export_graphviz(theirs[0], class_names=True, filled=True).replace("= -0.0", "= 0.0")
    path = ours.decision_path(X)
    assert isinstance(path, type(theirs[0].decision_path(X)))
    assert (path != theirs[0].decision_path(X)).nnz == 0
    assert path.shape == (len(X), a.node_count)


def _float32_data(loader):
    # Values float32 represents exactly, so that tree_.apply (float32 input,
    # as scikit-learn's trees take) and our float64 descent compare the same
    # numbers.
    X, y = loader(return_X_y=True)
    X = X.astype(np.float32).astype(np.float64)
    rng = np.random.default_rng(1)
    lo, hi = X.min(axis=0), X.max(axis=0)
    new = rng.uniform(lo - 0.1 * (hi - lo), hi + 0.1 * (hi - lo), (300, X.shape[1]))
    return X, y, new.astype(np.float32).astype(np.float64)


@pytest.mark.parametrize("loader, params", [
    (load_iris, {}),
    (load_breast_cancer, {"max_bins": 16}),
    (load_wine, {"splitter": "random", "random_state": 0}),
    (load_breast_cancer, {"ccp_alpha": 0.01, "criterion": "entropy"}),
    (load_wine, {"class_weight": "balanced", "max_features": 3, "random_state": 2}),
], ids=lambda v: getattr(v, "__name__", None))
def test_tree_structure_routes_and_predicts_as_our_tree(loader, params):
    # Histogram splits: the thresholds are ours, and they must send every
    # sample, seen or new, where our tree sends it.
    X, y, new = _float32_data(loader)
    ours = quorbin.DecisionTreeClassifier(**params).fit(X, y)
    tree = ours.tree_
    assert tree.node_count == 2 * ours.get_n_leaves() - 1
    assert (tree.max_depth, tree.n_leaves) == (ours.get_depth(), ours.get_n_leaves())
    shell = _sklearn_shell(ours)
    for data in (X, new):
        np.testing.assert_array_equal(tree.apply(data.astype(np.float32)), ours.apply(data))
        np.testing.assert_allclose(shell.predict_proba(data), ours.predict_proba(data),
                                   rtol=1e-15, atol=1e-15)
        np.testing.assert_array_equal(shell.predict(data), ours.predict(data))
        assert (ours.decision_path(data) != shell.decision_path(data)).nnz == 0
    # Counts add up from the leaves, and every node's distribution is the
    # class share of the training samples that reach it.
    inner = np.flatnonzero(tree.children_left >= 0)
    left, right = tree.children_left[inner], tree.children_right[inner]
    np.testing.assert_array_equal(tree.n_node_samples[inner],
                                  tree.n_node_samples[left] + tree.n_node_samples[right])
    assert tree.n_node_samples[0] == len(X)
    paths = ours.decision_path(X).toarray().astype(bool)
    onehot = (y[:, None] == ours.classes_).astype(float)
    if params.get("class_weight") == "balanced":
        onehot *= len(y) / (len(ours.classes_) * onehot.sum(axis=0))
    reached = paths.T.astype(float) @ onehot
    np.testing.assert_allclose(tree.value[:, 0, :], reached / reached.sum(axis=1, keepdims=True),
                               rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(tree.weighted_n_node_samples, reached.sum(axis=1), rtol=1e-10)
    np.testing.assert_array_equal(tree.n_node_samples, paths.sum(axis=0))


def test_tree_structure_is_built_once_per_fit_and_not_pickled():
    import pickle
    X, y = load_iris(return_X_y=True)
    est = quorbin.DecisionTreeClassifier(max_depth=2).fit(X, y)
    assert est.tree_ is est.tree_ and est.n_outputs_ == 1
    assert "_tree" not in est.__getstate__()
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.tree_.threshold, est.tree_.threshold)
    est.fit(X[:, ::-1], y)
    np.testing.assert_array_equal(est.tree_.apply(X[:, ::-1].astype(np.float32)),
                                  est.apply(X[:, ::-1]))
    assert est.tree_.node_count == quorbin.DecisionTreeClassifier(max_depth=2).fit(
        X[:, ::-1], y).tree_.node_count


@pytest.mark.parametrize("budget", [2, 3, 5, 8])
def test_max_leaf_nodes_bounds_the_leaves(budget):
    X, y = load_breast_cancer(return_X_y=True)
    est = quorbin.DecisionTreeClassifier(max_leaf_nodes=budget).fit(X, y)
    assert est.get_n_leaves() == budget == est.tree_.n_leaves
    forest = quorbin.RandomForestClassifier(10, max_leaf_nodes=budget, random_state=0).fit(X, y)
    assert max(t.get_n_leaves() for t in forest) == budget


def test_counts_beyond_the_native_range_act_as_unbounded():
    X, y = load_iris(return_X_y=True)
    unbounded = quorbin.DecisionTreeClassifier(random_state=0).fit(X, y)
    big = quorbin.DecisionTreeClassifier(max_leaf_nodes=2**62, max_depth=2**40,
                                         max_features=2**40, random_state=0).fit(X, y)
    np.testing.assert_array_equal(big.apply(X), unbounded.apply(X))
    assert quorbin.DecisionTreeClassifier(min_samples_split=2**40).fit(X, y).get_n_leaves() == 1
    with pytest.raises(ValueError, match=r"must be an int in the range \[2, inf\)"):
        quorbin.DecisionTreeClassifier(min_samples_split=1).fit(X, y)
