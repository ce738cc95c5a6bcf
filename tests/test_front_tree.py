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
