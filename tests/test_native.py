"""quorbin._native: estimator state export and import, seeding hooks, the
tree's probabilities and the read-only values the front reads."""
import copy
import struct
import zlib

import numpy as np
import pytest

import c_quorbin_core as q
from quorbin import _native

from estimator_table import LABELS, SANE_ARGS, clean_data, fit_and_outputs

HEADER = 24  # magic, version, class tag, payload length


def make(name, *args):
    return getattr(q, name)(*(args or SANE_ARGS.get(name, ())))


# Every class, plus the settings whose state differs in kind (solver modes,
# the SVM's kernels and its random-feature map).
CASES = [(name, SANE_ARGS.get(name, ())) for name in LABELS] + [
    ("LinearRegression", (q.LinearDecompositionMode.SVD,)),
    ("LassoRegression", (0.1, 500, 1e-8, q.LassoSolverMode.ADMM, 1.0, True)),
    ("LogisticRegression", (q.LogisticRegressionSolverType.NEWTON, 0.5)),
    ("KMeans", (3, 100, 1e-6, q.KMeansAlgorithm.ELKAN, True)),
    ("SVMClassification", (1.0, 1e-3, 100, "linear")),
    ("SVMClassification", (1.0, 1e-3, 100, "poly", False, 0.5, 1.0, 2)),
    ("SVMClassification", (1.0, 1e-3, 100, "rbf", True, 0.1, 0.0, 3, True)),
]
IDS = [f"{name}-{i}" for i, (name, _) in enumerate(CASES)]


def outputs(name, obj, X):
    """Everything the object computes on X without refitting."""
    result = []
    for method in ("predict", "predict_proba", "predict_score", "transform"):
        if not hasattr(obj, method) or (name == "PCA" and method == "predict"):
            continue
        fn = getattr(obj, method)
        if name == "RandomForestClassification" and method == "predict_proba":
            n, m = X.shape
            result.append(np.asarray(fn(X.ravel(order="F").tolist(), n, m)))
        else:
            result.append(np.asarray(fn(X)))
    for getter in ("get_weights", "get_bias", "feature_importances", "get_centroids",
                   "get_components", "get_mean"):
        if hasattr(obj, getter):
            result.append(np.asarray(getattr(obj, getter)()))
    return result


def assert_same_outputs(a, b):
    assert len(a) == len(b) and a
    for u, v in zip(a, b):
        assert u.shape == v.shape
        assert np.array_equal(u, v, equal_nan=True)  # bit-identical, not approximately


@pytest.fixture(params=list(zip(CASES, IDS)), ids=IDS)
def fitted(request):
    (name, args), _ = request.param
    obj = make(name, *args)
    X, y = clean_data(name, n=40, m=4, seed=3)
    fit_and_outputs(name, obj, X, y)
    return name, args, obj, X, y


def test_round_trip_fitted_is_bit_identical(fitted):
    name, _, obj, X, y = fitted
    data = _native.dumps(obj)
    assert isinstance(data, bytes)
    for restored in (_native.loads(data), _native.loads(copy.deepcopy(data))):
        assert type(restored) is type(obj) and restored is not obj
        Xq = np.asfortranarray(np.random.default_rng(9).standard_normal((15, X.shape[1])))
        assert_same_outputs(outputs(name, obj, Xq), outputs(name, restored, Xq))
        # The state restored is the whole state: exporting it again gives the same bytes.
        assert _native.dumps(restored) == data


def test_restored_object_is_independent(fitted):
    name, _, obj, X, y = fitted
    Xq = np.asfortranarray(np.random.default_rng(4).standard_normal((10, X.shape[1])))
    before = outputs(name, obj, Xq)
    restored = _native.loads(_native.dumps(obj))
    X2, y2 = clean_data(name, n=30, m=2, seed=11)
    fit_and_outputs(name, restored, X2, y2)  # refit the copy on other data
    assert_same_outputs(before, outputs(name, obj, Xq))


@pytest.mark.parametrize(("name", "args"), CASES, ids=IDS)
def test_round_trip_unfitted(name, args):
    obj = make(name, *args)
    data = _native.dumps(obj)
    restored = _native.loads(data)
    assert _native.dumps(restored) == data
    X, y = clean_data(name, n=40, m=4, seed=5)
    # Settings survive: the restored object fits to the same model when the
    # fit is deterministic (a seeded forest, trees without feature sampling,
    # every class without random draws).
    if name != "KMeans":
        assert_same_outputs(fit_and_outputs(name, make(name, *args), X, y),
                            fit_and_outputs(name, restored, X, y))


