"""The two native thread pools (oneTBB's workers, OpenBLAS's threads) under
threadpoolctl, and the thread count worker processes start with."""
import os
import subprocess
import sys

import numpy as np
import pytest
import threadpoolctl

import c_quorbin_core as q
import quorbin  # noqa: F401  (registers the oneTBB controller)
from quorbin import _native, _threads


@pytest.fixture
def own_limits():
    """Puts both pools back as the process started, whatever the test did."""
    blas, tbb = _native.get_blas_threads(), _native.get_tbb_thread_limit()
    yield
    _native.set_tbb_thread_limit(None if tbb == _native.tbb_default_concurrency() else tbb)
    _native.set_blas_threads(blas)


def _entries(internal_api, path):
    real = os.path.realpath(path)
    return [lib for lib in threadpoolctl.threadpool_info()
            if lib["internal_api"] == internal_api and os.path.realpath(lib["filepath"]) == real]


def _forest_fit():
    rng = np.random.default_rng(0)
    X = np.asfortranarray(rng.normal(size=(3000, 8)))
    y = (X[:, 0] + X[:, 1] > 0).astype(float)
    q.RandomForestClassification(16, 6, 1, 2, 0.0, 64, 32, q.Gini, q.Histogram, 0, 1, 1).fit(X, y)


def test_threadpool_info_lists_the_pools_of_the_libraries_we_link():
    paths = _native.runtime_libraries()
    tbb = _entries("onetbb", paths["tbb"])
    blas = _entries("openblas", paths["openblas"])
    assert len(tbb) == 1 and len(blas) == 1, threadpoolctl.threadpool_info()
    assert tbb[0]["user_api"] == "tbb"
    assert tbb[0]["version"]
    assert tbb[0]["num_threads"] == _native.get_tbb_thread_limit()
    assert blas[0]["num_threads"] == _native.get_blas_threads()


def test_the_census_sees_workers_when_nothing_limits_them(own_limits):
    # Without this, the one-thread checks below could pass by never seeing
    # a worker at all.
    if _native.tbb_default_concurrency() < 2:
        pytest.skip("one core: oneTBB starts no worker")
    _native.set_tbb_thread_limit(None)
    # A worker may be slow to wake on a loaded machine: a few tries.
    probes = [_native.parallel_probe(256) for _ in range(5)]
    censuses = [_native.pool_threads_during(lambda: _native.parallel_probe(256)) for _ in range(5)]
    assert max(probes) >= 2
    assert max(censuses) >= 2


def test_threadpool_limits_one_runs_a_fit_on_the_calling_thread_only(own_limits):
    paths = _native.runtime_libraries()
    before = (_native.get_tbb_thread_limit(), _native.get_blas_threads())
    with threadpoolctl.threadpool_limits(1):
        assert _entries("onetbb", paths["tbb"])[0]["num_threads"] == 1
        assert _entries("openblas", paths["openblas"])[0]["num_threads"] == 1
        assert _native.get_tbb_thread_limit() == 1
        assert _native.get_blas_threads() == 1
        assert _native.parallel_probe(256) == 1
        assert _native.pool_threads_during(_forest_fit) == 1
    assert (_native.get_tbb_thread_limit(), _native.get_blas_threads()) == before


def test_limits_for_one_api_leave_the_other_pool_alone(own_limits):
    blas = _native.get_blas_threads()
    with threadpoolctl.threadpool_limits(1, user_api="tbb"):
        assert _native.get_tbb_thread_limit() == 1
        assert _native.get_blas_threads() == blas


def test_a_new_limit_replaces_the_previous_one(own_limits):
    _native.set_tbb_thread_limit(1)
    _native.set_tbb_thread_limit(2)
    assert _native.get_tbb_thread_limit() == 2  # not the smaller of the two
    _native.set_tbb_thread_limit(np.int64(1))
    assert _native.get_tbb_thread_limit() == 1
    _native.set_tbb_thread_limit(None)
    assert _native.get_tbb_thread_limit() == _native.tbb_default_concurrency()


@pytest.mark.parametrize("setter", ["set_tbb_thread_limit", "set_blas_threads"])
@pytest.mark.parametrize("bad, error", [
    (0, ValueError), (-3, ValueError), (-(2 ** 80), ValueError),
    (2.0, TypeError), ("2", TypeError),
])
def test_bad_thread_counts_raise_and_keep_the_limit(own_limits, setter, bad, error):
    _native.set_tbb_thread_limit(1)
    _native.set_blas_threads(1)
    with pytest.raises(error):
        getattr(_native, setter)(bad)
    assert _native.get_tbb_thread_limit() == 1
    assert _native.get_blas_threads() == 1


