"""DecisionTreeClassification and RandomForestClassification."""
import itertools
import math
import os
import time

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_digits, load_wine
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

import c_quorbin_core as q
from interrupts import interrupt_main_after
from quorbin import _native

BIG = 1 << 30  # a leaf budget that never binds


def F(X):
    return np.asfortranarray(np.asarray(X, dtype=float))


def tree(max_depth=8, min_samples_split=2, max_bins=256, **kw):
    kw.setdefault("max_leaf_nodes", BIG)
    kw.setdefault("max_features", 0)
    return q.DecisionTreeClassification(max_depth, min_samples_split, max_bins, **kw)


def forest(n_trees, max_depth=8, min_samples_leaf=1, min_samples_split=2, max_bins=256,
           criterion=q.Gini, max_features=0, seed=42, max_leaf_nodes=BIG):
    return q.RandomForestClassification(n_trees, max_depth, min_samples_leaf, min_samples_split,
                                        0.0, max_leaf_nodes, max_bins, criterion, q.Standard,
                                        max_features, random_seed=seed)


def flat(X):
    """The feature-major list the forest's predict_proba takes."""
    return list(np.asarray(X, dtype=float).ravel(order="F"))


def proba(model, X):
    X = np.asarray(X, dtype=float)
    out = np.array(model.predict_proba(flat(X), X.shape[0], X.shape[1]))
    return out.reshape(X.shape[0], -1)


# --- an independent reference for the forest's bootstrap draws -------------

class MT19937:
    """The standard 32-bit Mersenne Twister, written out from its definition."""

    def __init__(self, seed):
        mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & 0xFFFFFFFF)
        self.mt, self.index = mt, 624

    def __call__(self):
        mt = self.mt
        if self.index >= 624:
            for i in range(624):
                y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
                mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return (y ^ (y >> 18)) & 0xFFFFFFFF


def below(rng, s):
    """Uniform integer below s by the nearly-divisionless method."""
    p = rng() * s
    if p & 0xFFFFFFFF < s:
        t = (2**32 - s) % s
        while p & 0xFFFFFFFF < t:
            p = rng() * s
    return p >> 32


def bootstraps(seed, n, n_trees):
    rng = MT19937(seed)
    return [[below(rng, n) for _ in range(n)] for _ in range(n_trees)]


def root_distribution(sample, labels, n_classes):
    counts = np.bincount(np.asarray(labels)[sample], minlength=n_classes).astype(float)
    return counts / len(sample)


# --- registration ----------------------------------------------------------

def test_enumerations_and_classes_are_registered():
    assert [(m.name, int(m)) for m in q.Criterion.__members__.values()] == [
        ("Entropy", 0), ("Gini", 1), ("Logloss", 2)]
    assert [(m.name, int(m)) for m in q.SplitAlgorithm.__members__.values()] == [
        ("Standard", 0), ("Histogram", 1)]
    assert q.Gini is q.Criterion.Gini and q.Histogram is q.SplitAlgorithm.Histogram
    assert repr(q.Criterion.Gini) == "<Criterion.Gini: 1>"
    assert isinstance(tree(), q.ClassificationBase)
    assert isinstance(forest(1), q.ClassificationBase)
    assert not hasattr(tree(), "predict_proba")
    assert "list[float], arg1: int, arg2: int) -> list[float]" in \
        q.RandomForestClassification.predict_proba.__doc__


def test_forest_getters_report_the_settings():
    f = q.RandomForestClassification(7, 5, 3, 4, 0.25, 20, 64, q.Entropy, q.Histogram, 2,
                                     n_jobs=3, random_seed=9)
    assert (f.get_n_trees(), f.get_max_depth(), f.get_min_samples_leaf(),
            f.get_min_samples_split(), f.get_max_bins(), f.get_max_features(),
            f.get_n_jobs()) == (7, 5, 3, 4, 64, 2, 3)
    assert f.get_min_impurity_decrease() == 0.25
    assert f.get_tree_mode() == q.Entropy and f.get_tree_split_mode() == q.Histogram
    assert f.check_initialize() == 0
    f.fit(F([[0.0], [1.0]]), np.array([0.0, 1.0]))
    assert f.check_initialize() == 1


# --- the split search ------------------------------------------------------

@pytest.mark.parametrize("criterion", [q.Entropy, q.Gini, q.Logloss])
def test_split_search_worked_example(criterion):
    # Values 0..3, labels 0,0,1,1, two bins of width 1.5: bin 0 holds {0, 1},
    # bin 1 {2, 3}, and the only boundary scores 0. The threshold lies
    # halfway between the two sides, 1.5, so the leaves are pure: the split
    # made is the split that was scored.
    t = tree(max_depth=1, max_bins=2, criterion=criterion)
    X, y = F([[0.0], [1.0], [2.0], [3.0]]), np.array([0.0, 0.0, 1.0, 1.0])
    t.fit(X, y)
    np.testing.assert_array_equal(t.predict(X), y)
    got = t.predict(F([[-1.0], [0.75], [1.5], [1.5000001], [9.0]]))
    np.testing.assert_array_equal(got, [0, 0, 0, 1, 1])