def test_logistic_settings_survive():
    obj = q.LogisticRegression(q.LogisticRegressionSolverType.NEWTON, 0.25, 1e-7, 33)
    restored = _native.loads(_native.dumps(obj))
    X, y = clean_data("LogisticRegression", n=50, m=3, seed=2)
    obj.fit(X, y)
    restored.fit(X, y)
    assert restored.get_weights() == obj.get_weights()


def test_dumps_refuses_other_objects():
    with pytest.raises(TypeError, match="c_quorbin_core estimator"):
        _native.dumps(object())
    with pytest.raises(TypeError):
        _native.loads("not bytes")


def reseal(blob):
    """blob with its trailing CRC-32 recomputed (zlib's is the IEEE one)."""
    body = bytes(blob[:-4])
    return body + struct.pack("<I", zlib.crc32(body))


@pytest.fixture(scope="module")
def tree_state():
    obj = make("DecisionTreeClassification")
    X, y = clean_data("DecisionTreeClassification", n=60, m=3, seed=7)
    obj.fit(X, y)
    return _native.dumps(obj)


def test_format_layout(tree_state):
    data = tree_state
    assert data[:8] == b"QRBNSTAT"
    version, tag, length = struct.unpack_from("<IIQ", data, 8)
    assert version == _native.STATE_FORMAT_VERSION == 1
    assert length == len(data) - HEADER - 4
    assert struct.unpack_from("<I", data, len(data) - 4)[0] == zlib.crc32(data[:-4])
    tags = set()
    for name, args in CASES:
        tags.add((name, struct.unpack_from("<I", _native.dumps(make(name, *args)), 12)[0]))
    assert len({t for _, t in tags}) == len(LABELS)


def damaged_cases(data):
    b = bytearray(data)
    yield "empty", b"", "empty data"
    yield "magic", b"XXXXXXXX" + data[8:], "bad magic"
    v = bytearray(b)
    struct.pack_into("<I", v, 8, 2)
    yield "version", bytes(v), "format version 2"
    v = bytearray(b)
    struct.pack_into("<I", v, 12, 99)
    yield "unknown class tag", reseal(v), "unknown class tag 99"
    v = bytearray(b)
    struct.pack_into("<I", v, 12, 8)  # a tree's payload read as KMeans
    yield "other class tag", reseal(v), "quorbin state"
    v = bytearray(b)
    struct.pack_into("<Q", v, 16, 2**63)
    yield "huge payload length", bytes(v), "truncated"
    v = bytearray(b)
    struct.pack_into("<Q", v, 16, len(data) - HEADER - 4 - 1)
    yield "short payload length", bytes(v), "unexpected bytes"
    v = bytearray(b)
    v[HEADER + 20] ^= 0x40
    yield "flipped payload bit", bytes(v), "checksum"
    yield "trailing bytes", data + b"\0", "unexpected bytes"
    for cut in sorted({0, 4, 8, 12, 16, 23, 24, 25, 40, len(data) // 2, len(data) - 5,
                       len(data) - 1}):
        yield f"truncated at {cut}", data[:cut], "quorbin state"


def test_damaged_bytes_raise_value_error(tree_state):
    for label, blob, message in damaged_cases(tree_state):
        with pytest.raises(ValueError, match=message):
            _native.loads(blob)


def test_huge_counts_inside_payload_are_refused_before_allocating(tree_state):
    # 2^60 written over the payload at every offset, behind a valid checksum:
    # wherever it lands on a count the load is refused (no allocation is
    # attempted); elsewhere it is a setting or a value, refused or accepted.
    claims = 0
    for offset in range(HEADER, len(tree_state) - 4 - 8 + 1):
        blob = bytearray(tree_state)
        struct.pack_into("<Q", blob, offset, 2**60)
        try:
            _native.loads(reseal(blob))
        except ValueError as e:
            claims += "claims" in str(e)
    assert claims > 0


@pytest.mark.parametrize("name", ["DecisionTreeClassification", "RandomForestClassification",
                                  "KMeans", "PCA", "SVMClassification", "LassoRegression"])
