"""quorbin estimators on Dask: model search through joblib's Dask backend,
blockwise prediction over Dask arrays and DataFrames, the hand-over of a
model fitted in memory, and failures as Dask reports them.

One local cluster (two single-threaded worker processes on 127.0.0.1) serves
the whole module and is closed after it."""
import copyreg
import os
import pickle
import struct
import sys
import zlib

import cloudpickle
import dask
import dask.array as da
import dask.dataframe as dd
import joblib
import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster
from distributed.scheduler import KilledWorker
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, RandomizedSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import quorbin.dask
from quorbin.cluster import KMeans
from quorbin.decomposition import PCA
from quorbin.ensemble import RandomForestClassifier
from quorbin.linear_model import LogisticRegression

# Functions of this module run on the workers, which cannot import it.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def client():
    # The nanny writes its workers' thread variables into this process's
    # environment; later tests must not inherit them.
    environ = dict(os.environ)
    # No retries of a task whose worker died: the death is reported at once.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                               host="127.0.0.1", dashboard_address=None)
    try:
        with Client(cluster) as c:
            yield c
    finally:
        cluster.close()
        os.environ.clear()
        os.environ.update(environ)


@pytest.fixture(scope="module")
def cancer():
    X, y = load_breast_cancer(return_X_y=True)
    return StandardScaler().fit_transform(X), y


def _pools():
    import threadpoolctl

    from quorbin import _native
    tbb = [lib["num_threads"] for lib in threadpoolctl.threadpool_info() if lib["user_api"] == "tbb"]
    return _native.get_tbb_thread_limit(), _native.get_blas_threads(), tbb


def test_workers_start_with_one_thread_per_pool(client):
    for limit, blas, listed in client.run(_pools).values():
        assert (limit, blas, listed) == (1, 1, [1])


SEARCHES = {
    "grid: scaler, PCA and logistic regression": lambda: GridSearchCV(
        make_pipeline(StandardScaler(), PCA(), LogisticRegression(max_iter=200)),
        {"pca__n_components": [3, 8], "logisticregression__C": [0.05, 1.0]}, cv=3),
    "randomized: forest": lambda: RandomizedSearchCV(
        RandomForestClassifier(n_estimators=8, random_state=0),
        {"max_depth": [2, 4, 8], "min_samples_leaf": [1, 5], "max_features": [2, 4]},
        n_iter=4, cv=3, random_state=0),
    "grid: k-means": lambda: GridSearchCV(
        KMeans(random_state=0, n_init=1), {"n_clusters": [2, 3, 4]}, cv=3),
}


@pytest.mark.parametrize("make_search", SEARCHES.values(), ids=SEARCHES.keys())
def test_search_on_the_cluster_matches_the_local_search(client, make_search):
    X, y = load_breast_cancer(return_X_y=True)
    local = make_search().set_params(n_jobs=1).fit(X, y)
    with joblib.parallel_backend("dask"):
        remote = make_search().set_params(n_jobs=-1).fit(X, y)
    for key in ("params", "mean_test_score", "std_test_score", "rank_test_score"):
        assert list(remote.cv_results_[key]) == list(local.cv_results_[key]), key
    assert remote.best_params_ == local.best_params_
    np.testing.assert_array_equal(remote.predict(X), local.predict(X))


def _iris_models():
    X, y = load_iris(return_X_y=True)
    return X, {
        "logistic": LogisticRegression(max_iter=300).fit(X, y),
        "forest": RandomForestClassifier(n_estimators=12, random_state=0).fit(X, y),
        "pca": PCA(n_components=2).fit(X),
        "kmeans": KMeans(n_clusters=3, random_state=0, n_init=1).fit(X),
    }


@pytest.fixture(scope="module")
def iris_models():
    return _iris_models()


BLOCKWISE = [("logistic", "predict"), ("logistic", "predict_proba"),
             ("forest", "predict"), ("forest", "predict_proba"),
             ("pca", "transform"), ("kmeans", "predict"), ("kmeans", "transform")]


@pytest.mark.parametrize("name, method", BLOCKWISE)
def test_blockwise_over_a_dask_array_equals_the_whole_array(client, iris_models, name, method):
    X, models = iris_models
    model = models[name]
    expected = getattr(model, method)(X)
    # Uneven row chunks, and columns split so that blocks must be joined.
    Xd = da.from_array(X, chunks=((40, 40, 40, 30), (2, 2)))
    lazy = getattr(quorbin.dask, method)(model, Xd)
    assert lazy.shape == expected.shape and lazy.dtype == expected.dtype
    got = lazy.compute()
    assert got.shape == expected.shape
    if method == "predict":
        np.testing.assert_array_equal(got, expected)
    else:
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name, method", BLOCKWISE)
def test_blockwise_over_empty_blocks(client, iris_models, name, method):
    # A filter that leaves some blocks without rows, explicit empty chunks,
    # and a filter that leaves nothing at all; on the cluster and on threads.
    X, models = iris_models
    model = models[name]
    Xd = da.from_array(X, chunks=((50, 0, 100), (4,)))
    for lazy_X, rows in [(Xd, X), (Xd[Xd[:, 0] > 6.5], X[X[:, 0] > 6.5]),
                         (Xd[Xd[:, 0] > 100], X[:0])]:
        expected = getattr(model, method)(rows) if len(rows) else None
        for scheduler in (None, "threads"):
            got = getattr(quorbin.dask, method)(model, lazy_X).compute(scheduler=scheduler)
            if expected is None:
                width = getattr(model, method)(X[:1]).shape[1:]
                assert got.shape == (0, *width)
                assert got.dtype == getattr(model, method)(X[:1]).dtype
            else:
                np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
    frame = dd.from_pandas(pd.DataFrame(X, columns=list("abcd")), npartitions=3)
    filtered = frame[frame["a"] > 6.5]
    got = getattr(quorbin.dask, method)(model, filtered).compute()
    expected = getattr(model, method)(X[X[:, 0] > 6.5])
    np.testing.assert_allclose(np.asarray(got), expected, rtol=1e-12, atol=1e-12)


