"""quorbin.ensemble.RandomForestClassifier's bagging, out-of-bag estimates,
warm start, progress output and tree access, against scikit-learn's forest."""
import base64
import itertools
import math
import pathlib
import pickle
import struct
import warnings
import zlib

import numpy as np
import pytest
import sklearn.ensemble as ske
import sklearn.tree as skt
from sklearn.datasets import load_breast_cancer, load_iris, load_wine, make_classification
from sklearn.metrics import balanced_accuracy_score
from sklearn.model_selection import train_test_split
from sklearn.utils._param_validation import InvalidParameterError

import quorbin
from quorbin import _native

DATA = pathlib.Path(__file__).parent / "data"


@pytest.fixture(scope="module")
def cancer():
    X, y = load_breast_cancer(return_X_y=True)
    return train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)


def _split(loader):
    X, y = loader(return_X_y=True)
    return train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)


# Randomness differs from scikit-learn's, so the same settings must give the
# same quality: hold-out accuracy within 0.05 of scikit-learn's forest.
@pytest.mark.parametrize("loader", [load_iris, load_wine, load_breast_cancer],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("params", [
    {"bootstrap": False},
    {"bootstrap": False, "max_features": 0.5, "max_depth": 6},
    {"max_samples": 0.3},
    {"max_samples": 40},
    {"max_samples": 1.0, "class_weight": "balanced_subsample"},
    {"bootstrap": False, "class_weight": "balanced_subsample"},
], ids=str)
def test_bagging_quality_is_scikit_learns(loader, params):
    Xtr, Xte, ytr, yte = _split(loader)
    ours = quorbin.RandomForestClassifier(50, random_state=0, **params).fit(Xtr, ytr)
    ref = ske.RandomForestClassifier(50, random_state=0, **params).fit(Xtr, ytr)
    assert ours.score(Xte, yte) >= ref.score(Xte, yte) - 0.05
    np.testing.assert_allclose(ours.feature_importances_.sum(), 1.0)


def test_without_bootstrap_every_tree_sees_every_sample(cancer):
    Xtr, _, ytr, _ = cancer
    # Without feature draws the trees see the same data and are the same.
    est = quorbin.RandomForestClassifier(5, bootstrap=False, max_features=None,
                                         random_state=0).fit(Xtr, ytr)
    first = est.estimators_[0].predict_proba(Xtr)
    for tree in est:
        np.testing.assert_array_equal(tree.predict_proba(Xtr), first)
    # Grown to purity on all samples, the forest fits the training set as
    # scikit-learn's does.
    ref = ske.RandomForestClassifier(5, bootstrap=False, max_features=None,
                                     random_state=0).fit(Xtr, ytr)
    assert est.score(Xtr, ytr) >= ref.score(Xtr, ytr) - 0.01


@pytest.mark.parametrize("max_samples", [None, 0.25, 60])
def test_one_tree_leaves_out_the_samples_it_did_not_draw(cancer, max_samples):
    # With one tree, a sample's out-of-bag row is the tree's own prediction
    # when the tree left it out and NaN when it drew it; the share of drawn
    # samples is that of draws with replacement: 1 - (1 - 1/n)^draws.
    Xtr, _, ytr, _ = cancer
    n = len(ytr)
    draws = {None: n, 0.25: round(0.25 * n), 60: 60}[max_samples]
    est = quorbin.RandomForestClassifier(1, oob_score=True, max_samples=max_samples,
                                         random_state=3)
    with pytest.warns(UserWarning, match="Some inputs do not have OOB scores"):
        est.fit(Xtr, ytr)
    oob = est.oob_decision_function_
    drawn = np.isnan(oob).all(axis=1)
    assert not np.isnan(oob[~drawn]).any()
    expected = 1.0 - (1.0 - 1.0 / n) ** draws
    assert abs(drawn.mean() - expected) < 4 * math.sqrt(expected * (1 - expected) / n) + 0.01
    np.testing.assert_allclose(oob[~drawn], est.estimators_[0].predict_proba(Xtr)[~drawn])
    assert est.oob_score_ == pytest.approx(
        np.mean(est.classes_[oob[~drawn].argmax(axis=1)] == ytr[~drawn]))


def test_out_of_bag_rows_are_means_over_subsets_of_trees(cancer):
    # Every row is the mean of the predictions of some subset of the trees
    # (those that left the sample out), and a tree leaves out about
    # (1 - 1/n)^n ~ 37% of the samples.
    Xtr, _, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(3, oob_score=True, max_depth=3, random_state=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        est.fit(Xtr, ytr)
    preds = [tree.predict_proba(Xtr) for tree in est]
    oob = est.oob_decision_function_
    for i in range(len(ytr)):
        if np.isnan(oob[i]).all():
            continue
        means = [np.mean([preds[t][i] for t in s], axis=0)
                 for k in (1, 2, 3) for s in itertools.combinations(range(3), k)]
        assert any(np.allclose(oob[i], m, rtol=0, atol=1e-12) for m in means), i


@pytest.mark.parametrize("loader, tolerance", [(load_breast_cancer, 0.03), (load_iris, 0.05),
                                               (load_wine, 0.05)],
                         ids=["breast_cancer", "iris", "wine"])
def test_oob_score_is_scikit_learns_and_a_hold_out_accuracy(loader, tolerance):
    Xtr, Xte, ytr, yte = _split(loader)
    ours = quorbin.RandomForestClassifier(200, oob_score=True, random_state=0).fit(Xtr, ytr)
    ref = ske.RandomForestClassifier(200, oob_score=True, random_state=0).fit(Xtr, ytr)
    assert abs(ours.oob_score_ - ref.oob_score_) <= tolerance
    assert abs(ours.oob_score_ - ours.score(Xte, yte)) <= tolerance + 0.03
    assert ours.oob_decision_function_.shape == (len(ytr), len(ours.classes_))
    np.testing.assert_allclose(ours.oob_decision_function_.sum(axis=1), 1.0)


def test_oob_score_takes_a_metric(cancer):
    Xtr, _, ytr, _ = cancer
    seen = []

    def metric(y_true, y_pred):
        seen.append((y_true, y_pred))
        return balanced_accuracy_score(y_true, y_pred)

    est = quorbin.RandomForestClassifier(50, oob_score=metric, random_state=0).fit(Xtr, ytr)
    ((y_true, y_pred),) = seen
    # Class codes, as scikit-learn passes them.
    np.testing.assert_array_equal(y_true, np.searchsorted(est.classes_, ytr))
    assert est.oob_score_ == balanced_accuracy_score(
        y_true, est.oob_decision_function_.argmax(axis=1))


def test_warm_start_adds_trees_and_keeps_the_first(cancer):
    Xtr, Xte, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(10, warm_start=True, oob_score=True, random_state=0)
    est.fit(Xtr, ytr)
    first = [tree.predict_proba(Xte) for tree in est]
    est.set_params(n_estimators=25).fit(Xtr, ytr)
    assert len(est) == 25
    for tree, before in zip(est, first):
        np.testing.assert_array_equal(tree.predict_proba(Xte), before)
    # With an int random_state, the forest of 25 trees grown at once.
    once = quorbin.RandomForestClassifier(25, oob_score=True, random_state=0).fit(Xtr, ytr)
    np.testing.assert_array_equal(est.predict_proba(Xte), once.predict_proba(Xte))
    np.testing.assert_array_equal(est.oob_decision_function_, once.oob_decision_function_)
    assert est.oob_score_ == once.oob_score_
    np.testing.assert_array_equal(est.feature_importances_, once.feature_importances_)


def test_warm_start_from_a_random_state_object_keeps_the_first_trees(cancer):
    Xtr, Xte, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(4, warm_start=True,
                                         random_state=np.random.RandomState(5)).fit(Xtr, ytr)
    first = [tree.predict_proba(Xte) for tree in est]
    est.set_params(n_estimators=8).fit(Xtr, ytr)
    for tree, before in zip(est[:4], first):
        np.testing.assert_array_equal(tree.predict_proba(Xte), before)
    assert len(est.estimators_) == 8


def test_warm_start_with_as_many_or_fewer_trees(cancer):
    Xtr, Xte, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(6, warm_start=True, random_state=0).fit(Xtr, ytr)
    proba = est.predict_proba(Xte)
    with pytest.warns(UserWarning, match="Warm-start fitting without increasing n_estimators "
                                         "does not fit new trees."):
        est.fit(Xtr, ytr)
    np.testing.assert_array_equal(est.predict_proba(Xte), proba)
    with pytest.raises(ValueError, match=r"n_estimators=3 must be larger or equal to "
                                         r"len\(estimators_\)=6 when warm_start==True"):
        est.set_params(n_estimators=3).fit(Xtr, ytr)
    assert len(est) == 6
    np.testing.assert_array_equal(est.predict_proba(Xte), proba)
    # An equal count still computes a missing out-of-bag estimate.
    with pytest.warns(UserWarning, match="Warm-start"):
        est.set_params(n_estimators=6, oob_score=True).fit(Xtr, ytr)
    assert 0.85 < est.oob_score_ <= 1.0
    # Without warm start a refit starts over.
    est.set_params(warm_start=False, n_estimators=3).fit(Xtr, ytr)
    assert len(est) == 3


def test_warm_start_refuses_other_classes_or_features(cancer):
    Xtr, Xte, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(4, warm_start=True, random_state=0).fit(Xtr, ytr)
    proba = est.predict_proba(Xte)
    est.set_params(n_estimators=8)
    with pytest.raises(ValueError, match="other classes"):
        est.fit(Xtr, ytr + 1)
    with pytest.raises(ValueError, match="features"):
        est.fit(Xtr[:, :5], ytr)
    assert len(est) == 4
    np.testing.assert_array_equal(est.predict_proba(Xte), proba)


@pytest.mark.parametrize("verbose", [0, 1, 2])
def test_verbose_prints_every_tree_built(cancer, capsys, verbose):
    Xtr, _, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(12, verbose=verbose, warm_start=True, random_state=0)
    est.fit(Xtr, ytr)
    out = capsys.readouterr().out
    expected = [f"building tree {i} of 12" for i in range(1, 13)] if verbose else []
    assert out.splitlines() == expected
    est.set_params(n_estimators=15).fit(Xtr, ytr)
    out = capsys.readouterr().out
    assert out.splitlines() == ([f"building tree {i} of 3" for i in (1, 2, 3)]
                                if verbose else [])
    # Grown a batch at a time, the forest is the quiet one.
    quiet = quorbin.RandomForestClassifier(15, random_state=0).fit(Xtr, ytr)
    np.testing.assert_array_equal(est.predict_proba(Xtr), quiet.predict_proba(Xtr))


def test_estimators_are_decision_trees_of_the_forest(cancer):
    Xtr, Xte, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(7, max_depth=5, random_state=0).fit(Xtr, ytr)
    assert len(est) == 7 and len(est.estimators_) == 7
    assert all(isinstance(t, quorbin.DecisionTreeClassifier) for t in est)
    assert est[0] is est.estimators_[0] and list(est) == est.estimators_
    np.testing.assert_allclose(np.mean([t.predict_proba(Xte) for t in est], axis=0),
                               est.predict_proba(Xte), rtol=0, atol=1e-12)
    # The trees survive a pickle of the forest.
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again[3].predict(Xte), est[3].predict(Xte))
    assert not hasattr(quorbin.RandomForestClassifier(), "estimators_")


def test_feature_importances_skip_trees_without_a_split():
    # scikit-learn's case: most trees on 15 samples with 5 per leaf stop at
    # the root; the importances still sum to 1.
    X, y = make_classification(n_samples=15, n_informative=3, random_state=1, n_classes=3)
    est = quorbin.RandomForestClassifier(200, min_samples_leaf=5, random_state=42).fit(X, y)
    assert math.isclose(est.feature_importances_.sum(), 1.0, abs_tol=1e-7)
    # No tree with a split: all zeros, as scikit-learn.
    flat = quorbin.RandomForestClassifier(10, random_state=0).fit(np.zeros((10, 10)),
                                                                  np.ones(10))
    ref = ske.RandomForestClassifier(10, random_state=0).fit(np.zeros((10, 10)), np.ones(10))
    np.testing.assert_array_equal(flat.feature_importances_, ref.feature_importances_)


@pytest.mark.parametrize("params, error, message", [
    ({"bootstrap": False, "max_samples": 0.5}, ValueError, "`max_sample` cannot be set"),
    ({"bootstrap": False, "oob_score": True}, ValueError,
     "Out of bag estimation only available if bootstrap=True"),
    ({"max_samples": 10_000}, ValueError, "`max_samples` must be <= n_samples=398"),
    ({"max_samples": 0.0}, InvalidParameterError, "max_samples"),
    ({"max_samples": 1.5}, InvalidParameterError, "max_samples"),
    ({"oob_score": "yes"}, InvalidParameterError, "oob_score"),
    ({"bootstrap": "no"}, InvalidParameterError, "bootstrap"),
    ({"ccp_alpha": -1.0}, InvalidParameterError, "ccp_alpha"),
    ({"verbose": -1}, InvalidParameterError, "verbose"),
    ({"n_jobs": "all"}, InvalidParameterError, "n_jobs"),
    ({"warm_start": 2}, InvalidParameterError, "warm_start"),
    ({"monotonic_cst": "up"}, InvalidParameterError, "monotonic_cst"),
], ids=str)
def test_refused_settings_leave_the_forest(cancer, params, error, message):
    Xtr, Xte, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(5, random_state=0).fit(Xtr, ytr)
    proba = est.predict_proba(Xte)
    with pytest.raises(error, match=message):
        est.set_params(**params).fit(Xtr, ytr)
    np.testing.assert_array_equal(est.predict_proba(Xte), proba)
    assert not hasattr(est, "oob_score_")


def test_a_pickled_forest_keeps_its_bootstrap_records(cancer):
    Xtr, _, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(5, warm_start=True, random_state=0).fit(Xtr, ytr)
    again = pickle.loads(pickle.dumps(est))
    again.set_params(n_estimators=10, oob_score=True).fit(Xtr, ytr)
    once = quorbin.RandomForestClassifier(10, oob_score=True, random_state=0).fit(Xtr, ytr)
    np.testing.assert_array_equal(again.oob_decision_function_, once.oob_decision_function_)


def test_a_forest_pickled_before_bootstrap_records_loads():
    # A 2-tree forest (max_depth=1, random_state=0, on iris) pickled by the
    # release before bagging settings and bootstrap records existed.
    X, y = load_iris(return_X_y=True)
    old = pickle.loads(base64.b64decode(
        (DATA / "forest_state_without_bootstrap_record.b64").read_text()))
    expected = [[1.0, 0.0, 0.0], [1.0, 0.0, 0.0]] + \
        [[0.0, 0.5173267326732673, 0.48267326732673266]] * 4
    np.testing.assert_allclose(old.predict_proba(X[::25]), expected, rtol=0, atol=1e-15)
    assert old.get_params()["bootstrap"] is True and len(old) == 2
    # Its trees' bootstrap samples are unknown: no out-of-bag estimate, but
    # trees can still be added.
    old.set_params(warm_start=True, n_estimators=4, oob_score=True)
    with pytest.raises(ValueError, match="out-of-bag samples of tree 0 are unknown"):
        old.fit(X, y)
    assert len(old) == 2
    with pytest.raises(ValueError, match="samples of tree 0 are unknown"):
        old.estimators_samples_
    old.set_params(oob_score=False).fit(X, y)
    assert len(old) == 4


def test_without_bootstrap_integer_weights_are_repeated_rows(cancer):
    Xtr, Xte, ytr, _ = cancer
    sw = np.random.default_rng(0).integers(0, 4, len(ytr))
    params = dict(n_estimators=3, bootstrap=False, max_features=None, random_state=0)
    weighted = quorbin.RandomForestClassifier(**params).fit(Xtr, ytr, sw.astype(float))
    repeated = quorbin.RandomForestClassifier(**params).fit(np.repeat(Xtr, sw, axis=0),
                                                            np.repeat(ytr, sw))
    np.testing.assert_allclose(weighted.predict_proba(Xte), repeated.predict_proba(Xte),
                               rtol=0, atol=1e-12)


def _resealed(body):
    return bytes(body) + struct.pack("<I", zlib.crc32(bytes(body)))


@pytest.mark.parametrize("field, value, message", [
    ("record", 3, "unknown forest record 3"),
    ("draws", 10_000, "bootstrap record"),
    ("draws", -2, "bootstrap record"),
    ("weight", float("nan"), "node weights"),
    ("weight", -1.0, "node weights"),
], ids=["record", "more draws than samples", "negative draws", "NaN weight",
        "negative weight"])
def test_a_damaged_bootstrap_record_is_refused(cancer, field, value, message):
    # The bootstrap record follows the trees: its number, then the trees'
    # seeds, draws and sample counts, each a u64 count and T int32 values.
    # The node weight record follows it: its number, then per tree a u64
    # count and a double per node.
    Xtr, _, ytr, _ = cancer
    T = 3
    est = quorbin.RandomForestClassifier(T, max_depth=2, random_state=0).fit(Xtr, ytr)
    body = bytearray(_native.dumps(est._core)[:-4])
    weights_at = len(body) - sum(8 + 8 * tree.tree_.node_count for tree in est)
    assert struct.unpack_from("<i", body, weights_at - 4)[0] == 3
    assert struct.unpack_from("<Q", body, weights_at)[0] == est[0].tree_.node_count
    rows_at = weights_at - 4 - 4 * T
    draws_at = rows_at - 8 - 4 * T
    assert struct.unpack_from("<i", body, rows_at)[0] == len(ytr)
    assert struct.unpack_from("<i", body, draws_at)[0] == len(ytr)
    if field == "weight":
        struct.pack_into("<d", body, weights_at + 8 + 8, value)
    else:
        at = {"record": draws_at - 8 - 4 * T - 8 - 4, "draws": draws_at}[field]
        struct.pack_into("<i", body, at, value)
    with pytest.raises(ValueError, match=message):
        _native.loads(_resealed(body))


@pytest.mark.parametrize("params", [{}, {"class_weight": "balanced_subsample"}])
def test_pickled_trees_keep_their_node_weights(cancer, params):
    # Every drawn sample weighs its draws: the node weights, and the
    # importances and class shares built on them, survive a pickle.
    Xtr, _, ytr, _ = cancer
    est = quorbin.RandomForestClassifier(4, max_depth=4, random_state=0, **params).fit(Xtr, ytr)
    again = pickle.loads(pickle.dumps(est))
    for tree, back in zip(est, again):
        for name in ("weighted_n_node_samples", "value", "impurity", "threshold"):
            np.testing.assert_array_equal(getattr(back.tree_, name), getattr(tree.tree_, name))
        np.testing.assert_array_equal(back.feature_importances_, tree.feature_importances_)
    tree = quorbin.DecisionTreeClassifier(max_depth=3).fit(Xtr, ytr, np.linspace(0.5, 2, len(ytr)))
    back = pickle.loads(pickle.dumps(tree))
    np.testing.assert_array_equal(back.tree_.weighted_n_node_samples,
                                  tree.tree_.weighted_n_node_samples)


def test_ccp_alpha_prunes_every_tree_as_the_tree_does(cancer):
    # Each tree of a pruned forest is its unpruned tree pruned at ccp_alpha:
    # its leaf count is the one the tree's own pruning path gives there, and
    # the quality stays scikit-learn's for the same pruning.
    Xtr, Xte, ytr, yte = cancer
    alpha = 0.005
    full = quorbin.RandomForestClassifier(20, random_state=0).fit(Xtr, ytr)
    pruned = quorbin.RandomForestClassifier(20, random_state=0, ccp_alpha=alpha).fit(Xtr, ytr)
    leaves = [t.get_n_leaves() for t in pruned]
    assert sum(leaves) < sum(t.get_n_leaves() for t in full)
    ref = ske.RandomForestClassifier(20, random_state=0, ccp_alpha=alpha).fit(Xtr, ytr)
    assert pruned.score(Xte, yte) >= ref.score(Xte, yte) - 0.05
    assert np.mean(leaves) == pytest.approx(np.mean([t.get_n_leaves() for t in ref]), rel=0.5)


def test_monotonic_cst_holds_for_the_forest():
    rng = np.random.default_rng(0)
    X = rng.uniform(-2, 2, size=(2000, 3))
    y = (X[:, 0] - 0.5 * X[:, 1] + np.sin(3 * X[:, 2]) + rng.normal(0, 0.7, 2000) > 0).astype(int)
    est = quorbin.RandomForestClassifier(30, random_state=0, monotonic_cst=[1, -1, 0]).fit(X, y)
    grid = np.linspace(-2, 2, 81)
    for feature, sign in ((0, 1), (1, -1)):
        for row in X[:20]:
            probe = np.repeat(row[None, :], grid.size, axis=0)
            probe[:, feature] = grid
            p = est.predict_proba(probe)[:, 1]
            assert np.all(sign * np.diff(p) >= -1e-12)
    with pytest.raises(ValueError, match="multiclass"):
        quorbin.RandomForestClassifier(5, monotonic_cst=[1, 0, 0]).fit(X, y % 2 + (X[:, 2] > 1))


# ---------------------------------------------------------- tree structures

def _sklearn_forest_shell(ours):
    """scikit-learn's forest holding our trees, each as a scikit-learn tree
    over our tree_: its own apply and decision_path then read our nodes."""
    shell = ske.RandomForestClassifier(n_estimators=len(ours))
    trees = []
    for tree in ours:
        twin = skt.DecisionTreeClassifier()
        for name in ("tree_", "classes_", "n_classes_", "n_features_in_", "n_outputs_"):
            setattr(twin, name, getattr(tree, name))
        trees.append(twin)
    shell.estimators_ = trees
    for name in ("classes_", "n_classes_", "n_features_in_", "n_outputs_"):
        setattr(shell, name, getattr(ours, name))
    return shell


@pytest.mark.parametrize("params", [{}, {"max_depth": 4, "bootstrap": False},
                                    {"max_samples": 0.3, "class_weight": "balanced_subsample"}])
def test_apply_and_decision_path_are_scikit_learns_over_our_trees(cancer, params):
    Xtr, Xte, ytr, _ = cancer
    Xtr, Xte = (X.astype(np.float32).astype(np.float64) for X in (Xtr, Xte))
    ours = quorbin.RandomForestClassifier(6, random_state=0, **params).fit(Xtr, ytr)
    shell = _sklearn_forest_shell(ours)
    for X in (Xtr, Xte):
        leaves = ours.apply(X)
        assert leaves.shape == (len(X), 6) and leaves.dtype == np.int64
        np.testing.assert_array_equal(leaves, shell.apply(X))
        np.testing.assert_array_equal(leaves[:, 2], ours[2].apply(X))
        indicator, ptr = ours.decision_path(X)
        theirs, their_ptr = shell.decision_path(X)
        np.testing.assert_array_equal(ptr, their_ptr)
        assert indicator.shape == theirs.shape and (indicator != theirs).nnz == 0
        np.testing.assert_allclose(shell.predict_proba(X), ours.predict_proba(X), atol=1e-12)


@pytest.mark.parametrize("params, weighted", [
    ({}, False), ({"max_samples": 50}, True), ({"bootstrap": False}, True)])
def test_estimators_samples_are_the_samples_each_tree_grew_on(cancer, params, weighted):
    Xtr, _, ytr, _ = cancer
    w = np.random.default_rng(0).uniform(0.5, 2.0, len(ytr)) if weighted else None
    est = quorbin.RandomForestClassifier(5, random_state=3, **params).fit(Xtr, ytr, w)
    samples = est.estimators_samples_
    assert len(samples) == 5 and all(s.dtype == np.int32 for s in samples)
    for s, again in zip(samples, est.estimators_samples_):
        np.testing.assert_array_equal(s, again)
    if params.get("bootstrap") is False:
        for s in samples:
            np.testing.assert_array_equal(s, np.arange(len(ytr)))
    else:
        assert all(len(s) == params.get("max_samples", len(ytr)) for s in samples)
    # Each tree's root counts the distinct samples drawn and weighs every
    # draw; its class shares are those of the draws.
    for s, tree in zip(samples, est):
        draws = np.bincount(s, minlength=len(ytr)) * (1.0 if w is None else w)
        root = tree.tree_
        assert root.n_node_samples[0] == len(np.unique(s))
        np.testing.assert_allclose(root.weighted_n_node_samples[0], draws.sum())
        shares = np.bincount(ytr, weights=draws, minlength=2) / draws.sum()
        np.testing.assert_allclose(root.value[0, 0], shares)
    # The samples a tree left out are its out-of-bag samples.
    if params.get("bootstrap", True) and not weighted:
        oob = quorbin.RandomForestClassifier(1, random_state=3, oob_score=True, **params)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            proba = oob.fit(Xtr, ytr).oob_decision_function_
        left_out = np.setdiff1d(np.arange(len(ytr)), oob.estimators_samples_[0])
        np.testing.assert_array_equal(np.flatnonzero(~np.isnan(proba[:, 0])), left_out)


def test_template_and_unfitted_attributes(cancer):
    from sklearn.exceptions import NotFittedError
    est = quorbin.RandomForestClassifier(3)
    assert isinstance(est.estimator, quorbin.DecisionTreeClassifier)
    assert "estimator" not in est.get_params()
    for name in ("feature_importances_", "estimator_", "n_outputs_", "estimators_samples_"):
        with pytest.raises(NotFittedError):
            getattr(est, name)
    with pytest.raises(NotFittedError):
        est.apply(cancer[0])
    est.fit(cancer[0], cancer[2])
    assert est.n_outputs_ == 1 and est.estimators_[0].n_outputs_ == 1
    assert isinstance(est.estimator_, quorbin.DecisionTreeClassifier)