def test_resealed_random_damage_never_crashes(name):
    """Bytes altered behind a valid checksum (as a crafted file would be):
    refused with ValueError, or an object whose operations stay safe."""
    obj = make(name)
    X, y = clean_data(name, n=30, m=3, seed=1)
    fit_and_outputs(name, obj, X, y)
    data = _native.dumps(obj)
    rng = np.random.default_rng(0)
    refused = 0
    for _ in range(150):
        blob = bytearray(data)
        for pos in rng.integers(HEADER, len(data) - 4, size=rng.integers(1, 4)):
            blob[pos] = int(rng.integers(0, 256))
        try:
            restored = _native.loads(reseal(blob))
        except ValueError as e:
            assert str(e).startswith("quorbin state: ")
            refused += 1
            continue
        try:
            outputs(name, restored, X)
        except (ValueError, RuntimeError, MemoryError):
            pass
    assert refused > 0


# ---- seeding ---------------------------------------------------------------

SEEDED = {
    # max_features below the feature count, so every node draws its candidates.
    "DecisionTreeClassification": (8, 2, 16, q.Gini, q.Histogram, 1, 64, 0.0, 2),
    "RandomForestClassification": (6, 6, 1, 2, 0.0, 64, 16, q.Gini, q.Histogram, 2, 1, -1),
    "KMeans": (4, 50, 1e-8),
}


@pytest.mark.parametrize("name", sorted(SEEDED))
def test_same_seed_gives_identical_models(name):
    X, y = clean_data(name, n=80, m=6, seed=2)
    Xq = np.asfortranarray(np.random.default_rng(3).standard_normal((30, 6)))

    def model(seed):
        obj = make(name, *SEEDED[name])
        _native.set_seed(obj, seed)
        assert _native.get_seed(obj) == seed
        fit_and_outputs(name, obj, X, y)
        return obj, outputs(name, obj, Xq)

    a, out_a = model(7)
    b, out_b = model(7)
    assert_same_outputs(out_a, out_b)
    # A different seed changes the draws (with these sizes, the model too).
    others = [model(s)[1] for s in (8, 9, 10)]
    assert any(not all(np.array_equal(u, v) for u, v in zip(out_a, o)) for o in others)
    # The seed travels with the state, and a restored object refits the same.
    restored = _native.loads(_native.dumps(a))
    assert _native.get_seed(restored) == 7
    fit_and_outputs(name, restored, X, y)
    assert_same_outputs(out_a, outputs(name, restored, Xq))


def test_seed_arguments():
    km = q.KMeans(2, 10, 1e-4)
    assert _native.get_seed(km) is None
    _native.set_seed(km, 2**64 - 1)
    assert _native.get_seed(km) == 2**64 - 1
    _native.set_seed(km, None)
    assert _native.get_seed(km) is None
    for bad, error in ((-1, ValueError), (2**64, ValueError), (1.5, TypeError), ("3", TypeError)):
        with pytest.raises(error, match="seed"):
            _native.set_seed(km, bad)
    assert _native.get_seed(km) is None
    with pytest.raises(TypeError, match="KMeans"):
        _native.set_seed(q.PCA(1), 3)


# ---- read-only values --------------------------------------------------------


@pytest.fixture(scope="module")
def classes_data():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((120, 4))
    y = np.digitize(X[:, 0] + 0.3 * rng.standard_normal(120), [-0.8, 0.0, 0.8]).astype(float)
    return np.asfortranarray(X), y


def test_tree_probabilities(classes_data):
    X, y = classes_data
    tree = q.DecisionTreeClassification(4, 2, 32, q.Gini, q.Histogram, 1, 64, 0.0, 0)
    tree.fit(X, y)
    proba = _native.tree_predict_proba(tree, X)
    assert proba.shape == (len(X), 4) == (len(X), _native.n_classes(tree))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert np.array_equal(np.argmax(proba, axis=1), tree.predict(X))
    # Probabilities are leaf class frequencies: on the training set they
    # average to the class frequencies.
    np.testing.assert_allclose(proba.mean(axis=0), np.bincount(y.astype(int)) / len(y),
                               atol=1e-12)
    assert _native.tree_predict_proba(tree, X[:0]).shape == (0, 4)
    with pytest.raises(ValueError):
        _native.tree_predict_proba(tree, X[:, :3])
    with pytest.raises(ValueError, match="not fitted"):
        _native.tree_predict_proba(q.DecisionTreeClassification(3, 2, 8), X)


