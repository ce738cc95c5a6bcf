"""KMeans: seeding, the Lloyd, Elkan and Hamerly phases, the k-d tree search."""
import numpy as np
import pytest
from sklearn.cluster import KMeans as SkKMeans
from sklearn.datasets import load_digits, load_iris

import c_quorbin_core as q
from interrupts import interrupt_main_after
from quorbin import _native

PHASES = [q.STANDARD, q.ELKAN, q.HAMERLY]
# Every way of fitting: the three phases, and the Lloyd phase with the k-d tree.
SETTINGS = [(q.STANDARD, False), (q.STANDARD, True), (q.ELKAN, False), (q.HAMERLY, False)]
SETTING_IDS = ["lloyd", "lloyd-kdtree", "elkan", "hamerly"]


def F(X):
    """Our estimators read samples feature-major: pass Fortran-ordered arrays."""
    return np.asfortranarray(np.asarray(X, dtype=float))


def centroids_of(model, m):
    """The centroids as rows (get_centroids is feature-major: f*k + j)."""
    c = np.array(model.get_centroids())
    return c.reshape(m, -1).T


def sq_dists(X, C):
    return ((np.asarray(X)[:, None, :] - C[None, :, :]) ** 2).sum(-1)


def fitted(X, k, algorithm=q.STANDARD, use_kdtree=False, max_iter=300, tol=0.0):
    model = q.KMeans(k, max_iter, tol, algorithm, use_kdtree)
    model.fit(F(X))
    return model


@pytest.fixture(scope="module")
def blobs():
    """Four tight, far-apart clusters: any sensible run finds them exactly."""
    rng = np.random.default_rng(7)
    centres = np.array([[0, 0, 0], [1000, 0, 0], [0, 1000, 0], [0, 0, 1000]], float)
    X = np.vstack([c + rng.standard_normal((40, 3)) for c in centres])
    truth = np.repeat(np.arange(4), 40)
    means = np.array([X[truth == c].mean(0) for c in range(4)])
    return X, truth, means


# ---------------------------------------------------------------- interface


def test_registration_and_defaults():
    assert int(q.KMeansAlgorithm.HAMERLY) == 2
    assert [int(a) for a in (q.STANDARD, q.ELKAN, q.HAMERLY)] == [0, 1, 2]
    assert q.ELKAN is q.KMeansAlgorithm.ELKAN
    model = q.KMeans(n_clusters=3, max_iter=10, tol=1e-4)
    assert isinstance(model, q.UnsupervisedEstimatorBase)
    assert isinstance(model, q.EstimatorBase)
    assert model.check_initialize() is False
    assert model.get_centroids() == []
    with pytest.raises(TypeError):
        q.KMeans(3, 10)  # tol has no default
    with pytest.raises(TypeError):
        q.KMeans(3, 10, 1e-4, 1)  # algorithm must be a KMeansAlgorithm


def test_shapes_layout_and_equivalences(blobs):
    X, _, _ = blobs
    Xf = F(X)
    before = Xf.copy()
    model = q.KMeans(4, 100, 0.0)
    labels = model.fit_predict(Xf)
    assert model.check_initialize() is True
    assert labels.shape == (160,) and labels.dtype == np.float64
    np.testing.assert_array_equal(labels, model.predict(Xf))

    C = centroids_of(model, 3)
    assert len(model.get_centroids()) == 4 * 3
    # Feature-major list: all first coordinates first.
    np.testing.assert_array_equal(model.get_centroids()[:4], C[:, 0])

    dist = model.fit_transform(Xf)
    assert dist.shape == (160, 4)
    np.testing.assert_array_equal(dist, model.transform(Xf))
    # Row i is sample i, column j is centroid j.
    C = centroids_of(model, 3)
    np.testing.assert_allclose(dist, np.sqrt(sq_dists(X, C)), rtol=1e-12, atol=1e-9)
    np.testing.assert_array_equal(model.predict(Xf), dist.argmin(1))

    # Shape (10, 2) with 3 clusters gives (10, 3).
    small = q.KMeans(3, 10, 0.0)
    assert small.fit_transform(F(X[:10, :2])).shape == (10, 3)
    assert small.predict(F(np.empty((0, 2)))).shape == (0,)

    np.testing.assert_array_equal(Xf, before)  # inputs never written
    dist[:] = 0.0
    assert model.transform(Xf).min() >= 0 and model.transform(Xf).max() > 0