@pytest.mark.parametrize("criterion", [q.Entropy, q.Gini, q.Logloss])
@pytest.mark.parametrize("copies", [1, 3])
def test_equal_boundaries_keep_the_lowest_bin(criterion, copies):
    # Values 0..3 (each repeated `copies` times), labels 0,1,1,0, one value
    # per bin: the boundaries after bins 0 and 2 split off one pure side
    # from the same class counts the other way round, so they score exactly
    # the same, and the boundary after bin 1 scores worse. The lowest bin
    # wins: the threshold is 0.5 and the value 3 falls in the right leaf,
    # whose majority is class 1 (with bin 2 it would have been a pure class
    # 0 leaf of its own).
    t = tree(max_depth=1, max_bins=4, criterion=criterion)
    X = F(np.repeat([[0.0], [1.0], [2.0], [3.0]], copies, axis=0))
    y = np.repeat([0.0, 1.0, 1.0, 0.0], copies)
    t.fit(X, y)
    np.testing.assert_array_equal(t.predict(F([[0.0], [0.4], [0.6], [2.0], [3.0]])),
                                  [0, 0, 1, 1, 1])


def test_constant_feature_is_never_split_on():
    rng = np.random.default_rng(0)
    x = rng.normal(size=200)
    X = F(np.column_stack([np.full(200, 3.0), x]))
    y = (x > 0.1).astype(float)
    t = tree()
    t.fit(X, y)
    np.testing.assert_array_equal(t.feature_importances(), [0.0, 1.0])
    assert (t.predict(X) == y).mean() > 0.97


@pytest.mark.parametrize("setting", [
    dict(max_bins=1), dict(max_depth=0), dict(max_depth=-3), dict(min_samples_split=-1),
    dict(min_samples_leaf=-1), dict(max_leaf_nodes=0), dict(min_samples_split=1000),
])
def test_settings_that_leave_a_single_leaf(setting):
    X = F([[0.0], [1.0], [2.0], [3.0], [4.0]])
    y = np.array([1.0, 1.0, 1.0, 0.0, 0.0])
    t = tree(**setting)
    t.fit(X, y)
    np.testing.assert_array_equal(t.predict(F([[-5.0], [0.0], [4.0], [9.0]])), [1, 1, 1, 1])
    assert t.feature_importances() == [0.0]


def xor_data(repeat=3):
    X = np.array(list(itertools.product([0.0, 1.0], repeat=2)) * repeat)
    y = (X[:, 0] != X[:, 1]).astype(float)
    return F(X), y


@pytest.mark.parametrize("budget, expected", [
    # Depth-first, left first: the budget is spent on the left half; the
    # leaves that close it are counted beyond the budget, and the pending
    # right child of the root becomes an (uncounted) leaf. Its samples tie
    # between classes 0 and 1, so it predicts 0.
    (1, [0, 1, 0, 0]),
    (2, [0, 1, 0, 0]),
    (3, [0, 1, 1, 0]),
    (BIG, [0, 1, 1, 0]),
])
def test_leaf_budget_is_spent_left_first(budget, expected):
    X, y = xor_data()
    t = tree(max_depth=2, max_bins=2, max_leaf_nodes=budget)
    t.fit(X, y)
    corners = F(list(itertools.product([0.0, 1.0], repeat=2)))
    np.testing.assert_array_equal(t.predict(corners), expected)
    # The root's split on feature 0 gains nothing; the splits below it on
    # feature 1 carry all of the importance.
    np.testing.assert_allclose(t.feature_importances(), [0.0, 1.0])


def test_depth_limits_the_tree():
    X = F(np.arange(8.0).reshape(-1, 1))
    y = np.arange(8.0) % 2
    shallow, deep = tree(max_depth=1), tree(max_depth=20)
    shallow.fit(X, y)
    deep.fit(X, y)
    assert len(set(shallow.predict(X))) <= 2 and (shallow.predict(X) != y).any()
    np.testing.assert_array_equal(deep.predict(X), y)


def test_labels_zero_and_two_give_three_classes():
    X = F(np.r_[np.zeros(5), np.ones(5)].reshape(-1, 1))
    y = np.r_[np.zeros(5), np.full(5, 2.0)]
    t = tree()
    t.fit(X, y)
    np.testing.assert_array_equal(t.predict(X), y)
    f = forest(3)
    f.fit(X, y)
    p = proba(f, X)
    assert p.shape == (10, 3)
    np.testing.assert_array_equal(p[:, 1], 0.0)
    np.testing.assert_allclose(p.sum(axis=1), 1.0)
    assert set(f.predict(X)) <= {0.0, 2.0}


def test_negative_labels_are_never_predicted_and_lower_probabilities():
    X = F(np.arange(6.0).reshape(-1, 1))
    y = np.array([-1.0, -1.0, -1.0, 0.0, 1.0, 1.0])
    t = tree(max_depth=0)
    t.fit(X, y)
    np.testing.assert_array_equal(t.predict(X), 1.0)
    f = forest(1, max_depth=0, seed=5)
    f.fit(X, y)
    sample = bootstraps(5, 6, 1)[0]
    labels = np.array([-1, -1, -1, 0, 1, 1])
    expected = [np.sum(labels[sample] == k) / 6 for k in range(max(1, labels[sample].max() + 1))]
    np.testing.assert_allclose(proba(f, X[:1]), [expected])
    assert proba(f, X[:1]).sum() < 1.0


def test_labels_are_truncated_toward_zero():
    X = F(np.arange(4.0).reshape(-1, 1))
    t = tree()
    t.fit(X, np.array([0.9, 1.9, -0.5, 2.7]))
    np.testing.assert_array_equal(t.predict(X), [0, 1, 0, 2])