def test_a_huge_thread_count_is_capped_not_allocated(own_limits):
    _native.set_tbb_thread_limit(2 ** 80)
    assert 1 <= _native.get_tbb_thread_limit() <= 1 << 16
    _forest_fit()


@pytest.mark.parametrize("environ, limit", [
    ({}, None),
    ({"OMP_NUM_THREADS": "3"}, 3),
    ({"OMP_NUM_THREADS": " 2 "}, 2),
    ({"OMP_NUM_THREADS": "4,2"}, 4),  # OpenMP's nested form: the outer level counts
    ({"OMP_NUM_THREADS": ""}, None),
    ({"OMP_NUM_THREADS": "0"}, None),
    ({"OMP_NUM_THREADS": "-2"}, None),
    ({"OMP_NUM_THREADS": "two"}, None),
])
def test_environment_thread_limit(environ, limit):
    assert _threads.environment_thread_limit(environ) == limit


def _limits_in_fresh_interpreter(env):
    code = ("import quorbin; from quorbin import _native; "
            "print(_native.get_tbb_thread_limit(), _native.parallel_probe(64), _native.tbb_default_concurrency())")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, timeout=120)
    return [int(v) for v in out.stdout.split()]


def test_import_applies_omp_num_threads_to_onetbb():
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    limit, used, default = _limits_in_fresh_interpreter({**env, "OMP_NUM_THREADS": "1"})
    assert (limit, used) == (1, 1)
    limit, _, default = _limits_in_fresh_interpreter(env)
    assert limit == default


def test_joblib_loky_workers_start_with_their_share_of_the_cores():
    import joblib
    from joblib.externals.loky import get_reusable_executor

    def pools():
        from quorbin import _native as native
        return native.get_tbb_thread_limit(), native.get_blas_threads()

    try:
        got = joblib.Parallel(n_jobs=2, backend="loky")(joblib.delayed(pools)() for _ in range(2))
    finally:
        get_reusable_executor().shutdown(wait=True)
    share = max(1, joblib.cpu_count() // 2)
    assert got == [(share, share)] * 2


# --------------------------------------------------- the interpreter lock


def _forest_data(n=20_000, m=20):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(n, m))
    return X, (X[:, 0] * X[:, 1] + X[:, 2] > 0).astype(int)


def test_a_fit_leaves_other_python_threads_running():
    # Another thread keeps running Python code through a native forest fit:
    # a heartbeat every millisecond ticks many times while it runs, where a
    # fit holding the interpreter lock would let it tick once or twice.
    import threading
    X, y = _forest_data()
    ticks, done = [0], threading.Event()

    def heartbeat():
        while not done.is_set():
            ticks[0] += 1
            done.wait(0.001)

    beat = threading.Thread(target=heartbeat)
    forest = quorbin.RandomForestClassifier(n_estimators=40, random_state=0)
    beat.start()
    try:
        start = ticks[0]
        forest.fit(X, y)
        during = ticks[0] - start
    finally:
        done.set()
        beat.join()
    assert during >= 20, during


def test_two_threads_fit_at_once():
    # While one thread fits a forest, another completes many small fits: the
    # two native fits overlap instead of taking turns.
    import threading
    X, y = _forest_data()
    Xs, ys = X[:300], y[:300]
    finished, completed = threading.Event(), [0]

    def small_fits():
        while not finished.is_set():
            quorbin.LogisticRegression().fit(Xs, ys)
            completed[0] += 1

    other = threading.Thread(target=small_fits)
    other.start()
    try:
        before = completed[0]
        quorbin.RandomForestClassifier(n_estimators=40, random_state=0).fit(X, y)
        overlapping = completed[0] - before
    finally:
        finished.set()
        other.join()
    assert overlapping >= 10, overlapping