# ---------------------------------------------------------------- bad input


@pytest.mark.parametrize("algorithm", PHASES)
@pytest.mark.parametrize("k", [0, -1])
def test_n_clusters_below_one_is_refused(algorithm, k):
    model = q.KMeans(k, 10, 1e-4, algorithm)
    with pytest.raises(ValueError, match="n_clusters"):
        model.fit(F(np.ones((5, 2))))
    assert model.check_initialize() is False


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_failed_refit_leaves_the_model_bit_identical(algorithm, use_kdtree, blobs):
    X, _, _ = blobs
    model = fitted(X, 4, algorithm, use_kdtree)
    kept = model.get_centroids()
    labels, dist = model.predict(F(X)), model.transform(F(X))
    bad = [np.empty((0, 3)), np.array([[0.0, np.nan, 1.0]] * 4), np.array([[np.inf, 0, 0]] * 4),
           X * 1e200,  # finite, but every squared distance overflows
           np.full((6, 5), np.nan)]  # another feature count
    for Xbad in bad:
        with pytest.raises(ValueError):
            model.fit(F(Xbad))
        assert model.get_centroids() == kept
        assert model.check_initialize() is True
        np.testing.assert_array_equal(model.predict(F(X)), labels)
        np.testing.assert_array_equal(model.transform(F(X)), dist)
    with pytest.raises(RuntimeError, match="fit: X must be a 2-dimensional array"):
        model.fit(np.ones(5))
    assert model.get_centroids() == kept
    np.testing.assert_array_equal(model.predict(F(X)), fitted_labels(model, X))


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_fit_from_given_centroids_skips_only_the_seeding(algorithm, use_kdtree):
    # A fit from the seeds of a seeded fit is that fit, bit for bit: the same
    # iterations from the same start (the start in either memory order).
    X = np.random.default_rng(4).standard_normal((900, 3))
    for t in (1, 7):
        model = q.KMeans(9, t, 0.0, algorithm, use_kdtree)
        _native.set_seed(model, 5)
        model.fit(F(X))
        seeds = q.KMeans(9, 0, 0.0)
        _native.set_seed(seeds, 5)
        seeds.fit(F(X))
        start = centroids_of(seeds, 3)
        for data, init in ((F(X), start), (np.ascontiguousarray(X), np.asfortranarray(start))):
            given = q.KMeans(9, t, 0.0, algorithm, use_kdtree)
            _native.set_seed(given, 5)  # the same repairs of empty clusters
            _native.kmeans_fit_from(given, F(X), init)
            assert given.check_initialize() is True
            assert given.get_centroids() == model.get_centroids()
            assert _native.kmeans_n_iter(given) == _native.kmeans_n_iter(model)


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_fit_from_refuses_bad_centroids_and_keeps_the_model(algorithm, use_kdtree, blobs):
    X, _, means = blobs
    model = fitted(X, 4, algorithm, use_kdtree)
    kept = model.get_centroids()
    nan = means.copy()
    nan[1, 2] = np.nan
    for init, message in [(means[:3], "n_clusters"), (means[:, :2], "2 features"),
                          (means.ravel(), "2-dimensional"), (nan, "NaN or infinity"),
                          (means * np.inf, "NaN or infinity")]:
        with pytest.raises(ValueError, match=message):
            _native.kmeans_fit_from(model, F(X), init)
        assert model.get_centroids() == kept
    fresh = q.KMeans(4, 10, 0.0, algorithm, use_kdtree)
    with pytest.raises(ValueError):
        _native.kmeans_fit_from(fresh, F(X), means[:3])
    assert fresh.check_initialize() is False


def test_failed_first_fit_leaves_the_model_unfitted():
    model = q.KMeans(2, 10, 0.0)
    with pytest.raises(ValueError, match="too large"):
        model.fit(F(np.array([[1e200], [-1e200], [0.0]])))
    assert model.check_initialize() is False and model.get_centroids() == []
    with pytest.raises(ValueError, match="not fitted"):
        model.predict(F(np.zeros((2, 1))))