def test_blockwise_over_a_dask_dataframe_keeps_its_index(client):
    X, y = load_iris(return_X_y=True, as_frame=True)
    X.index = X.index * 10 + 7
    model = LogisticRegression(max_iter=300).fit(X, y)
    ddf = dd.from_pandas(X, npartitions=4)

    labels = quorbin.dask.predict(model, ddf).compute()
    assert isinstance(labels, pd.Series)
    pd.testing.assert_index_equal(labels.index, X.index)
    np.testing.assert_array_equal(labels.to_numpy(), model.predict(X))

    proba = quorbin.dask.predict_proba(model, ddf).compute()
    assert list(proba.columns) == list(model.classes_)
    pd.testing.assert_index_equal(proba.index, X.index)
    np.testing.assert_allclose(proba.to_numpy(), model.predict_proba(X), rtol=1e-12, atol=1e-12)

    pca = PCA(n_components=2).fit(X)
    scores = quorbin.dask.transform(pca, ddf).compute()
    assert list(scores.columns) == list(pca.get_feature_names_out())
    np.testing.assert_allclose(scores.to_numpy(), pca.transform(X), rtol=1e-12, atol=1e-12)


def test_a_model_fitted_on_a_sample_serves_a_dask_pipeline(client):
    from dask_ml.wrappers import ParallelPostFit

    # A data set too large to collect, made block by block on the workers.
    rs = da.random.RandomState(7)
    X = rs.normal(size=(40_000, 6), chunks=(5_000, 6))
    y = (X[:, 0] - 2 * X[:, 1] + 0.5 * rs.normal(size=40_000, chunks=5_000) > 0).astype(int)
    X_sample, y_sample = dask.compute(X[:2_000], y[:2_000])

    model = make_pipeline(StandardScaler(), LogisticRegression()).fit(X_sample, y_sample)
    accuracy = (quorbin.dask.predict(model, X) == y).mean()

    # dask_ml's wrapper fits in memory the same way and predicts blockwise.
    wrapped = ParallelPostFit(make_pipeline(StandardScaler(), LogisticRegression()))
    wrapped.fit(X_sample, y_sample)
    agreement = (wrapped.predict(X) == quorbin.dask.predict(model, X)).mean()

    accuracy, agreement = dask.compute(accuracy, agreement)
    X_all, y_all = dask.compute(X, y)
    assert accuracy == pytest.approx((model.predict(X_all) == y_all).mean(), abs=1e-12)
    assert accuracy > 0.9
    assert agreement == 1.0


def _foreign_version(model):
    """Pickle bytes of `model` whose native state claims another format version."""
    def bump(blob):
        blob = bytes(blob)
        assert blob[:8] == b"QRBNSTAT"
        body = bytearray(blob[:-4])
        body[8:12] = struct.pack("<I", struct.unpack("<I", body[8:12])[0] + 1)
        return bytes(body) + struct.pack("<I", zlib.crc32(body) & 0xFFFFFFFF)

    state = model.__getstate__()
    core = state["_core_state"]
    state["_core_state"] = [bump(b) for b in core] if isinstance(core, list) else bump(core)

    class Foreign:
        def __reduce__(self):
            return copyreg._reconstructor, (type(model), object, None), state

    return pickle.dumps(Foreign())


def _predict_with(payload, X):
    return pickle.loads(payload).predict(X)


def test_a_model_of_another_version_fails_on_the_worker_with_a_clear_error(client, iris_models):
    X, models = iris_models
    payload = _foreign_version(models["forest"])
    with pytest.raises(ValueError, match="unsupported format version"):
        pickle.loads(payload)  # the same error locally ...
    with pytest.raises(ValueError, match="unsupported format version"):
        client.submit(_predict_with, payload, X).result()  # ... and from a worker


@pytest.mark.parametrize("call, error", [
    (lambda X, ms: quorbin.dask.predict(LogisticRegression(), X), NotFittedError),
    (lambda X, ms: quorbin.dask.predict(ms["logistic"], X.compute()), TypeError),
    (lambda X, ms: quorbin.dask.predict(ms["logistic"], X[:, 0]), ValueError),
    (lambda X, ms: quorbin.dask.predict(ms["logistic"], X[:, :3]), ValueError),  # 3 features, fitted on 4
    (lambda X, ms: quorbin.dask.transform(ms["logistic"], X), AttributeError),
])
def test_blockwise_errors_are_raised_before_anything_runs(iris_models, call, error):
    X, models = iris_models
    with pytest.raises(error):
        call(da.from_array(X, chunks=50), models)


def _die_on_last_block(block, block_info=None):
    if block_info[0]["chunk-location"][0] == block_info[0]["num-chunks"][0] - 1:
        os._exit(1)
    return block


def test_a_worker_dying_mid_prediction_is_reported_by_dask(client, iris_models):
    X, models = iris_models
    blocks = da.from_array(X, chunks=(50, 4)).map_blocks(_die_on_last_block, dtype=X.dtype)
    try:
        with pytest.raises(KilledWorker):
            quorbin.dask.predict(models["forest"], blocks).compute()
    finally:
        # The nannies restart the worker; later users of the cluster need it.
        client.wait_for_workers(2, timeout=120)