def test_forest_probabilities_match_the_list_method(classes_data):
    X, y = classes_data
    forest = q.RandomForestClassification(5, 4, 1, 2, 0.0, 32, 16, q.Gini, q.Histogram, 0, 1, 3)
    forest.fit(X, y)
    proba = _native.forest_predict_proba(forest, X)
    n, m = X.shape
    expected = np.asarray(forest.predict_proba(X.ravel(order="F").tolist(), n, m))
    assert proba.shape == (n, _native.n_classes(forest))
    assert np.array_equal(proba.ravel(), expected)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    codes = _native.forest_predict(forest, X)
    assert codes.dtype == np.int64 and np.array_equal(codes, np.argmax(proba, axis=1))
    assert _native.forest_predict(forest, X[:0]).shape == (0,)
    with pytest.raises(ValueError):
        _native.forest_predict(forest, X[:, :3])
    with pytest.raises(ValueError, match="not fitted"):
        _native.forest_predict(
            q.RandomForestClassification(2, 3, 1, 2, 0.0, 8, 8, q.Gini, q.Histogram, 0), X)


def test_tree_codes_and_refusal_of_non_finite_input():
    # Several row blocks, so that a bad value is found in any block.
    rng = np.random.default_rng(8)
    X = rng.standard_normal((5000, 4))
    y = np.digitize(X[:, 0] + X[:, 1], [-0.5, 0.5]).astype(float)
    X = np.asfortranarray(X)
    tree = q.DecisionTreeClassification(6, 2, 32, q.Gini, q.Histogram, 1, 2**31 - 1, 0.0, 0)
    tree.fit(X, y)
    codes = _native.tree_predict(tree, X)
    assert codes.dtype == np.int64
    assert np.array_equal(codes, tree.predict(X))
    forest = q.RandomForestClassification(3, 4, 1, 2, 0.0, 64, 16, q.Gini, q.Histogram, 0, 1, 3)
    forest.fit(X, y)
    calls = [lambda A: _native.tree_predict(tree, A),
             lambda A: _native.tree_predict_proba(tree, A),
             lambda A: _native.forest_predict_proba(forest, A),
             lambda A: _native.forest_predict(forest, A)]
    for value in [np.nan, np.inf, -np.inf]:
        for row, col in [(0, 0), (2500, 2), (4999, 3)]:
            bad = X.copy(order="F")
            bad[row, col] = value
            for call in calls:
                with pytest.raises(ValueError, match="NaN or infinity"):
                    call(bad)
    assert _native.tree_predict(tree, X[:0]).shape == (0,)
    with pytest.raises(ValueError):
        _native.tree_predict(tree, X[:, :3])
    with pytest.raises(ValueError, match="not fitted"):
        _native.tree_predict(q.DecisionTreeClassification(3, 2, 8), X)


@pytest.mark.parametrize("kdtree", [False, True])
def test_kmeans_predict_labels_and_refusal_of_non_finite_input(kdtree):
    rng = np.random.default_rng(10)
    X = np.asfortranarray(np.vstack([rng.normal(c, 0.3, (50, 3)) for c in (-2, 0, 2)]))
    km = q.KMeans(3, 100, 1e-8, q.KMeansAlgorithm.STANDARD, kdtree)
    _native.set_seed(km, 0)
    km.fit(X)
    labels = _native.kmeans_predict(km, X)
    assert labels.dtype == np.int32 and np.array_equal(labels, km.predict(X))
    # Each label is the centroid nearest by NumPy's distances.
    C = np.asarray(km.get_centroids()).reshape(3, 3).T
    assert np.array_equal(labels, ((X[:, None, :] - C[None]) ** 2).sum(axis=2).argmin(axis=1))
    for value in [np.nan, np.inf, -np.inf]:
        bad = X.copy(order="F")
        bad[77, 2] = value
        with pytest.raises(ValueError, match="NaN or infinity"):
            _native.kmeans_predict(km, bad)


def test_logistic_decision_values():
    rng = np.random.default_rng(9)
    X = np.asfortranarray(rng.standard_normal((300, 5)))
    y = (X[:, 0] - X[:, 2] + 0.3 * rng.standard_normal(300) > 0).astype(float)
    model = q.LogisticRegression(q.LBFGS, 1.0)
    with pytest.raises(ValueError, match="not fitted"):
        _native.logistic_decision(model, X)
    model.fit(X, y)
    w, b = np.asarray(model.get_weights()), model.get_bias()
    np.testing.assert_allclose(_native.logistic_decision(model, X), X @ w + b,
                               rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError):
        _native.logistic_decision(model, X[:, :4])