def test_equal_candidates_keep_the_earlier_feature():
    # Identical columns score identically at every node: the earlier wins.
    rng = np.random.default_rng(1)
    x, z = rng.normal(size=300), rng.normal(size=300)
    y = (x > 0).astype(float) + (z > 1)
    t = tree(max_features=0)
    t.fit(F(np.column_stack([x, x])), y)
    np.testing.assert_array_equal(t.feature_importances(), [1.0, 0.0])
    t.fit(F(np.column_stack([z, x, x])), y)
    imp = t.feature_importances()
    assert imp[0] > 0 and imp[1] > 0 and imp[2] == 0.0


@pytest.mark.parametrize("max_features", [0, -1, 4, 10])
def test_fit_with_all_features_is_deterministic(max_features):
    X, y = load_wine(return_X_y=True)
    X = F(X[:, :4])
    fits = []
    for _ in range(2):
        t = tree(max_features=max_features)
        t.fit(X, y.astype(float))
        fits.append((t.predict(X), t.feature_importances()))
    ref = tree(max_features=0)
    ref.fit(X, y.astype(float))
    for pred, imp in fits:
        np.testing.assert_array_equal(pred, ref.predict(X))
        assert imp == ref.feature_importances()


def test_feature_subsampling_draws_from_all_features():
    # With one feature drawn per node, a fit may only use one of the two
    # informative features at the root; over many fits both get used.
    rng = np.random.default_rng(2)
    X = rng.normal(size=(200, 2))
    y = ((X[:, 0] > 0) & (X[:, 1] > 0)).astype(float)
    roots = set()
    for _ in range(30):
        t = tree(max_depth=1, max_features=1)
        t.fit(F(X), y)
        roots.add(int(np.argmax(t.feature_importances())))
    assert roots == {0, 1}


def test_importances_follow_the_weighted_impurity_decrease():
    # Root (3 of class 0, 5 of class 1) split on feature 0 into {0,0,0,1} and
    # {1,1,1,1}; the left child (Gini 0.375) is then split on feature 1.
    X = F([[0, 0], [0, 0], [0, 0], [0, 1], [1, 0], [1, 0], [1, 1], [1, 1]])
    y = np.array([0, 0, 0, 1, 1, 1, 1, 1.0])
    t = tree(max_bins=2)
    t.fit(X, y)
    root = 1 - (3 / 8) ** 2 - (5 / 8) ** 2
    g0 = 8 * (root - (4 * 0.375 + 4 * 0.0) / 8)
    g1 = 4 * 0.375
    np.testing.assert_allclose(t.feature_importances(), [g0 / (g0 + g1), g1 / (g0 + g1)])
    np.testing.assert_array_equal(t.predict(X), y)


@pytest.mark.parametrize("min_samples_leaf", [0, 1])
def test_splits_always_separate_samples(min_samples_leaf):
    # A constant feature would send every sample left with impurity 0; with
    # min_samples_leaf 0 such a split is still refused, so an unlimited depth
    # ends at pure or inseparable nodes instead of repeating the parent.
    rng = np.random.default_rng(4)
    x = rng.normal(size=300)
    X = F(np.column_stack([np.zeros(300), x]))
    y = (x > 0.3).astype(float)
    t = tree(max_depth=2**31 - 1, min_samples_leaf=min_samples_leaf)
    t.fit(X, y)
    assert t.feature_importances() == [0.0, 1.0]
    np.testing.assert_array_equal(t.predict(X), y)
    f = forest(2, max_depth=2**31 - 1, min_samples_leaf=min_samples_leaf)
    f.fit(X, y)
    p = proba(f, X)
    np.testing.assert_allclose(p.sum(axis=1), 1.0)
    single = tree(max_depth=2**31 - 1, min_samples_leaf=min_samples_leaf)
    single.fit(F(np.zeros((5, 1))), np.array([0.0, 1.0, 1.0, 1.0, 0.0]))
    np.testing.assert_array_equal(single.predict(F([[0.0], [5.0]])), [1.0, 1.0])


# --- the forest ------------------------------------------------------------

def test_reference_bootstrap_matches_the_worked_example():
    boot = bootstraps(42, 10, 2)
    assert boot[0] == [3, 7, 9, 1, 7, 7, 5, 5, 1, 4]
    assert boot[1] == [1, 0, 0, 4, 8, 3, 6, 1, 7, 6]


def test_bootstrap_for_seed_42():
    # A root-only tree's probabilities are its bootstrap's class frequencies;
    # with every sample its own class they reveal the drawn samples.
    X = F(np.arange(10.0).reshape(-1, 1))
    y = np.arange(10.0)
    f = forest(1, max_depth=0, seed=42)
    f.fit(X, y)
    counts = np.round(proba(f, X[:1])[0] * 10).astype(int)
    expected = np.bincount([3, 7, 9, 1, 7, 7, 5, 5, 1, 4], minlength=10)
    np.testing.assert_array_equal(counts, expected)


