"""Objects used from several Python threads at once, and memory held flat
over repeated calls."""
import os
import threading

import numpy as np
import pytest

import c_quorbin_core as q
from estimator_table import available, clean_data, fit_and_outputs, sane

# Estimators whose fit draws from a non-deterministic source; their results
# are compared by quality rather than value.
NONDETERMINISTIC = {"KMeans"}


def outputs_of(name, seed):
    X, y = clean_data(name, n=200, m=4, seed=seed)
    return fit_and_outputs(name, sane(name), X, y)


@pytest.mark.parametrize("name", available())
def test_own_object_per_thread_gives_the_results_of_a_lone_call(name):
    if name in NONDETERMINISTIC:
        pytest.skip("fit is not reproducible by design; covered by its family's tests")
    seeds = [0, 1, 2, 3, 0, 1, 2, 3]
    alone = {seed: outputs_of(name, seed) for seed in set(seeds)}
    results = [None] * len(seeds)
    errors = []
    barrier = threading.Barrier(len(seeds))

    def work(slot, seed):
        try:
            barrier.wait()
            for _ in range(3):
                results[slot] = outputs_of(name, seed)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i, s)) for i, s in enumerate(seeds)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for slot, seed in enumerate(seeds):
        for got, expected in zip(results[slot], alone[seed]):
            np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)


def _rss_mib():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


@pytest.mark.skipif(os.environ.get("QUORBIN_SANITIZED") == "1",
                    reason="AddressSanitizer holds freed memory in quarantine")
@pytest.mark.parametrize("name", available())
def test_repeated_calls_keep_memory_flat(name):
    X, y = clean_data(name, n=600, m=40, seed=5)
    obj = sane(name)

    def cycle(count):
        for _ in range(count):
            fit_and_outputs(name, obj, X, y)
            for bad in (np.zeros((3, 7)), np.zeros(5)):  # failing calls must not leak either
                try:
                    obj.predict(bad) if hasattr(obj, "predict") else obj.transform(bad)
                except (ValueError, RuntimeError, TypeError):
                    pass

    cycle(20)  # warm-up: allocator pools, thread pools, lazy imports
    before = _rss_mib()
    cycle(100)
    growth = _rss_mib() - before
    # Each cycle copies the 190 KiB input several times: a leak of even one
    # input copy per cycle would show as about 19 MiB.
    assert growth < 12, f"{name}: resident memory grew by {growth:.1f} MiB"


@pytest.mark.parametrize("nested, raise_error", [(False, False), (True, False), (False, True),
                                                 (True, True)])
def test_blas_runs_single_threaded_inside_parallel_loops_only(nested, raise_error):
    native = pytest.importorskip("quorbin._native")
    outside = native.get_blas_threads()
    if outside < 2:
        pytest.skip("OpenBLAS runs one thread here: nothing to hold back")
    if raise_error:
        with pytest.raises(RuntimeError, match="raised inside a parallel loop"):
            native.blas_threads_in_parallel_loop(64, nested=nested, raise_error=True)
    else:
        assert native.blas_threads_in_parallel_loop(64, nested=nested) == 1
    # The count comes back after the outermost loop, on every way out of it.
    assert native.get_blas_threads() == outside


def test_blas_keeps_its_threads_in_loops_when_onetbb_runs_one_thread():
    native = pytest.importorskip("quorbin._native")
    outside = native.get_blas_threads()
    native.set_tbb_thread_limit(1)
    try:
        assert native.blas_threads_in_parallel_loop(16) == outside
    finally:
        native.set_tbb_thread_limit(None)


def _thread_masks():
    masks = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            masks[int(tid)] = frozenset(os.sched_getaffinity(int(tid)))
        except OSError:  # the thread ended meanwhile
            pass
    return masks


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs Linux's /proc")
def test_parallel_loops_leave_every_thread_affinity_as_it_was():
    # A pool thread that wakes on its caller's CPU moves off it through its
    # affinity mask, and must get its own mask back: one set by the user
    # included. Idle pauses make the wake on the caller's CPU likely.
    import time
    X = np.asfortranarray(np.random.default_rng(0).standard_normal((200_000, 20)))
    y = X @ np.arange(20.0)
    cpus = sorted(os.sched_getaffinity(0))
    q.LinearRegression().fit(X, y)  # starts the pool
    before = _thread_masks()
    for _ in range(5):
        time.sleep(0.05)
        q.LinearRegression().fit(X, y)
    after = _thread_masks()
    assert all(after[tid] == before[tid] for tid in before if tid in after)
    if len(cpus) < 2:
        return
    # A mask set by the user on every thread but the caller survives too.
    main = threading.get_native_id()
    narrowed = frozenset(cpus[:2])
    try:
        for tid in before:
            if tid != main:
                os.sched_setaffinity(tid, narrowed)
        for _ in range(5):
            time.sleep(0.05)
            q.LinearRegression().fit(X, y)
        after = _thread_masks()
        assert all(after[tid] == narrowed for tid in before if tid != main and tid in after)
        assert after[main] == before[main]
    finally:
        for tid, mask in before.items():
            try:
                os.sched_setaffinity(tid, mask)
            except OSError:
                pass
