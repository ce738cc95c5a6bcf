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