@pytest.mark.parametrize("n_trees,fits", [(1, 2), (3, 4)])
def test_refits_of_a_seeded_forest_continue_the_bootstrap_stream(n_trees, fits):
    # Every fit draws from where the previous one stopped, and nothing else
    # draws from that stream: with seed 42, the second single-tree fit sees
    # samples 1, 0, 0, 4, 8, 3, 6, 1, 7, 6.
    X = F(np.arange(10.0).reshape(-1, 1))
    y = np.arange(10)
    f = forest(n_trees, max_depth=0, seed=42)
    stream = bootstraps(42, 10, n_trees * fits)
    for k in range(fits):
        f.fit(X, y.astype(float))
        drawn = stream[k * n_trees:(k + 1) * n_trees]
        expected = np.mean([root_distribution(b, y, 10) for b in drawn], axis=0)
        # The forest knows the classes up to the largest one drawn.
        got = proba(f, X[:1])[0]
        np.testing.assert_allclose(got, expected[:len(got)])
        assert not expected[len(got):].any()
    if n_trees == 1:
        assert stream[1] == [1, 0, 0, 4, 8, 3, 6, 1, 7, 6]


def test_averaging_covers_classes_a_later_tree_missed():
    # Tree 1 of seed 42 never draws sample 9, so it knows 9 classes while
    # tree 0 knows 10: its missing class counts as probability 0.
    X = F(np.arange(10.0).reshape(-1, 1))
    y = np.arange(10)
    f = forest(2, max_depth=0, seed=42)
    f.fit(X, y.astype(float))
    b0, b1 = bootstraps(42, 10, 2)
    expected = (root_distribution(b0, y, 10) + root_distribution(b1, y, 10)) / 2
    np.testing.assert_allclose(proba(f, X[:3]), [expected] * 3)


def test_averaging_covers_classes_the_first_tree_missed():
    n = 6
    y = np.arange(n)
    seed = next(s for s in range(200)
                if (lambda b: n - 1 not in b[0] and n - 1 in b[1])(bootstraps(s, n, 2)))
    b0, b1 = bootstraps(seed, n, 2)
    f = forest(2, max_depth=0, seed=seed)
    f.fit(F(np.arange(float(n)).reshape(-1, 1)), y.astype(float))
    p = proba(f, [[0.0]])
    assert p.shape == (1, n)
    expected = (root_distribution(b0, y, n) + root_distribution(b1, y, n)) / 2
    np.testing.assert_allclose(p[0], expected)


def labels_voting(seed, n, votes):
    """Binary labels under which root-only trees of a seeded forest cast
    `votes` (each tree by a strict majority of its bootstrap)."""
    boots = bootstraps(seed, n, len(votes))
    for bits in itertools.product([0, 1], repeat=n):
        labels = np.array(bits)
        ones = [labels[b].sum() for b in boots]
        if all((o > n / 2) == bool(v) and o != n / 2 for o, v in zip(ones, votes)):
            return labels.astype(float)
    raise AssertionError("no labelling found")


@pytest.mark.parametrize("votes, expected", [
    ((0, 1), 1.0),         # a tie goes to the label first voted by the later tree
    ((1, 0), 0.0),
    ((1, 0, 0, 1), 0.0),
    ((1, 1, 0), 1.0),      # a plain majority
])
def test_vote_tie_rule(votes, expected):
    n = 10
    y = labels_voting(42, n, votes)
    X = F(np.arange(float(n)).reshape(-1, 1))
    f = forest(len(votes), max_depth=0, seed=42)
    f.fit(X, y)
    np.testing.assert_array_equal(f.predict(X), expected)


@pytest.mark.parametrize("n_classes", [3, 80])
def test_forest_vote_is_the_majority_of_its_trees(n_classes):
    # Shallow trees on noise labels disagree often, so votes tie often; the
    # majority and its tie rule are recomputed here from each tree grown on
    # its own bootstrap sample. 80 classes take the tally for many classes.
    rng = np.random.default_rng(n_classes)
    n, n_trees = 240, 7
    X = rng.normal(size=(n, 3))
    y = rng.integers(0, n_classes, size=n).astype(float)
    f = forest(n_trees, max_depth=3, seed=5)
    f.fit(F(X), y)
    votes = []
    for boot in bootstraps(5, n, n_trees):
        t = tree(max_depth=3)
        t.fit(F(X[boot]), y[boot])
        votes.append(np.asarray(t.predict(F(X))).astype(int))
    votes = np.array(votes)
    expected = []
    for col in votes.T:
        counts = np.bincount(col)
        tied = np.flatnonzero(counts == counts.max())
        expected.append(max(tied, key=lambda c: np.flatnonzero(col == c)[0]))
    np.testing.assert_array_equal(f.predict(F(X)), expected)
    # The soft vote is the arg-max of the mean probabilities, the first class
    # among equal means.
    np.testing.assert_array_equal(_native.forest_predict(f, F(X)), proba(f, X).argmax(axis=1))


def test_descent_does_not_depend_on_block_size():
    # Blocks of eight samples or more descend eight samples at a time, a
    # single sample on its own: both walk the same paths, a NaN value going
    # right at every node.
    rng = np.random.default_rng(4)
    X = F(rng.normal(size=(400, 5)))
    y = rng.integers(0, 3, 400).astype(float)
    t = tree(max_depth=1000)
    t.fit(X, y)
    f = forest(4, max_depth=12, seed=3)
    f.fit(X, y)
    Xq = rng.normal(size=(37, 5))
    Xq[3, 1] = Xq[10, :] = np.nan
    Xq[20, 0], Xq[21, 4] = np.inf, -np.inf
    Xq = F(Xq)
    for model in (t, f):
        one_by_one = [model.predict(F(Xq[i:i + 1]))[0] for i in range(len(Xq))]
        np.testing.assert_array_equal(model.predict(Xq), one_by_one)
    np.testing.assert_array_equal(proba(f, Xq), np.vstack([proba(f, Xq[i:i + 1])
                                                           for i in range(len(Xq))]))
    # A NaN goes right wherever it is tested, as the largest value does.
    big = Xq.copy(order="F")
    big[10, :] = np.finfo(float).max
    assert t.predict(Xq)[10] == t.predict(big)[10]