@pytest.mark.parametrize("K", [1, 4])
def test_logistic_model_predictions_from_coefficients(K):
    # Classes as indices or as a label table's entries; probabilities as the
    # sigmoid (one output) or the softmax (K outputs) of X W^T + b.
    from scipy.special import expit, softmax
    rng = np.random.default_rng(9)
    X = rng.standard_normal((300, 5))
    coef, intercept = rng.standard_normal((K, 5)), rng.standard_normal(K)
    scores = X @ coef.T + intercept
    expected = (scores[:, 0] > 0).astype(int) if K == 1 else scores.argmax(axis=1)
    proba = (np.column_stack([1 - expit(scores[:, 0]), expit(scores[:, 0])]) if K == 1
             else softmax(scores, axis=1))
    classes = max(K, 2)
    for layout in (np.asfortranarray(X), np.ascontiguousarray(X)):
        indices, finite = _native.logistic_model_predict(layout, coef, intercept)
        assert finite and indices.dtype == np.int64
        np.testing.assert_array_equal(indices, expected)
        for table in (np.arange(classes) * 2.5, np.arange(classes, dtype=np.int64) - 3):
            labels, _ = _native.logistic_model_predict(layout, coef, intercept, table)
            assert labels.dtype == table.dtype
            np.testing.assert_array_equal(labels, table[expected])
        got, finite = _native.logistic_model_proba(layout, coef, intercept)
        assert finite
        np.testing.assert_allclose(got, proba, rtol=1e-12, atol=1e-15)
    for bad in (np.ones(classes + 1), np.ones(classes, dtype=np.int32), np.ones((classes, 1))):
        with pytest.raises(ValueError, match="one entry per class"):
            _native.logistic_model_predict(X, coef, intercept, bad)
    with pytest.raises(ValueError):
        _native.logistic_model_proba(X[:, :4], coef, intercept)
    with pytest.raises(ValueError, match="coef must be"):
        _native.logistic_model_proba(X, np.ones((2, 5)), np.ones(2))


def test_logistic_model_fit_refuses_bad_input():
    rng = np.random.default_rng(4)
    X = np.asfortranarray(rng.standard_normal((40, 3)))
    codes = (np.arange(40) % 3).astype(np.int32)
    good = dict(X=X, codes=codes, classes=3, sample_weight=None, C=1.0, fit_intercept=True,
                solver="lbfgs", tol=1e-4, max_iter=100)
    coef, intercept, n_iter, converged, _ = _native.logistic_model_fit(**good)
    assert coef.shape == (3, 3) and intercept.shape == (3,) and converged and n_iter > 0
    nan_X = X.copy(order="F")
    nan_X[5, 1] = np.nan
    for change in [dict(codes=codes[:-1]), dict(codes=codes + 1), dict(codes=codes - 1),
                   dict(classes=1), dict(solver="sag"), dict(max_iter=-1), dict(tol=np.nan),
                   dict(C=0.0), dict(sample_weight=np.ones(39)),
                   dict(sample_weight=-np.ones(40)), dict(sample_weight=np.zeros(40))]:
        with pytest.raises(ValueError):
            _native.logistic_model_fit(**{**good, **change})
    with pytest.raises(RuntimeError, match="not finite"):
        _native.logistic_model_fit(**{**good, "X": nan_X})


@pytest.mark.parametrize("algorithm", [q.KMeansAlgorithm.STANDARD, q.KMeansAlgorithm.ELKAN,
                                       q.KMeansAlgorithm.HAMERLY])
def test_kmeans_labels_inertia_and_iterations(algorithm):
    rng = np.random.default_rng(1)
    X = np.asfortranarray(np.vstack([rng.normal(c, 0.3, (40, 3)) for c in (-2, 0, 2)]))
    km = q.KMeans(3, 100, 1e-8, algorithm)
    assert _native.kmeans_n_iter(km) == 0
    _native.set_seed(km, 0)
    km.fit(X)
    labels, inertia = _native.kmeans_labels_inertia(km, X)
    assert labels.dtype == np.int32 and np.array_equal(labels, km.predict(X))
    centroids = np.asarray(km.get_centroids()).reshape(3, 3, order="F")  # (k, m)
    d2 = ((X[:, None, :] - centroids[None, :, :]) ** 2).sum(axis=2)
    assert np.array_equal(labels, d2.argmin(axis=1))
    np.testing.assert_allclose(inertia, d2.min(axis=1).sum(), rtol=1e-12)
    assert 1 <= _native.kmeans_n_iter(km) < 100
    short = q.KMeans(3, 1, 1e-8, algorithm)
    _native.set_seed(short, 0)
    short.fit(X)
    assert _native.kmeans_n_iter(short) == 1