@pytest.mark.parametrize("k", [2, 16, 64])
def seeded_fit(X, k, algorithm, use_kdtree, seed):
    model = q.KMeans(k, 300, 0.0, algorithm, use_kdtree)
    _native.set_seed(model, seed)
    model.fit(F(X))
    return model.get_centroids()


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_seeded_fit_does_not_depend_on_the_thread_count(algorithm, use_kdtree):
    # More clusters than the data has, so empty clusters are repaired by
    # seeded draws too; enough samples that every loop is split into tasks.
    rng = np.random.default_rng(4)
    X = np.vstack([rng.standard_normal((6000, 5)), np.full((3, 5), 50.0)])
    everywhere = seeded_fit(X, 40, algorithm, use_kdtree, 123)
    try:
        _native.set_tbb_thread_limit(1)
        alone = seeded_fit(X, 40, algorithm, use_kdtree, 123)
    finally:
        _native.set_tbb_thread_limit(None)
    assert alone == everywhere
    assert seeded_fit(X, 40, algorithm, use_kdtree, 124) != everywhere


@pytest.mark.parametrize("k", [2, 16, 64])
def test_huge_outputs_without_features_are_refused_before_allocation(k):
    # With no features the input is empty whatever its row count, so the
    # output size n*k alone decides (and 2**59 * k may wrap to a small value).
    model = q.KMeans(k, 10, 0.0)
    model.fit(F(np.empty((5, 0))))
    huge = np.empty((2**59, 0))
    with pytest.raises((ValueError, MemoryError)):
        model.transform(huge)
    with pytest.raises((ValueError, MemoryError)):
        model.predict(huge)
    np.testing.assert_array_equal(model.transform(F(np.empty((3, 0)))), np.zeros((3, k)))


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_interrupted_fit_raises_keyboard_interrupt_and_keeps_the_model(algorithm, use_kdtree,
                                                                       blobs):
    X, _, _ = blobs
    model = fitted(X, 4, algorithm, use_kdtree)
    kept, labels = model.get_centroids(), model.predict(F(X))
    # Iterating to convergence with 128 centroids on 200000 samples takes
    # seconds with every algorithm (about 3 s at the fastest): far longer
    # than the interrupt's delay, so the fit cannot finish first.
    big = F(np.random.default_rng(0).standard_normal((200_000, 8)))
    slow = q.KMeans(128, 10**6, -1.0, algorithm, use_kdtree)
    slow.fit(F(X))
    slow_kept = slow.get_centroids()
    with pytest.raises(KeyboardInterrupt):
        with interrupt_main_after(0.2):
            slow.fit(big)
    assert slow.get_centroids() == slow_kept
    assert model.get_centroids() == kept
    np.testing.assert_array_equal(model.predict(F(X)), labels)


def fitted_labels(model, X):
    return sq_dists(X, centroids_of(model, X.shape[1])).argmin(1)


@pytest.mark.parametrize("use_kdtree", [False, True])
def test_predict_and_transform_need_a_matching_fit(use_kdtree):
    model = q.KMeans(2, 10, 1e-4, q.STANDARD, use_kdtree)
    for op in (model.predict, model.transform):
        with pytest.raises(ValueError, match="not fitted"):
            op(F(np.ones((3, 2))))
    model.fit(F(np.arange(12.0).reshape(6, 2)))
    for op in (model.predict, model.transform):
        with pytest.raises(ValueError, match="Feature dimension"):
            op(F(np.ones((3, 3))))
    # A refit on three features moves the expected width.
    model.fit(F(np.arange(18.0).reshape(6, 3)))
    assert model.predict(F(np.ones((3, 3)))).shape == (3,)
    with pytest.raises(ValueError, match="Feature dimension"):
        model.predict(F(np.ones((3, 2))))


def test_zero_features():
    X = np.empty((5, 0))
    model = q.KMeans(2, 10, 0.0)
    model.fit(F(X))  # every distance is 0: the scan still works
    np.testing.assert_array_equal(model.predict(F(X)), np.zeros(5))
    np.testing.assert_array_equal(model.transform(F(X)), np.zeros((5, 2)))
    for algorithm in PHASES:
        with pytest.raises(ValueError, match="k-d tree"):
            q.KMeans(2, 10, 0.0, algorithm, True).fit(F(X))