def test_forest_without_trees():
    X = F(np.arange(6.0).reshape(-1, 2))
    f = forest(0)
    f.fit(X, np.array([0.0, 1.0, 2.0]))
    assert f.check_initialize() == 1
    np.testing.assert_array_equal(f.predict(X), [0.0, 0.0, 0.0])
    assert f.predict_proba(flat(X), 3, 2) == [1.0, 1.0, 1.0]
    assert f.feature_importances() == [0.0, 0.0]


def test_single_tree_forest_is_the_tree_of_its_bootstrap():
    X, y = load_digits(return_X_y=True)
    X, y = X[:400], y[:400].astype(float)
    f = forest(1, max_depth=6, seed=11)
    f.fit(F(X), y)
    (boot,) = bootstraps(11, len(y), 1)
    t = tree(max_depth=6)
    t.fit(F(X[boot]), y[boot])
    np.testing.assert_array_equal(f.predict(F(X)), t.predict(F(X)))
    assert f.feature_importances() == t.feature_importances()
    p = proba(f, X)
    np.testing.assert_array_equal(p.argmax(axis=1), t.predict(F(X)))


def test_forest_averages_the_trees_distributions():
    rng = np.random.default_rng(3)
    y = rng.integers(0, 4, size=40)
    X = F(rng.normal(size=(40, 2)))
    f = forest(5, max_depth=0, seed=123)
    f.fit(X, y.astype(float))
    expected = np.mean([root_distribution(b, y, 4) for b in bootstraps(123, 40, 5)], axis=0)
    np.testing.assert_allclose(proba(f, X[:2]), [expected, expected])


@pytest.mark.parametrize("max_features", [3, 0])
def test_seeded_forests_are_reproducible_and_refits_draw_anew(max_features):
    # With three of thirteen features drawn per node, the seed must reach
    # every node's draw, not only the bootstrap samples.
    X, y = load_wine(return_X_y=True)
    X, y = F(X), y.astype(float)
    a, b = forest(10, seed=7, max_features=max_features), forest(10, seed=7, max_features=max_features)
    a.fit(X, y)
    b.fit(X, y)
    pa = a.predict_proba(flat(X), *X.shape)
    assert pa == b.predict_proba(flat(X), *X.shape)
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    assert a.feature_importances() == b.feature_importances()
    other = forest(10, seed=8, max_features=max_features)
    other.fit(X, y)
    assert other.predict_proba(flat(X), *X.shape) != pa
    a.fit(X, y)  # the stream continues: new bootstrap samples
    assert a.predict_proba(flat(X), *X.shape) != pa
    b.fit(X, y)
    assert a.predict_proba(flat(X), *X.shape) == b.predict_proba(flat(X), *X.shape)
    c, d = forest(10, seed=-1, max_features=max_features), forest(10, seed=-1, max_features=max_features)
    c.fit(X, y)
    d.fit(X, y)
    assert c.predict_proba(flat(X), *X.shape) != d.predict_proba(flat(X), *X.shape)


def test_seeded_forest_does_not_depend_on_the_thread_count():
    X, y = load_digits(return_X_y=True)
    X, y = F(X), y.astype(float)

    def fitted():
        f = forest(12, max_features=8, seed=21)
        f.fit(X, y)
        return f.predict_proba(flat(X[:200]), 200, X.shape[1]), f.feature_importances()

    everywhere = fitted()
    try:
        _native.set_tbb_thread_limit(1)
        alone = fitted()
    finally:
        _native.set_tbb_thread_limit(None)
    assert alone == everywhere


def test_feature_draws_of_a_seeded_forest_vary_between_nodes_and_trees():
    # One feature drawn per node out of two informative ones: if every tree
    # (or every node) drew the same feature, the roots would all agree.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 2))
    y = ((X[:, 0] > 0) & (X[:, 1] > 0)).astype(float)
    f = forest(40, max_depth=1, max_features=1, seed=3)
    f.fit(F(X), y)
    imp = np.array(f.feature_importances())
    assert imp.min() > 0.1, imp


def test_forest_importances_average_the_trees():
    X, y = load_breast_cancer(return_X_y=True)
    f = forest(8, max_depth=4, max_features=5, seed=1)
    f.fit(F(X), y.astype(float))
    imp = np.array(f.feature_importances())
    assert imp.shape == (30,) and (imp >= 0).all()
    np.testing.assert_allclose(imp.sum(), 1.0)


# --- accuracy against scikit-learn ----------------------------------------

def split(loader):
    X, y = loader(return_X_y=True)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
    return Xtr, Xte, ytr, yte