def test_pca_explained_variance_matches_numpy():
    rng = np.random.default_rng(4)
    X = np.asfortranarray(rng.standard_normal((60, 5)) @ rng.standard_normal((5, 5)))
    pca = q.PCA(3)
    assert _native.pca_explained_variance(pca).shape == (0,)
    assert _native.pca_total_variance(pca) == 0.0
    pca.fit(X)
    variance = _native.pca_explained_variance(pca)
    total = _native.pca_total_variance(pca)
    eig = np.linalg.eigvalsh(np.cov(X, rowvar=False))  # ascending, like the components
    np.testing.assert_allclose(variance, eig[-3:], rtol=1e-10)
    np.testing.assert_allclose(total, np.trace(np.cov(X, rowvar=False)), rtol=1e-12)
    # Each value is the variance of the data along its component.
    np.testing.assert_allclose(pca.transform(X).var(axis=0, ddof=1), variance, rtol=1e-10)



@pytest.mark.parametrize(("make_model", "count"), [
    (lambda it, tol: q.LassoRegression(0.5, it, tol), _native.penalized_n_iter),
    (lambda it, tol: q.LassoRegression(0.5, it, tol, q.LassoSolverMode.ADMM), _native.penalized_n_iter),
    (lambda it, tol: q.ElasticnetRegression(0.5, 0.5, it, tol), _native.penalized_n_iter),
    (lambda it, tol: q.LogisticRegression(q.LogisticRegressionSolverType.LBFGS, 1.0, tol, it),
     _native.logistic_n_iter),
    (lambda it, tol: q.LogisticRegression(q.LogisticRegressionSolverType.NEWTON, 1.0, tol, it),
     _native.logistic_n_iter),
], ids=["lasso-fista", "lasso-admm", "elasticnet", "logistic-lbfgs", "logistic-newton"])
def test_iteration_counts(make_model, count):
    X, y = clean_data("LogisticRegression", n=60, m=4, seed=6)
    capped = make_model(3, 1e-300)  # cannot meet the tolerance: runs to the cap
    assert count(capped) == 0
    capped.fit(X, y)
    assert count(capped) == 3
    loose = make_model(500, 1e-3)
    loose.fit(X, y)
    assert 1 <= count(loose) < 500
    assert count(_native.loads(_native.dumps(loose))) == count(loose)
    # A refused fit keeps the count of the model it leaves in place.
    with pytest.raises(ValueError):
        loose.fit(np.asfortranarray(np.full((5, 4), np.nan)), np.zeros(5))
    assert 1 <= count(loose) < 500


# ---- type stubs ---------------------------------------------------------------


def load_stub_generator():
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "tools" / "gen_stubs.py"
    spec = importlib.util.spec_from_file_location("gen_stubs", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("module_name", ["c_quorbin_core", "quorbin._native"])
def test_committed_stubs_match_the_built_module(module_name):
    import ast
    import importlib

    gen = load_stub_generator()
    committed = gen.TARGETS[module_name].read_text()
    assert gen.render_module(module_name) == committed, (
        f"{gen.TARGETS[module_name].name} is stale: run tools/gen_stubs.py after a build")
    # The stub is valid Python and declares every public name of the module.
    tree = ast.parse(committed)
    declared = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    declared |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    module = importlib.import_module(module_name)
    public = {name for name in dir(module) if not name.startswith("_")}
    assert public <= declared, public - declared
    # Keyword names render as in the module, except a Python keyword.
    assert "lambda_: float" in committed or module_name != "c_quorbin_core"


def test_stubs_are_installed_beside_the_modules():
    import importlib
    import pathlib

    for module_name, stub in (("c_quorbin_core", "c_quorbin_core.pyi"),
                              ("quorbin._native", "_native.pyi"), ("quorbin._native", "py.typed")):
        path = pathlib.Path(importlib.import_module(module_name).__file__).parent / stub
        assert path.is_file(), path