def test_unknown_algorithm_is_refused():
    with pytest.raises(RuntimeError, match="algorithm"):
        q.KMeans(2, 10, 0.0, q.KMeansAlgorithm(7)).fit(F(np.ones((4, 2))))


@pytest.mark.parametrize("algorithm", PHASES)
def test_overflowing_distances_are_refused(algorithm):
    # Finite coordinates whose squared distances overflow: no sample may be
    # left without a cluster.
    X = np.array([[1e200], [-1e200], [0.0]])
    with pytest.raises(ValueError, match="too large"):
        q.KMeans(1, 10, 0.0, algorithm).fit(F(X))


def test_predict_labels_nan_samples_minus_one(blobs):
    X, _, _ = blobs
    for use_kdtree in (False, True):
        model = fitted(X, 4, q.STANDARD, use_kdtree)
        Y = X[:3].copy()
        Y[1, 2] = np.nan
        labels = model.predict(F(Y))
        assert labels[1] == -1 and labels[0] >= 0 and labels[2] >= 0


# ---------------------------------------------------------------- iterations


@pytest.mark.parametrize("algorithm", PHASES)
def test_max_iter_zero_keeps_the_seeds(algorithm):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((50, 3))
    model = fitted(X, 5, algorithm, max_iter=0)
    assert model.check_initialize() is True
    C = centroids_of(model, 3)
    # Each seed is a sample, and k-means++ never picks a sample twice while
    # other samples lie at a positive distance.
    hits = np.flatnonzero(sq_dists(C, X).min(1) == 0)
    assert len(hits) == 5
    assert len({tuple(c) for c in C}) == 5


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_identical_samples(algorithm, use_kdtree):
    X = np.tile([[1.5, -2.0]], (20, 1))
    model = fitted(X, 3, algorithm, use_kdtree)
    np.testing.assert_array_equal(centroids_of(model, 2), np.tile([[1.5, -2.0]], (3, 1)))
    # Every centroid ties: the scan and the tree give the lowest index.
    np.testing.assert_array_equal(model.predict(F(X)), np.zeros(20))


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_empty_clusters_receive_a_sample(algorithm, use_kdtree):
    # Two locations, four clusters: seeding repeats sample 0 and clusters
    # fall empty; each must be refilled with a sample, never divided by zero.
    X = np.repeat([[0.0, 0.0], [4.0, 3.0]], 5, axis=0)
    for _ in range(5):
        model = fitted(X, 4, algorithm, use_kdtree, max_iter=5)
        C = centroids_of(model, 2)
        assert np.isfinite(C).all()
        assert sq_dists(C, X).min(1).max() == 0  # every centroid is a sample
        assert {tuple(c) for c in C} == {(0.0, 0.0), (4.0, 3.0)}
        labels = model.predict(F(X)).astype(int)
        np.testing.assert_array_equal(C[labels], X)


@pytest.mark.parametrize("use_kdtree", [False, True])
def test_ties_in_predict(use_kdtree):
    # Centroids at 0 and 2 (in either order) and a query at 1: the lowest
    # index wins, whichever centroid the tree meets first.
    model = fitted([[0.0], [2.0]], 2, q.STANDARD, use_kdtree, max_iter=5)
    assert sorted(model.get_centroids()) == [0.0, 2.0]
    assert model.predict(F([[1.0]]))[0] == 0