@pytest.mark.parametrize("loader", [load_digits, load_wine, load_breast_cancer])
def test_tree_accuracy_close_to_scikit_learn(loader):
    Xtr, Xte, ytr, yte = split(loader)
    ours = tree(max_depth=10)
    ours.fit(F(Xtr), ytr.astype(float))
    acc = (ours.predict(F(Xte)) == yte).mean()
    ref = DecisionTreeClassifier(max_depth=10, random_state=0).fit(Xtr, ytr).score(Xte, yte)
    assert acc >= ref - 0.05, (acc, ref)


@pytest.mark.parametrize("loader", [load_digits, load_wine, load_breast_cancer])
def test_forest_accuracy_close_to_scikit_learn(loader):
    Xtr, Xte, ytr, yte = split(loader)
    m = Xtr.shape[1]
    ours = forest(60, max_depth=10, max_features=int(math.sqrt(m)), seed=0)
    ours.fit(F(Xtr), ytr.astype(float))
    acc = (ours.predict(F(Xte)) == yte).mean()
    p = proba(ours, Xte)
    np.testing.assert_allclose(p.sum(axis=1), 1.0)
    assert (p.argmax(axis=1) == yte).mean() >= acc - 0.03
    ref = RandomForestClassifier(60, max_depth=10, random_state=0, n_jobs=2).fit(Xtr, ytr)
    assert acc >= ref.score(Xte, yte) - 0.03, (acc, ref.score(Xte, yte))


@pytest.mark.parametrize("loader", [load_digits, load_breast_cancer])
def test_forest_accuracy_matches_scikit_learn_over_seeds(loader):
    # The same forest on both sides (100 trees of depth 10, int(sqrt(m))
    # features per node, bootstrap samples as large as the training set),
    # mean held-out accuracy over five splits: within one point.
    X, y = loader(return_X_y=True)
    k = int(math.sqrt(X.shape[1]))
    ours, ref = [], []
    for seed in range(5):
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=seed, stratify=y)
        f = forest(100, max_depth=10, max_features=k, seed=seed)
        f.fit(F(Xtr), ytr.astype(float))
        ours.append((f.predict(F(Xte)) == yte).mean())
        ref.append(RandomForestClassifier(100, max_depth=10, max_features=k, bootstrap=True,
                                          random_state=seed, n_jobs=2).fit(Xtr, ytr)
                   .score(Xte, yte))
    assert np.mean(ours) >= np.mean(ref) - 0.01, (np.mean(ours), np.mean(ref))


def test_constant_features_do_not_use_up_the_feature_draw():
    # One feature per node out of ten, nine of them constant: a node goes on
    # drawing until it has searched a feature that varies over it, so every
    # root splits on the informative feature, as in scikit-learn's forest.
    rng = np.random.default_rng(6)
    x = rng.normal(size=400)
    X = np.zeros((400, 10))
    X[:, 6] = x
    y = (x > 0.2).astype(float)
    expected = [0.0] * 6 + [1.0] + [0.0] * 3
    for _ in range(5):
        t = tree(max_depth=1, max_features=1)
        t.fit(F(X), y)
        assert t.feature_importances() == expected
    f = forest(10, max_depth=4, max_features=1, seed=2)
    f.fit(F(X), y)
    ref = RandomForestClassifier(10, max_depth=4, max_features=1, random_state=0).fit(X, y)
    assert (f.predict(F(X)) == y).mean() >= ref.score(X, y) - 0.01
    np.testing.assert_allclose(f.feature_importances(), expected)


# --- errors ----------------------------------------------------------------

def test_queries_before_fit_raise():
    X = F([[0.0, 1.0]])
    t, f = tree(), forest(3)
    for call in (lambda: t.predict(X), t.feature_importances, lambda: f.predict(X),
                 lambda: f.predict_proba(flat(X), 1, 2), f.feature_importances):
        with pytest.raises(ValueError, match="not fitted"):
            call()


GOOD_X = F(np.arange(12.0).reshape(6, 2))
GOOD_Y = np.array([0.0, 0.0, 1.0, 1.0, 2.0, 2.0])


@pytest.mark.parametrize("X, y", [
    (np.where(GOOD_X == 4.0, np.nan, GOOD_X), GOOD_Y),
    (np.where(GOOD_X == 4.0, np.inf, GOOD_X), GOOD_Y),
    (np.where(GOOD_X == 4.0, -np.inf, GOOD_X), GOOD_Y),
    (GOOD_X, np.where(GOOD_Y == 1.0, np.nan, GOOD_Y)),
    (GOOD_X, np.where(GOOD_Y == 1.0, np.inf, GOOD_Y)),
    (GOOD_X, np.where(GOOD_Y == 1.0, 2.0**31, GOOD_Y)),
    (GOOD_X, np.where(GOOD_Y == 1.0, 2.0**31 - 1, GOOD_Y)),
    (GOOD_X, np.where(GOOD_Y == 1.0, -2.0**31 - 1, GOOD_Y)),
    (GOOD_X, np.where(GOOD_Y == 1.0, 65536.0, GOOD_Y)),
    (GOOD_X, np.where(GOOD_Y == 1.0, 1e7, GOOD_Y)),
    (np.zeros((0, 2)), np.zeros(0)),
    (np.full((6, 3), np.nan), GOOD_Y),
], ids=["nan", "inf", "-inf", "nan label", "inf label", "label 2^31", "label 2^31-1",
        "label below -2^31", "label 65536", "label 1e7", "no samples", "nan, other width"])
