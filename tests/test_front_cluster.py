"""quorbin.cluster.KMeans against scikit-learn's KMeans."""
import pickle
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import sklearn.cluster as sk
from sklearn.datasets import load_digits, load_iris, load_wine, make_blobs
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import adjusted_rand_score
from sklearn.preprocessing import StandardScaler


import quorbin


def _datasets():
    X_iris, _ = load_iris(return_X_y=True)
    X_wine = StandardScaler().fit_transform(load_wine(return_X_y=True)[0])
    X_blobs, _ = make_blobs(n_samples=600, centers=5, n_features=3, random_state=3)
    return {"iris": (X_iris, 3), "wine": (X_wine, 3), "blobs": (X_blobs, 5)}


DATA = _datasets()


@pytest.mark.parametrize("name", list(DATA))
@pytest.mark.parametrize("algorithm, use_kdtree", [("lloyd", False), ("lloyd", True),
                                                   ("elkan", False), ("hamerly", False)])
def test_kmeans_inertia_is_scikit_learns(name, algorithm, use_kdtree):
    X, k = DATA[name]
    ours = quorbin.KMeans(k, n_init=10, random_state=0, algorithm=algorithm,
                          use_kdtree=use_kdtree).fit(X)
    theirs = sk.KMeans(k, n_init=10, random_state=0).fit(X)
    assert ours.inertia_ == pytest.approx(theirs.inertia_, rel=0.01)
    # The reported inertia and labels are those of the reported centres.
    d2 = ((X[:, None, :] - ours.cluster_centers_[None]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(ours.labels_, d2.argmin(axis=1))
    assert ours.inertia_ == pytest.approx(d2.min(axis=1).sum(), rel=1e-10)
    assert adjusted_rand_score(ours.labels_, theirs.labels_) > 0.9
    assert getattr(ours, "n_iter_", 1) >= 1


def test_more_runs_never_give_a_higher_inertia():
    X, k = DATA["wine"]
    one = quorbin.KMeans(6, n_init=1, random_state=5).fit(X)
    many = quorbin.KMeans(6, n_init=8, random_state=5).fit(X)
    assert many.inertia_ <= one.inertia_ + 1e-9


def test_transform_predict_and_score_use_the_centres():
    X, k = DATA["blobs"]
    est = quorbin.KMeans(k, random_state=0)
    D = est.fit_transform(X)
    ref = np.sqrt(((X[:, None, :] - est.cluster_centers_[None]) ** 2).sum(axis=2))
    np.testing.assert_allclose(D, ref, rtol=1e-10)
    np.testing.assert_array_equal(est.predict(X), est.labels_)
    np.testing.assert_array_equal(est.fit_predict(X), est.labels_)
    assert est.score(X) == pytest.approx(-est.inertia_, rel=1e-10)
    assert list(est.get_feature_names_out()) == [f"kmeans{i}" for i in range(k)]


def test_kmeans_refuses_fewer_samples_than_clusters():
    with pytest.raises(ValueError, match="n_samples=3 should be >= n_clusters=4"):
        quorbin.KMeans(4).fit(np.eye(3))
    with pytest.raises(ValueError, match="The 'algorithm' parameter of KMeans"):
        quorbin.KMeans(algorithm="full").fit(np.eye(3))


# ------------------------------------------------------ given starting centroids

SETTINGS = [("lloyd", False, "lloyd"), ("lloyd", True, "lloyd"), ("elkan", False, "elkan"),
            ("hamerly", False, "lloyd")]


def _start(X, k, seed=0):
    return X[np.random.default_rng(seed).choice(len(X), k, replace=False)]


@pytest.mark.parametrize("name", list(DATA))
@pytest.mark.parametrize("algorithm, use_kdtree, theirs", SETTINGS)
@pytest.mark.parametrize("max_iter", [3, 300])
def test_array_init_gives_scikit_learns_fit(name, algorithm, use_kdtree, theirs, max_iter):
    # From the same centroids every phase is scikit-learn's Lloyd (or Elkan)
    # iteration: the same centres, labels, inertia and iteration count, both
    # cut short and run to convergence.
    X, k = DATA[name]
    init = _start(X, k)
    ours = quorbin.KMeans(k, init=init, n_init=1, max_iter=max_iter, tol=0.0,
                          algorithm=algorithm, use_kdtree=use_kdtree).fit(X)
    ref = sk.KMeans(k, init=init, n_init=1, max_iter=max_iter, tol=0.0,
                    algorithm=theirs).fit(X)
    np.testing.assert_allclose(ours.cluster_centers_, ref.cluster_centers_, rtol=0, atol=1e-9)
    np.testing.assert_array_equal(ours.labels_, ref.labels_)
    assert ours.inertia_ == pytest.approx(ref.inertia_, rel=1e-10)
    assert ours.n_iter_ == ref.n_iter_
    # The given array is the parameter, unchanged.
    assert ours.get_params()["init"] is init
    np.testing.assert_array_equal(init, _start(X, k))


def test_array_init_converts_dtype_and_accepts_lists():
    X, k = DATA["blobs"]
    start = np.round(_start(X, k))
    ref = quorbin.KMeans(k, init=start, n_init=1).fit(X)
    for given in (start.astype(np.int64), start.astype(np.float32), start.tolist(),
                  np.asfortranarray(start)):
        est = quorbin.KMeans(k, init=given, n_init=1).fit(X)
        np.testing.assert_array_equal(est.cluster_centers_, ref.cluster_centers_)


def _raised(fit):
    with pytest.raises(Exception) as info:
        fit()
    return info.type, str(info.value)


@pytest.mark.parametrize("bad", [
    lambda s: s[:-1],                       # too few centroids
    lambda s: np.vstack([s, s[:1]]),        # too many
    lambda s: s[:, :-1],                    # too few features
    lambda s: np.hstack([s, s[:, :1]]),     # too many
    lambda s: s.ravel(),                    # 1-D
    lambda s: np.where(np.eye(*s.shape, dtype=bool), np.nan, s),
    lambda s: np.where(np.eye(*s.shape, dtype=bool), np.inf, s),
], ids=["rows-", "rows+", "cols-", "cols+", "1d", "nan", "inf"])
def test_bad_array_init_raises_scikit_learns_error(bad):
    X, k = DATA["blobs"]
    init = bad(_start(X, k))
    est = quorbin.KMeans(k, init=init, n_init=1)
    ours = _raised(lambda: est.fit(X))
    theirs = _raised(lambda: sk.KMeans(k, init=init, n_init=1).fit(X))
    assert ours == theirs
    assert not hasattr(est, "cluster_centers_")


@pytest.mark.parametrize("n_init, warned", [("auto", False), (1, False), (3, True)])
def test_array_init_makes_one_run(n_init, warned, recwarn):
    X, k = DATA["wine"]
    init = _start(X, k)
    ours = quorbin.KMeans(k, init=init, n_init=n_init).fit(X)
    sk.KMeans(k, init=init, n_init=n_init).fit(X)
    # scikit-learn's warning, word for word, and only when it warns too.
    messages = [str(w.message) for w in recwarn if w.category is RuntimeWarning]
    assert len(messages) == (2 if warned else 0)
    assert len(set(messages)) <= 1
    one = quorbin.KMeans(k, init=init, n_init=1).fit(X)
    np.testing.assert_array_equal(ours.cluster_centers_, one.cluster_centers_)


@pytest.mark.parametrize("n_init", [1, "auto"])
def test_random_init_draws_scikit_learns_samples(n_init):
    # "random" picks the samples scikit-learn picks from the same seed, and
    # "auto" makes ten runs as scikit-learn does.
    X, k = DATA["wine"]
    ours = quorbin.KMeans(k, init="random", n_init=n_init, tol=0.0, random_state=3).fit(X)
    ref = sk.KMeans(k, init="random", n_init=n_init, tol=0.0, random_state=3).fit(X)
    assert ours.inertia_ == pytest.approx(ref.inertia_, rel=1e-10)
    if n_init == 1:
        np.testing.assert_allclose(ours.cluster_centers_, ref.cluster_centers_, atol=1e-9)
        assert ours.n_iter_ == ref.n_iter_


def test_callable_init_is_called_per_run():
    X, k = DATA["iris"]
    calls = []

    def first_rows(data, n_clusters, random_state):
        calls.append((data.shape, n_clusters, isinstance(random_state, np.random.RandomState)))
        return data[:n_clusters]

    est = quorbin.KMeans(k, init=first_rows, n_init=2, random_state=0).fit(X)
    assert calls == [(X.shape, k, True)] * 2
    same = quorbin.KMeans(k, init=X[:k], n_init=1).fit(X)
    np.testing.assert_array_equal(est.cluster_centers_, same.cluster_centers_)
    with pytest.raises(ValueError, match="does not match the number of clusters"):
        quorbin.KMeans(k, init=lambda d, n, random_state: d[:2], n_init=1).fit(X)


def test_array_init_model_pickles():
    X, k = DATA["blobs"]
    est = quorbin.KMeans(k, init=_start(X, k), n_init=1, algorithm="elkan").fit(X)
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.predict(X), est.labels_)
    np.testing.assert_array_equal(back.cluster_centers_, est.cluster_centers_)
    np.testing.assert_array_equal(back.init, est.init)
    refit = back.fit(X)
    np.testing.assert_array_equal(refit.cluster_centers_, est.cluster_centers_)


# ------------------------------------------------------ seeding and weights


@pytest.mark.parametrize("loader", [load_iris, load_wine, load_digits],
                         ids=lambda f: f.__name__)
def test_default_inertia_is_scikit_learns(loader):
    # Greedy k-means++ from scikit-learn's draws: at default parameters the
    # mean inertia over ten seeds is within 0.5% of scikit-learn's.
    X = loader(return_X_y=True)[0]
    ours = np.mean([quorbin.KMeans(random_state=s).fit(X).inertia_ for s in range(10)])
    ref = np.mean([sk.KMeans(random_state=s).fit(X).inertia_ for s in range(10)])
    assert ours <= ref * 1.005


@pytest.mark.parametrize("loader", [load_iris, load_wine, load_digits],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("algorithm", ["lloyd", "elkan", "hamerly"])
def test_weighted_kmeans_is_scikit_learns(loader, algorithm):
    X = loader(return_X_y=True)[0]
    w = np.random.default_rng(0).uniform(0.0, 3.0, len(X))
    w[::7] = 0.0
    ours = quorbin.KMeans(5, algorithm=algorithm, random_state=0).fit(X, sample_weight=w)
    ref = sk.KMeans(5, random_state=0).fit(X, sample_weight=w)
    np.testing.assert_allclose(ours.inertia_, ref.inertia_, rtol=1e-6)
    assert adjusted_rand_score(ours.labels_, ref.labels_) > 0.999
    # The inertia is weighted: the weighted squared distances to the
    # labelled centroids.
    d = ((X - ours.cluster_centers_[ours.labels_]) ** 2).sum(1)
    np.testing.assert_allclose(ours.inertia_, w @ d, rtol=1e-9)
    np.testing.assert_allclose(ours.score(X, sample_weight=w), ref.score(X, sample_weight=w),
                               rtol=1e-6)


@pytest.mark.parametrize("init", ["k-means++", "random"])
def test_integer_weights_are_repeated_rows(init):
    # Rows in their order, repeated in place: the draws over the rows meet
    # the same samples, so the clustering is the same.
    X = load_wine(return_X_y=True)[0]
    w = np.random.default_rng(1).integers(0, 4, len(X))
    kw = dict(n_clusters=4, init=init, n_init=1, random_state=0)
    weighted = quorbin.KMeans(**kw).fit(X, sample_weight=w)
    repeated = quorbin.KMeans(**kw).fit(np.repeat(X, w, axis=0)) if init == "k-means++" else None
    if repeated is not None:
        np.testing.assert_allclose(weighted.cluster_centers_, repeated.cluster_centers_,
                                   rtol=1e-10)
        np.testing.assert_allclose(weighted.inertia_, repeated.inertia_, rtol=1e-10)
    # A zero weight is a dropped row for the centroids: refitting from the
    # weighted centroids on the kept rows changes nothing.
    kept = w > 0
    again = quorbin.KMeans(4, init=weighted.cluster_centers_, n_init=1).fit(
        X[kept], sample_weight=w[kept])
    np.testing.assert_allclose(again.cluster_centers_, weighted.cluster_centers_, rtol=1e-10)


@pytest.mark.parametrize("fit_weight, message", [
    ([-1.0] + [1.0] * 149, "Negative values in data passed to `sample_weight`"),
    ([np.nan] + [1.0] * 149, "Input sample_weight contains NaN"),
    ([np.inf] + [1.0] * 149, "Input sample_weight contains infinity"),
    ([1.0] * 3, r"sample_weight.shape == \(3,\), expected \(150,\)"),
    ([0.0] * 150, "weights sum to zero"),
])
def test_bad_weights_are_refused_and_leave_the_model(fit_weight, message):
    X = load_iris(return_X_y=True)[0]
    est = quorbin.KMeans(3, random_state=0).fit(X)
    centers = est.cluster_centers_.copy()
    with pytest.raises(ValueError, match=message):
        est.fit(X, sample_weight=fit_weight)
    np.testing.assert_array_equal(est.cluster_centers_, centers)


def _progress(estimator, X, capsys, **fit):
    capsys.readouterr()
    estimator.fit(X, **fit)
    return capsys.readouterr().out.splitlines()


def _numbers(lines):
    """Each line's words, its trailing numbers parsed (with the final
    period of a sentence removed)."""
    parsed = []
    for line in lines:
        words = []
        for word in line.rstrip(".").replace(",", "").split():
            try:
                words.append(float(word.rstrip(":")))
            except ValueError:
                words.append(word)
        parsed.append(words)
    return parsed


@pytest.mark.parametrize("algorithm", ["lloyd", "elkan"])
@pytest.mark.parametrize("n_init, weighted", [(1, False), (3, False), (1, True)])
def test_verbose_prints_scikit_learns_progress(algorithm, n_init, weighted, capsys):
    # Unscaled wine with tol=0: both stop at the same strict convergence
    # from the same k-means++ seeds, so the lines match, inertia values to
    # rounding.
    X, _ = load_wine(return_X_y=True)
    fit = {"sample_weight": np.random.default_rng(1).uniform(0.5, 2, len(X))} if weighted else {}
    params = dict(n_clusters=4, n_init=n_init, tol=0.0, random_state=0, algorithm=algorithm)
    ours = _progress(quorbin.KMeans(verbose=1, **params), X, capsys, **fit)
    theirs = _progress(sk.KMeans(verbose=1, **params), X, capsys, **fit)
    assert ours[0] == "Initialization complete"
    assert ours[-1].startswith("Converged at iteration")
    assert len(ours) == len(theirs)
    assert [line.endswith(".") for line in ours] == [line.endswith(".") for line in theirs]
    for mine, ref in zip(_numbers(ours), _numbers(theirs)):
        assert [w for w in mine if isinstance(w, str)] == [w for w in ref if isinstance(w, str)]
        np.testing.assert_allclose([w for w in mine if isinstance(w, float)],
                                   [w for w in ref if isinstance(w, float)], rtol=1e-9)
    # Silent by default, and the same model either way.
    assert _progress(quorbin.KMeans(**params), X, capsys, **fit) == []
    quiet = quorbin.KMeans(**params).fit(X, **fit)
    loud = quorbin.KMeans(verbose=1, **params).fit(X, **fit)
    np.testing.assert_array_equal(quiet.cluster_centers_, loud.cluster_centers_)


def test_verbose_reports_the_shift_rule_and_hamerly(capsys):
    X, _ = load_digits(return_X_y=True)
    k = 10
    lines = _progress(quorbin.KMeans(k, tol=0.1, random_state=0, verbose=2), X, capsys)
    assert lines[0] == "Initialization complete"
    assert lines[-1].startswith(f"Converged at iteration {len(lines) - 3}: center shift ")
    assert "within tolerance" in lines[-1]
    inertias = [float(line.split()[-1].rstrip(".")) for line in lines[1:-1]]
    # Lloyd's inertia never increases.
    assert all(b <= a * (1 + 1e-12) for a, b in zip(inertias, inertias[1:]))
    lines = _progress(quorbin.KMeans(k, random_state=0, verbose=1, algorithm="hamerly"), X,
                      capsys)
    assert lines[0] == "Initialization complete" and lines[1].startswith("Iteration 0, inertia")


def test_copy_x_is_accepted_and_x_is_never_written():
    X, k = DATA["iris"]
    before = X.copy()
    a = quorbin.KMeans(k, random_state=0, copy_x=False).fit(X)
    b = quorbin.KMeans(k, random_state=0).fit(X)
    np.testing.assert_array_equal(X, before)
    np.testing.assert_array_equal(a.cluster_centers_, b.cluster_centers_)
    with pytest.raises(ValueError, match="copy_x"):
        quorbin.KMeans(copy_x="no").fit(X)


def test_float32_input_keeps_float32_centres_and_distances():
    X, k = DATA["wine"]
    X32 = X.astype(np.float32)
    ours = quorbin.KMeans(k, random_state=0).fit(X32)
    theirs = sk.KMeans(k, random_state=0).fit(X32)
    assert ours.cluster_centers_.dtype == theirs.cluster_centers_.dtype == np.float32
    np.testing.assert_allclose(ours.cluster_centers_, theirs.cluster_centers_, atol=1e-5)
    D = ours.transform(X32)
    assert D.dtype == theirs.transform(X32).dtype == np.float32
    np.testing.assert_allclose(D, theirs.transform(X32), atol=1e-4)
    assert ours.fit_transform(X32).dtype == np.float32
    assert ours.transform(X).dtype == np.float64


# ---------------------------------------------------------------- sparse X
def _sparse_digits():
    # Digits pixels are about half zeros: a real sparse sample matrix.
    X, _ = load_digits(return_X_y=True)
    return X[:400] / 16.0


SPARSE_CASES = [
    # container, dtype, algorithm, init, weighted
    (sp.csr_matrix, np.float64, "lloyd", "k-means++", False),
    (sp.csr_array, np.float64, "elkan", "random", False),
    (sp.csc_matrix, np.float64, "lloyd", "array", True),
    (sp.csc_array, np.float64, "elkan", "k-means++", True),
    (sp.csr_matrix, np.float32, "lloyd", "k-means++", True),
    (sp.csc_matrix, np.float32, "elkan", "random", False),
]


@pytest.mark.parametrize("container, dtype, algorithm, init, weighted", SPARSE_CASES)
def test_sparse_fit_is_the_dense_fit_and_scikit_learns(container, dtype, algorithm, init,
                                                       weighted):
    dense = _sparse_digits().astype(dtype)
    X = container(dense)
    k = 6
    if init == "array":
        init = dense[::67][:k].astype(np.float64)
    fit = {"sample_weight": np.random.default_rng(3).uniform(0.2, 3.0, X.shape[0])} \
        if weighted else {}
    params = dict(n_clusters=k, init=init, n_init=1, random_state=7, algorithm=algorithm)
    ours = quorbin.KMeans(**params).fit(X, **fit)
    ours_dense = quorbin.KMeans(**params).fit(dense, **fit)
    theirs = sk.KMeans(**params).fit(X, **fit)
    rtol = 1e-4 if dtype == np.float32 else 1e-9
    assert ours.cluster_centers_.dtype == theirs.cluster_centers_.dtype == dtype
    for other in (theirs, ours_dense):
        np.testing.assert_array_equal(ours.labels_, other.labels_)
        np.testing.assert_allclose(ours.cluster_centers_, other.cluster_centers_, rtol=rtol,
                                   atol=1e-6 if dtype == np.float32 else 1e-12)
        assert ours.inertia_ == pytest.approx(other.inertia_, rel=rtol)
        assert ours.n_iter_ == other.n_iter_
    # Queries on sparse X give what they give on the dense rows.
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    np.testing.assert_array_equal(ours.fit_predict(X, **fit), theirs.labels_)
    D = ours.transform(X)
    assert D.dtype == theirs.transform(X).dtype
    np.testing.assert_allclose(D, theirs.transform(X), rtol=rtol, atol=1e-6)
    np.testing.assert_allclose(ours.fit_transform(X, **fit), D, rtol=1e-12)
    assert ours.score(X, **fit) == pytest.approx(theirs.score(X, **fit), rel=rtol)
    # A model fitted on dense rows answers sparse queries alike.
    np.testing.assert_array_equal(ours_dense.predict(X), ours_dense.predict(dense))


def _malformed(kind):
    X = sp.csr_matrix(np.eye(4) + 1.0)
    if kind == "COO row past the matrix":
        X = X.tocoo()
        X.row[3] = 9
    elif kind == "CSC index past the rows":
        X = X.tocsc()
        X.indices[0] = 4
    elif kind == "index past the columns":
        X.indices[5] = 9
    elif kind == "negative index":
        X.indices[2] = -1
    elif kind == "duplicate index":
        X.indices[1] = X.indices[0]
        X.has_canonical_format = True  # as a caller's bad claim would
    else:  # indptr past the stored values
        X.indptr[-1] = 40
    return X


@pytest.mark.parametrize("kind", ["index past the columns", "negative index",
                                  "duplicate index", "indptr past the stored values",
                                  "CSC index past the rows", "COO row past the matrix"])
def test_malformed_sparse_matrix_is_refused_and_leaves_the_model(kind):
    good = sp.csr_matrix(np.eye(4) + 1.0)
    km = quorbin.KMeans(2, random_state=0).fit(good)
    centres = km.cluster_centers_.copy()
    with pytest.raises(ValueError):
        km.fit(_malformed(kind))
    np.testing.assert_array_equal(km.cluster_centers_, centres)
    for method in (km.predict, km.transform, km.score):
        with pytest.raises(ValueError):
            method(_malformed(kind))


@pytest.mark.parametrize("algorithm", ["lloyd", "elkan"])
@pytest.mark.parametrize("case", ["weighted empty cluster", "far centre", "duplicates"])
def test_empty_clusters_are_refilled_as_scikit_learn_does(algorithm, case):
    fit = {}
    if case == "weighted empty cluster":
        X = np.array([[-1.0], [1.0]])
        init = np.array([[-1.0], [10.0]])
        fit = {"sample_weight": [1.9, 0.1]}
    elif case == "far centre":
        # One farthest sample (equally far ones are taken in index order,
        # scikit-learn's in NumPy's partition order).
        X = np.array([[0, 0], [0.5, 0], [0.5, 1], [1.2, 1]])
        init = np.array([[0.5, 0.5], [3, 3]])
    else:
        X = np.array([[0, 0], [1, 1], [1, 1], [1, 0], [0, 1]], dtype=float)
        init = X
    params = dict(n_clusters=init.shape[0], init=init, n_init=1, algorithm=algorithm)
    with warnings.catch_warnings(record=True) as ours_warned:
        warnings.simplefilter("always")
        ours = quorbin.KMeans(**params).fit(X, **fit)
    with warnings.catch_warnings(record=True) as theirs_warned:
        warnings.simplefilter("always")
        theirs = sk.KMeans(**params).fit(X, **fit)
    np.testing.assert_allclose(ours.cluster_centers_, theirs.cluster_centers_, atol=1e-12)
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    assert ours.n_iter_ == theirs.n_iter_
    assert [str(w.message) for w in ours_warned] == [str(w.message) for w in theirs_warned]
    if case == "duplicates":
        assert [w.category for w in ours_warned] == [ConvergenceWarning]


@pytest.mark.parametrize("tol", [1e-2, 1e-4])
def test_elkan_and_hamerly_stop_on_lloyds_tolerance(tol):
    X = np.random.RandomState(42).normal(size=(3000, 10))
    X[X < 0] = 0
    fits = {a: quorbin.KMeans(5, random_state=42, n_init=1, tol=tol, algorithm=a).fit(X)
            for a in ("lloyd", "elkan", "hamerly")}
    theirs = sk.KMeans(5, random_state=42, n_init=1, tol=tol, algorithm="elkan").fit(X)
    for fit in fits.values():
        np.testing.assert_allclose(fit.cluster_centers_, fits["lloyd"].cluster_centers_,
                                   rtol=1e-10)
        assert fit.n_iter_ == fits["lloyd"].n_iter_
    # The summed shift stops no earlier than scikit-learn's summed squared
    # shift, and with tol=1e-2 before strict convergence, as scikit-learn's.
    strict = quorbin.KMeans(5, random_state=42, n_init=1, tol=0, algorithm="elkan").fit(X)
    assert theirs.n_iter_ <= fits["elkan"].n_iter_ <= strict.n_iter_
    if tol == 1e-2:
        assert fits["elkan"].n_iter_ < strict.n_iter_
    assert fits["elkan"].inertia_ == pytest.approx(theirs.inertia_, rel=1e-3)


def test_elkan_with_one_cluster_warns_and_runs_lloyd():
    X, _ = load_iris(return_X_y=True)
    with pytest.warns(RuntimeWarning, match="algorithm='elkan' doesn't make sense"):
        ours = quorbin.KMeans(1, algorithm="elkan", n_init=1).fit(X)
    np.testing.assert_allclose(ours.cluster_centers_, X.mean(axis=0, keepdims=True),
                               rtol=1e-12)


@pytest.mark.parametrize("settings", [dict(use_kdtree=True), dict(algorithm="hamerly")])
def test_sparse_kdtree_and_hamerly_fit_as_lloyd(settings):
    X = sp.csr_matrix(_sparse_digits())
    ours = quorbin.KMeans(5, random_state=0, **settings).fit(X)
    lloyd = quorbin.KMeans(5, random_state=0).fit(X)
    np.testing.assert_array_equal(ours.labels_, lloyd.labels_)
    np.testing.assert_array_equal(ours.cluster_centers_, lloyd.cluster_centers_)
    np.testing.assert_array_equal(ours.predict(X), lloyd.labels_)