@pytest.mark.parametrize("algorithm", PHASES)
def test_single_cluster_is_the_mean(algorithm):
    rng = np.random.default_rng(3)
    X = rng.standard_normal((200, 4)) * [1, 10, 100, 0.1]
    model = fitted(X, 1, algorithm, max_iter=5)
    np.testing.assert_allclose(centroids_of(model, 4)[0], X.mean(0), rtol=1e-12, atol=1e-13)
    np.testing.assert_array_equal(model.predict(F(X)), np.zeros(200))


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
@pytest.mark.parametrize("tol", [0.0, -1.0])
def test_converged_fit_is_a_fixed_point(algorithm, use_kdtree, tol):
    # With tol <= 0 only an unchanged assignment ends the iterations (max_iter
    # is far away), so the centroids are the means of their nearest samples.
    X = load_digits().data[:600] if not use_kdtree else np.random.default_rng(5).random((600, 2))
    k = 12
    for _ in range(3):
        model = fitted(X, k, algorithm, use_kdtree, max_iter=100_000, tol=tol)
        C = centroids_of(model, X.shape[1])
        labels = sq_dists(X, C).argmin(1)
        np.testing.assert_array_equal(model.predict(F(X)), labels)
        for j in np.unique(labels):
            np.testing.assert_allclose(C[j], X[labels == j].mean(0), rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
@pytest.mark.parametrize("n,m,k", [(3000, 2, 7), (2500, 10, 16), (1200, 30, 40), (3000, 2, 260)])
def test_each_update_is_scikit_learns_lloyd_step(algorithm, use_kdtree, n, m, k):
    # A Gaussian cloud drifts for many iterations, so after t updates from the
    # same seeds every phase must hold scikit-learn's Lloyd centroids: the
    # bounds may only skip distances, never change an assignment. Samples
    # are spread over many blocks and undecided ones over several batches.
    X = np.random.default_rng(n + k).standard_normal((n, m))
    for t in (1, 4, 12):
        model = q.KMeans(k, t, 0.0, algorithm, use_kdtree)
        _native.set_seed(model, 11)
        model.fit(F(X))
        seeds = q.KMeans(k, 0, 0.0, algorithm, use_kdtree)
        _native.set_seed(seeds, 11)
        seeds.fit(F(X))
        ref = SkKMeans(k, init=centroids_of(seeds, m), n_init=1, max_iter=t, tol=0.0,
                       algorithm="lloyd").fit(X)
        assert _native.kmeans_n_iter(model) == ref.n_iter_ == t
        np.testing.assert_allclose(centroids_of(model, m), ref.cluster_centers_, rtol=0,
                                   atol=1e-9)


def test_large_tol_stops_after_one_update():
    # One update from k-means++ seeds: on data with a slow drift (a uniform
    # square) that is rarely a fixed point, while tol = 0 always reaches one.
    X = np.random.default_rng(2).random((400, 2))
    not_fixed = 0
    for _ in range(5):
        C = centroids_of(fitted(X, 8, tol=1e300), 2)
        labels = sq_dists(X, C).argmin(1)
        means = np.array([X[labels == j].mean(0) for j in range(8) if (labels == j).any()])
        not_fixed += not np.allclose(np.sort(means, 0), np.sort(C[np.unique(labels)], 0))
    assert not_fixed >= 3


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_well_separated_blobs_are_found(algorithm, use_kdtree, blobs):
    X, truth, means = blobs
    model = fitted(X, 4, algorithm, use_kdtree)
    C = centroids_of(model, 3)
    order = sq_dists(means, C).argmin(1)
    assert sorted(order) == [0, 1, 2, 3]
    np.testing.assert_allclose(C[order], means, rtol=0, atol=1e-9)
    np.testing.assert_array_equal(model.predict(F(X)), order[truth])


# ---------------------------------------------------------------- k-d tree


@pytest.mark.parametrize("m,k", [(1, 9), (2, 25), (3, 64), (5, 40), (3, 1), (1, 130), (2, 300),
                                 (3, 520)])
def test_kdtree_matches_scan(m, k):
    rng = np.random.default_rng(m * 100 + k)
    X = rng.standard_normal((max(3 * k, 60), m))
    tree = fitted(X, k, q.STANDARD, True, max_iter=3)
    scan = fitted(X, k, q.STANDARD, False, max_iter=3)
    Q = rng.standard_normal((3000, m)) * 1.5
    for model in (tree, scan):
        d = sq_dists(Q, centroids_of(model, m))
        part = np.sort(d, 1)
        unique = part[:, 1] - part[:, 0] > 1e-9 if k > 1 else np.ones(len(Q), bool)
        assert unique.mean() > 0.99
        np.testing.assert_array_equal(model.predict(F(Q))[unique], d.argmin(1)[unique])


def test_kdtree_tie_on_the_splitting_plane_goes_to_the_lowest_index():
    # Points (1,5), (2,0), (3,5): the root splits x at 2, with (1,5) on the
    # left and (3,5) on the right. The query (2,5) lies on the plane and is
    # equally near both children: the search meets the right one first but
    # must still visit the left one, and the lower of the two indices wins.
    P = np.array([[1.0, 5.0], [2.0, 0.0], [3.0, 5.0]])
    for _ in range(3):
        model = fitted(P, 3, q.STANDARD, True, max_iter=5)
        C = centroids_of(model, 2)
        assert {tuple(c) for c in C} == {tuple(p) for p in P}
        tied = [int(np.flatnonzero((C == p).all(1))[0]) for p in ([1.0, 5.0], [3.0, 5.0])]
        assert model.predict(F([[2.0, 5.0]]))[0] == min(tied)


def test_kdtree_with_duplicate_and_single_points():
    # Two locations, three clusters: seeding repeats sample 0's location, so
    # two centroids coincide; the tree returns one of them.
    X = np.array([[0.0, 0.0], [0.0, 0.0], [5.0, 5.0]])
    model = fitted(X, 3, q.STANDARD, True, max_iter=0)
    C = centroids_of(model, 2)
    label = int(model.predict(F([[0.1, -0.1]]))[0])
    assert tuple(C[label]) == (0.0, 0.0)
    # One centroid: every query gets index 0.
    single = fitted(X, 1, q.STANDARD, True)
    np.testing.assert_array_equal(single.predict(F([[1e6, -1e6], [0, 0]])), [0, 0])


# ---------------------------------------------------------------- quality


def inertia(X, model):
    return sq_dists(X, centroids_of(model, X.shape[1])).min(1).sum()


@pytest.fixture(scope="module")
def digits_reference():
    X = load_digits().data
    ref = np.mean([SkKMeans(10, n_init=1, random_state=s).fit(X).inertia_ for s in range(20)])
    return X, ref


@pytest.mark.parametrize("algorithm", PHASES)
def test_digits_inertia_matches_sklearn(algorithm, digits_reference):
    X, ref = digits_reference
    ours = np.mean([inertia(X, fitted(X, 10, algorithm, tol=1e-8)) for _ in range(30)])
    assert abs(ours / ref - 1) < 0.02


@pytest.mark.parametrize("algorithm", PHASES)
def test_iris_reaches_sklearns_optimum(algorithm):
    # Plain k-means++ (one candidate per pick) ends in iris's poorer local
    # optimum (inertia 142.75) in about one fit of ten, more often than
    # scikit-learn's greedy seeding, so the mean over fits is a few percent
    # higher there; the fits that avoid it reach scikit-learn's optimum.
    X = load_iris().data
    best = min(SkKMeans(3, n_init=1, random_state=s).fit(X).inertia_ for s in range(10))
    ours = np.array([inertia(X, fitted(X, 3, algorithm)) for _ in range(100)])
    assert ours.min() <= best * (1 + 1e-6)
    assert (ours <= best * 1.001).mean() >= 0.75


# ---------------------------------------------------------------- rounding


def lloyd_reference(X, C, steps):
    """Lloyd steps by exact sums of squares (no inner-product shortcut)."""
    for _ in range(steps):
        labels = sq_dists(X, C).argmin(1)
        C = np.array([X[labels == j].mean(0) for j in range(len(C))])
    return C


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_near_ties_between_duplicated_samples(algorithm, use_kdtree):
    # Each location four times, the copies 1e-9 apart: distances to two
    # centroids differ by far less than the single-precision lower bounds
    # resolve, so only valid (never too large) bounds keep every assignment
    # equal to an exact Lloyd step.
    rng = np.random.default_rng(8)
    # (With the tree, enough centroids that its packet search does the pass.)
    m, k, spots = (2, 256, 2000) if use_kdtree else (5, 20, 300)
    base = rng.standard_normal((spots, m))
    X = np.repeat(base, 4, axis=0) + 1e-9 * rng.standard_normal((4 * spots, m))
    seeds = q.KMeans(k, 0, 0.0, algorithm, use_kdtree)
    _native.set_seed(seeds, 9)
    seeds.fit(F(X))
    for t in (2, 6):
        model = q.KMeans(k, t, 0.0, algorithm, use_kdtree)
        _native.set_seed(model, 9)
        model.fit(F(X))
        assert _native.kmeans_n_iter(model) == t
        np.testing.assert_allclose(centroids_of(model, m),
                                   lloyd_reference(X, centroids_of(seeds, m), t), rtol=0,
                                   atol=1e-9)


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
@pytest.mark.parametrize("offset", [0.0, 1e6])
def test_assignments_hold_far_from_the_origin(algorithm, use_kdtree, offset):
    # Far from the origin, |x|^2 - 2 x.c + |c|^2 loses most of its digits to
    # cancellation (about 1e-2 absolute at 1e6 against gaps of order 1): the
    # searches must still give the nearest centroid by sums of squares.
    rng = np.random.default_rng(3)
    m, k = (2, 256) if use_kdtree else (6, 12)
    X = offset + rng.standard_normal((1500, m))
    seeds = q.KMeans(k, 0, 0.0, algorithm, use_kdtree)
    _native.set_seed(seeds, 5)
    seeds.fit(F(X))
    C0 = centroids_of(seeds, m)
    model = q.KMeans(k, 3, 0.0, algorithm, use_kdtree)
    _native.set_seed(model, 5)
    model.fit(F(X))
    assert _native.kmeans_n_iter(model) == 3
    np.testing.assert_allclose(centroids_of(model, m), lloyd_reference(X, C0, 3), rtol=0,
                               atol=1e-8)
    Q = offset + rng.standard_normal((4000, m)) * 1.5
    d = sq_dists(Q, centroids_of(model, m))
    part = np.sort(d, 1)
    unique = part[:, 1] - part[:, 0] > 1e-6
    assert unique.mean() > 0.99
    np.testing.assert_array_equal(model.predict(F(Q))[unique], d.argmin(1)[unique])


@pytest.mark.parametrize("use_kdtree", [False, True])
def test_exact_ties_in_predict_follow_the_scan_order(use_kdtree):
    # Duplicated samples make equal centroids; queries half-way between two
    # centroids tie exactly. The scan and the tree give the lowest index.
    X = np.array([[0.0, 0.0]] * 3 + [[4.0, 0.0]] * 3 + [[0.0, 4.0]] * 3)
    model = fitted(X, 3, q.STANDARD, use_kdtree, max_iter=10)
    C = centroids_of(model, 2)
    Q = np.array([[2.0, 0.0], [0.0, 2.0], [2.0, 2.0], [1.0, 1.0], [2.0, 0.5]] * 7)
    d = sq_dists(Q, C)
    got = model.predict(F(Q)).astype(int)
    nearest = d == d.min(1, keepdims=True)
    assert nearest[np.arange(len(Q)), got].all()
    np.testing.assert_array_equal(got, d.argmin(1))


@pytest.mark.parametrize("algorithm,use_kdtree", SETTINGS, ids=SETTING_IDS)
def test_more_clusters_than_samples_stop_when_no_label_changes(algorithm, use_kdtree):
    # 200 centroids on 160 samples: every pass refills the empty clusters with
    # copies of samples, so centroids tie exactly and the centres never stop
    # moving; only ties broken the same way in every pass let the labels, and
    # so the fit, settle long before max_iter.
    X = np.random.default_rng(7).standard_normal((160, 3))
    model = fitted(X, 200, algorithm, use_kdtree, max_iter=100_000, tol=-1.0)
    assert _native.kmeans_n_iter(model) < 100
    C = centroids_of(model, 3)
    labels = model.predict(F(X)).astype(int)
    np.testing.assert_array_equal(labels, sq_dists(X, C).argmin(1))


# ---------------------------------------------------------------- sparse X
@pytest.mark.parametrize("algorithm", [q.STANDARD, q.ELKAN], ids=["lloyd", "elkan"])
@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("weighted", [False, True])
def test_sparse_fit_queries_and_seeding_are_the_dense_ones(algorithm, layout, weighted):
    import scipy.sparse as sp

    X = load_digits().data[:250] / 16.0  # about half zeros
    S = sp.csr_matrix(X).asformat(layout)
    w = np.random.default_rng(0).uniform(0.1, 2.0, len(X)) if weighted else None
    k = 7
    L = _native.kmeans_plusplus_trials(k)
    uniforms = np.random.default_rng(1).uniform(size=(k - 1, L))
    start = _native.kmeans_plusplus(S, k, w, 0.3, uniforms)
    np.testing.assert_allclose(start, _native.kmeans_plusplus(F(X), k, w, 0.3, uniforms),
                               rtol=1e-12)
    sparse_model, dense_model = q.KMeans(k, 300, 1e-6, algorithm), q.KMeans(k, 300, 1e-6, algorithm)
    _native.kmeans_fit_from(sparse_model, S, start, w)
    _native.kmeans_fit_from(dense_model, F(X), start, w)
    C = centroids_of(sparse_model, X.shape[1])
    np.testing.assert_allclose(C, centroids_of(dense_model, X.shape[1]), rtol=1e-10, atol=1e-12)
    assert _native.kmeans_n_iter(sparse_model) == _native.kmeans_n_iter(dense_model)
    # Queries against NumPy's distances to the fitted centroids.
    d2 = sq_dists(X, C)
    np.testing.assert_allclose(_native.kmeans_sparse_transform(sparse_model, S), np.sqrt(d2),
                               rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(_native.kmeans_predict(sparse_model, S), d2.argmin(axis=1))
    labels, inertia = _native.kmeans_labels_inertia(sparse_model, S, w)
    np.testing.assert_array_equal(labels, d2.argmin(axis=1))
    weights = np.ones(len(X)) if w is None else w
    assert inertia == pytest.approx((weights * d2.min(axis=1)).sum(), rel=1e-10)


def test_sparse_empty_cluster_takes_the_farthest_sample():
    import scipy.sparse as sp

    X = np.array([[0.0, 0.0], [0.5, 0.0], [0.5, 1.0], [1.2, 1.0]])
    model = q.KMeans(2, 1, 0.0)
    _native.kmeans_fit_from(model, sp.csr_matrix(X), np.array([[0.5, 0.5], [3.0, 3.0]]))
    # All samples join centroid 0; sample 3 is the farthest and refills 1.
    np.testing.assert_allclose(centroids_of(model, 2), [X[:3].mean(axis=0), X[3]])


def test_malformed_sparse_input_is_refused_by_every_entry():
    import scipy.sparse as sp

    good = sp.csr_matrix(np.eye(4) + 1.0)
    model = q.KMeans(2, 10, 0.0)
    _native.kmeans_fit_from(model, good, np.array([[1.0] * 4, [2.0] * 4]))
    before = model.get_centroids()
    bad = good.copy()
    bad.indices[3] = 7
    calls = [
        lambda: _native.kmeans_fit_from(model, bad, np.ones((2, 4))),
        lambda: _native.kmeans_predict(model, bad),
        lambda: _native.kmeans_labels_inertia(model, bad),
        lambda: _native.kmeans_sparse_transform(model, bad),
        lambda: _native.kmeans_plusplus(bad, 2, None, 0.5, np.full((1, 2), 0.5)),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="malformed sparse matrix"):
            call()
    assert model.get_centroids() == before


@pytest.mark.parametrize("algorithm", [q.KMeansAlgorithm.ELKAN, q.KMeansAlgorithm.HAMERLY])
def test_core_bound_phases_ignore_tol_where_the_front_honours_it(algorithm):
    # The core's Elkan and Hamerly phases stop only when no label changes
    # (or at max_iter); quorbin's front stops them on the centroid shift,
    # as its Lloyd phase does.
    X, _ = load_digits(return_X_y=True)
    start = X[:10].copy()
    core = q.KMeans(10, 300, 1e6, algorithm)
    _native.kmeans_fit_from(core, F(X), start, None)  # the front's entry
    front_iterations = _native.kmeans_n_iter(core)
    assert front_iterations == 1
    core = q.KMeans(10, 300, 1e6, algorithm)
    core.fit(F(X))
    assert _native.kmeans_n_iter(core) > 1