@pytest.mark.parametrize("est, small", [
    (quorbin.LogisticRegression(tol=0.0, max_iter=10**6), {"max_iter": 20}),
    (quorbin.LogisticRegression(tol=0.0, max_iter=10**6, solver="newton-cg"), {"max_iter": 3}),
    (quorbin.RandomForestClassifier(n_estimators=10**5, max_depth=8, random_state=0),
     {"n_estimators": 3}),
], ids=["logistic-lbfgs", "logistic-newton", "forest"])
def test_ctrl_c_ends_a_fit_that_released_the_lock(est, small):
    # A fit that runs for minutes (ten classes on 200,000 rows at no
    # tolerance, or 100,000 trees checked for it between waves of a few) ends
    # within moments of Ctrl-C, and the
    # estimator keeps the model it had.
    import time
    from sklearn.base import clone
    from interrupts import interrupt_main_after
    rng = np.random.default_rng(2)
    X = rng.normal(size=(200_000, 20))
    y = np.digitize(X[:, 0] + 0.5 * rng.normal(size=len(X)), np.linspace(-1.5, 1.5, 9))
    model = clone(est).set_params(**small).fit(X[:500], y[:500])
    before = model.predict(X[:50])
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        with interrupt_main_after(0.2):
            model.set_params(**est.get_params()).fit(X, y)
    assert time.monotonic() - start < 5
    np.testing.assert_array_equal(model.predict(X[:50]), before)


def test_one_estimator_fitted_from_two_threads_ends_with_one_whole_model():
    # The fits of one object take turns; the model left is one of the two
    # whole models (never coefficients of one fit beside the intercept or
    # classes of the other).
    import threading
    from sklearn.base import clone
    from sklearn.datasets import load_iris, load_wine
    data = [load_iris(return_X_y=True), load_wine(return_X_y=True)]
    for est in (quorbin.LogisticRegression(max_iter=500),
                quorbin.RandomForestClassifier(n_estimators=20, random_state=0)):
        references = [clone(est).fit(X, y) for X, y in data]
        for _ in range(5):
            threads = [threading.Thread(target=est.fit, args=d) for d in data]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            which = [r for r in references if r.n_features_in_ == est.n_features_in_]
            assert len(which) == 1
            X = data[references.index(which[0])][0]
            np.testing.assert_array_equal(est.classes_, which[0].classes_)
            np.testing.assert_array_equal(est.predict_proba(X), which[0].predict_proba(X))


def _front_forest_fit(n_jobs=None):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3000, 8))
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    params = {} if n_jobs is None else {"n_jobs": n_jobs}
    quorbin.RandomForestClassifier(n_estimators=16, random_state=0, **params).fit(X, y)


def test_a_call_thread_limit_binds_this_threads_calls_only(own_limits):
    from quorbin._base import native_threads

    if _native.tbb_default_concurrency() < 2:
        pytest.skip("one core: oneTBB starts no worker")
    _native.set_tbb_thread_limit(None)
    before = (_native.get_tbb_thread_limit(), _native.get_blas_threads())
    seen_elsewhere = []
    with native_threads(1):
        assert _native.pool_threads_during(_front_forest_fit) == 1
        # The process-wide limits are untouched, and another thread has no
        # limit of its own.
        assert (_native.get_tbb_thread_limit(), _native.get_blas_threads()) == before
        import threading

        other = threading.Thread(
            target=lambda: seen_elsewhere.append(_native.exchange_call_thread_limit(None)))
        other.start()
        other.join()
    assert seen_elsewhere == [None]
    # Gone after the block, also when the block raised.
    with pytest.raises(RuntimeError):
        with native_threads(1):
            raise RuntimeError
    assert _native.exchange_call_thread_limit(None) is None
    assert max(_native.pool_threads_during(_front_forest_fit) for _ in range(5)) >= 2


def _with_n_jobs():
    return [cls for cls in (getattr(quorbin, name) for name in quorbin.__all__)
            if isinstance(cls, type) and "n_jobs" in cls().get_params()]


@pytest.mark.parametrize("cls", _with_n_jobs(), ids=lambda c: c.__name__)
def test_n_jobs_one_fits_on_the_calling_thread(cls, own_limits):
    from sklearn.datasets import load_iris

    X, y = load_iris(return_X_y=True)
    X = np.repeat(X, 20, axis=0)
    y = np.repeat(y, 20)
    est = cls(n_jobs=1)
    assert _native.pool_threads_during(lambda: est.fit(X, y)) == 1


@pytest.mark.parametrize("n_jobs, expected", [(None, None), (-1, None), (1, 1), (3, 3),
                                              (-(os.cpu_count() or 1) - 5, 1)])
def test_n_jobs_as_a_thread_count(n_jobs, expected):
    from quorbin._base import thread_count_for

    assert thread_count_for(n_jobs) == expected


def test_n_jobs_zero_is_refused():
    from quorbin._base import thread_count_for

    with pytest.raises(ValueError, match="n_jobs == 0"):
        thread_count_for(0)