@pytest.mark.parametrize("make", [lambda: tree(), lambda: forest(3)], ids=["tree", "forest"])
def test_bad_training_data_is_refused_and_keeps_the_model(make, X, y):
    model = make()
    model.fit(GOOD_X, GOOD_Y)
    before, importances = model.predict(GOOD_X), model.feature_importances()
    with pytest.raises(ValueError):
        model.fit(F(X), y)
    np.testing.assert_array_equal(model.predict(GOOD_X), before)
    assert model.feature_importances() == importances


def slow_data(n=200_000, m=10):
    """Random labels on continuous features: a full-depth tree grows about
    one leaf per sample, which takes seconds."""
    rng = np.random.default_rng(0)
    return F(rng.normal(size=(n, m))), rng.integers(0, 5, size=n).astype(float)


@pytest.mark.parametrize("make", [lambda: tree(max_depth=60),
                                  lambda: forest(400, max_depth=60, max_features=3)],
                         ids=["tree", "forest"])
def test_interrupted_fit_raises_keyboard_interrupt_and_keeps_the_model(make):
    model = make()
    model.fit(GOOD_X, GOOD_Y)
    before = model.predict(GOOD_X)
    X, y = slow_data()
    # The single tree takes about a second: a short delay keeps the fit
    # well clear of finishing first on a faster machine.
    with pytest.raises(KeyboardInterrupt):
        with interrupt_main_after(0.1):
            model.fit(X, y)
    np.testing.assert_array_equal(model.predict(GOOD_X), before)
    with pytest.raises(ValueError, match="Feature dimension"):
        model.predict(X[:2])


def test_seeded_forest_continues_its_stream_after_an_interrupted_fit():
    # The interrupted fit hands back the engine it took: the next fit draws
    # what it would have drawn.
    a, b = (forest(400, max_depth=60, max_features=1, seed=11) for _ in range(2))
    X, y = slow_data()
    b.fit(GOOD_X, GOOD_Y)
    with pytest.raises(KeyboardInterrupt):
        with interrupt_main_after(0.3):
            a.fit(X, y)
    a.fit(GOOD_X, GOOD_Y)
    values = flat(GOOD_X)
    assert a.predict_proba(values, 6, 2) == b.predict_proba(values, 6, 2)


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_forest_prediction_on_a_huge_input_stops_on_interrupt(method):
    # 2,000,000 queries through 50 deep trees: seconds of work, checked for
    # an interrupt between chunks of row blocks.
    rng = np.random.default_rng(0)
    X = F(rng.normal(size=(5000, 4)))
    y = (X[:, 0] * X[:, 1] > 0).astype(float)
    f = forest(50, max_depth=30, seed=1)
    f.fit(X, y)
    Q = F(rng.normal(size=(2_000_000, 4)))
    if method == "predict":
        def call():
            f.predict(Q)
    else:
        values = flat(Q)  # the list is built before the timer starts

        def call():
            f.predict_proba(values, *Q.shape)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        with interrupt_main_after(0.2):
            call()
    # The instrumented build of the sanitizer run works several times more
    # slowly per chunk, so it gets a longer bound.
    bound = 8 if os.environ.get("QUORBIN_SANITIZED") == "1" else 2
    assert time.monotonic() - start < bound
    # Over more than one chunk every row still gets its trees' vote: where
    # the two classes do not tie, the majority is the likelier class.
    P = proba(f, Q[:150000])
    clear = P[:, 0] != 0.5
    np.testing.assert_array_equal(f.predict(Q[:150000])[clear], np.argmax(P[clear], axis=1))


@pytest.mark.parametrize("n_classes", [3, 4])
def test_huge_probability_tables_without_features_are_refused(n_classes):
    # With no features the input list is empty whatever n is, so n*C alone
    # sizes the output; 2**62 * 4 wraps to 0 in 64 bits.
    f = forest(3, max_depth=0)
    y = np.arange(6.0) % n_classes
    f.fit(F(np.empty((6, 0))), y)
    for n in (2**62, 2**61 + 1, 2**40):
        with pytest.raises((ValueError, MemoryError)):
            f.predict_proba([], n, 0)
    with pytest.raises((ValueError, MemoryError)):
        f.predict(np.empty((2**59, 0)))
    assert len(f.predict_proba([], 2, 0)) == 2 * n_classes


@pytest.mark.parametrize("n, largest_accepted", [(40, 65535), (70000, 69999)])
def test_class_count_is_bounded_by_the_larger_of_samples_and_65536(n, largest_accepted):
    X = F(np.arange(float(n)).reshape(-1, 1))
    y = np.zeros(n)
    y[-1] = largest_accepted
    t = tree(max_depth=0)
    t.fit(X, y)
    assert t.predict(X[:1])[0] == 0.0
    y[-1] = largest_accepted + 1
    with pytest.raises(ValueError, match="at most max\\(n_samples, 65536\\) classes"):
        t.fit(X, y)
    f = forest(2, max_depth=1)
    with pytest.raises(ValueError, match="classes"):
        f.fit(X, y)


@pytest.mark.parametrize("max_bins, match", [(0, "max_bins"), (-4, "max_size")])
def test_invalid_bin_counts_raise_and_leave_an_unfitted_model(max_bins, match):
    t = tree(max_bins=max_bins)
    with pytest.raises(ValueError, match=match):
        t.fit(GOOD_X, GOOD_Y)
    with pytest.raises(ValueError, match="not fitted"):
        t.predict(GOOD_X)
    f = forest(4, max_bins=max_bins)
    with pytest.raises(ValueError, match=match):
        f.fit(GOOD_X, GOOD_Y)
    with pytest.raises(ValueError, match="not fitted"):
        f.predict(GOOD_X)
    # A tree that never searches for a split needs no bins.
    single = tree(max_bins=max_bins, max_depth=0)
    single.fit(GOOD_X, GOOD_Y)
    np.testing.assert_array_equal(single.predict(GOOD_X), 0.0)


def test_unknown_criterion_raises_and_leaves_an_unfitted_model():
    t = tree(criterion=q.Criterion(7))
    with pytest.raises(RuntimeError, match="Unknown criterion"):
        t.fit(GOOD_X, GOOD_Y)
    with pytest.raises(ValueError, match="not fitted"):
        t.predict(GOOD_X)
    f = forest(3, criterion=q.Criterion(-1))
    with pytest.raises(RuntimeError, match="Unknown criterion"):
        f.fit(GOOD_X, GOOD_Y)
    with pytest.raises(ValueError, match="not fitted"):
        f.predict(GOOD_X)


def test_negative_tree_count():
    f = forest(-2)
    with pytest.raises(ValueError):
        f.fit(GOOD_X, GOOD_Y)
    with pytest.raises(ValueError):
        f.predict(GOOD_X)


def test_query_shape_is_checked():
    t, f = tree(), forest(3)
    t.fit(GOOD_X, GOOD_Y)
    f.fit(GOOD_X, GOOD_Y)
    with pytest.raises(ValueError, match="Feature dimension"):
        t.predict(F(np.zeros((2, 3))))
    with pytest.raises(ValueError, match="Feature dimension"):
        f.predict(F(np.zeros((2, 1))))
    values = flat(GOOD_X)
    for n, m in [(6, 3), (7, 2), (0, 2), (5, 2), (2**40, 2**40)]:
        with pytest.raises(ValueError):
            f.predict_proba(values, n, m)
    with pytest.raises(ValueError, match="Feature dimension"):
        f.predict_proba(values, 12, 1)
    assert f.predict_proba([], 0, 2) == []
    assert len(f.predict_proba(values, 6, 2)) == 18


# --- the split search against a NumPy reference ----------------------------

def reference_scores(x, y, bins, criterion):
    """Bin of every sample, and the weighted child impurity of every boundary
    b (inf where it is not a candidate)."""
    lo, hi = x.min(), x.max()
    width = (hi - lo) / bins
    b = np.minimum(((x - lo) * (1.0 / width)).astype(int), bins - 1)
    C = y.max() + 1
    hist = np.zeros((bins, C))
    np.add.at(hist, (b, y), 1)
    cum, total, n = hist.cumsum(axis=0), hist.sum(axis=0), len(x)

    def impurity(counts, size):
        p = counts / size
        if criterion == q.Gini:
            return 1.0 - (p * p).sum()
        nz = p[p > 0]
        return -(nz * np.log(nz)).sum() if criterion == q.Entropy else -np.log(nz).sum()

    scores = np.full(bins - 1, np.inf)
    for k in range(bins - 1):
        n_left = cum[k].sum()
        if 0 < n_left < n:
            scores[k] = (n_left * impurity(cum[k], n_left)
                         + (n - n_left) * impurity(total - cum[k], n - n_left)) / n
    return b, scores


@pytest.mark.parametrize("n, bins, rare, offset", [
    (400, 64, 0, 0), (40, 1024, 0, 0), (4000, 512, 300, 0), (2000, 256, 40, 30000),
], ids=["dense", "sparse", "parallel", "many classes"])
@pytest.mark.parametrize("criterion", [q.Entropy, q.Gini, q.Logloss])
def test_root_split_matches_a_reference_search(n, bins, rare, offset, criterion):
    rng = np.random.default_rng(n)
    x = rng.uniform(0.0, 10.0, n)
    y = (x + rng.normal(0.0, 1.5, n) > 5.0).astype(int)
    y[x < 1.0], y[x > 9.0] = 0, 1
    # Rare classes (one sample each) make the class count large.
    y[rng.choice(np.flatnonzero((x > 1.0) & (x < 9.0)), rare, replace=False)] = 2 + offset + np.arange(rare)
    bin_of, scores = reference_scores(x, y, bins, criterion)
    t = tree(max_depth=1, max_bins=bins, criterion=criterion)
    t.fit(F(x.reshape(-1, 1)), y.astype(float))
    # The left leaf predicts 0 and the right one 1 (the data's two ends), so
    # the predictions on the training values show the partition made: all of
    # bins 0..k on the left, for a best-scoring boundary k.
    left = t.predict(F(x.reshape(-1, 1))) == 0.0
    assert left.any() and not left.all()
    k = bin_of[left].max()
    np.testing.assert_array_equal(left, bin_of <= k)
    assert scores[k] <= scores.min() + 1e-9 * max(1.0, abs(scores.min()))
    # The threshold lies halfway between the two sides.
    below, above = x[left].max(), x[~left].min()
    gap = above - below
    side = t.predict(F([[below + 0.49 * gap], [below + 0.51 * gap]]))
    np.testing.assert_array_equal(side, [0.0, 1.0])
