"""Scaling out on a local Dask cluster: model search and blockwise prediction.

1. Model searches through joblib's Dask backend, on 1 and then 2 worker
   processes (one thread each): wall time and speed-up, quorbin beside
   scikit-learn (and scikit-learn-intelex when it is installed) on the same
   cluster. A 5 x 5 grid search (C x tol, 3-fold) of LogisticRegression on
   100,000 x 50; a randomized search (8 settings, 3-fold) of a 50-tree
   forest on 50,000 x 20; cross_validate (10-fold) of a three-class
   LogisticRegression on 100,000 x 50. With one worker the search runs in
   the worker process (joblib never dispatches to a backend of one worker
   thread: it would run the search in the client process, on every core).
2. Blockwise prediction of a random forest (fitted in memory on a sample)
   over a 20,000,000 x 20 Dask array generated chunk by chunk on the workers:
   rows per second, and the client process's peak resident memory above its
   level before the run, which stays flat because only per-class counts
   come back and the model's state leaves the client as a pickle buffer
   (protocol 5), not as copies inside the graph's pickles. Each model
   first predicts a small Dask array, so that the client's one-time
   allocations for its first graphs are not charged to whichever library
   runs first.

    python benchmarks/dask_scaling.py            # full sizes
    python benchmarks/dask_scaling.py --quick    # 10,000 x 50 search, 2,000,000 rows

Ratios are quorbin / the faster reference (below 1 means quorbin is faster).
The cluster listens on 127.0.0.1 only and is closed at the end.
"""
from __future__ import annotations

import argparse
import threading
import time
import warnings

import numpy as np


def _references():
    """Name -> LogisticRegression and RandomForestClassifier classes of the
    reference libraries available here."""
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.linear_model import LogisticRegression

    refs = {"scikit-learn": (LogisticRegression, RandomForestClassifier)}
    try:
        from sklearnex.ensemble import RandomForestClassifier as XRandomForest
        from sklearnex.linear_model import LogisticRegression as XLogistic

        refs["scikit-learn-intelex"] = (XLogistic, XRandomForest)
    except ImportError:
        pass
    return refs


def _cluster(n_workers):
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=n_workers, processes=True, threads_per_worker=1,
                           host="127.0.0.1", dashboard_address=None)
    return cluster, Client(cluster)


def _warm(client):
    # Imports on the workers are not part of what is measured.
    def imports():
        import sklearn.linear_model  # noqa: F401
        import sklearn.model_selection  # noqa: F401

        import quorbin.ensemble  # noqa: F401
        import quorbin.linear_model  # noqa: F401
    client.run(imports)


def _on_cluster(fit, sides, repeats):
    """Best wall time of fit(cls) per library and worker count. joblib
    runs a search in the calling process whenever the backend offers it a
    single worker thread (whatever n_jobs asks), which would time a local
    run on every core of the client machine against the cluster run. The
    one-worker figure is therefore the search run inside the worker process
    (joblib runs it there on the worker's single thread); the two-worker
    figure is the search dispatched by the client through joblib's Dask
    backend."""
    import joblib

    times = {}
    for workers in (1, 2):
        cluster, client = _cluster(workers)
        try:
            _warm(client)
            # Repeats interleaved between the libraries; the best of them is
            # the least disturbed by other load on the machine.
            for _ in range(repeats):
                for name, cls in sides.items():
                    t0 = time.perf_counter()
                    if workers == 1:
                        client.submit(_quietly, fit, cls, pure=False).result()
                    else:
                        with joblib.parallel_backend("dask"):
                            _quietly(fit, cls)
                    elapsed = time.perf_counter() - t0
                    times[name, workers] = min(times.get((name, workers), elapsed), elapsed)
        finally:
            client.close()
            cluster.close()
    return times


def _quietly(fit, cls):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # convergence notes of the loose settings
        fit(cls)


def _report(title, sides, times):
    print(f"\n{title}")
    print(f"{'library':<22}{'1 worker s':>12}{'2 workers s':>13}{'speed-up':>10}")
    for name in sides:
        t1, t2 = times[name, 1], times[name, 2]
        print(f"{name:<22}{t1:>12.2f}{t2:>13.2f}{t1 / t2:>10.2f}")
    others = [times[name, 2] for name in sides if name != "quorbin"]
    if others:
        print(f"ratio quorbin / fastest reference, 2 workers: {times['quorbin', 2] / min(others):.2f}")


def grid_search(n_samples, n_features, repeats):
    from sklearn.datasets import make_classification
    from sklearn.model_selection import GridSearchCV

    from quorbin.linear_model import LogisticRegression

    X, y = make_classification(n_samples=n_samples, n_features=n_features, n_informative=20,
                               random_state=0)
    grid = {"C": list(np.logspace(-3, 1, 5)), "tol": [1e-2, 1e-3, 1e-4, 1e-5, 1e-6]}
    sides = {"quorbin": LogisticRegression}
    sides.update({name: classes[0] for name, classes in _references().items()})
    times = _on_cluster(
        lambda cls: GridSearchCV(cls(max_iter=200), grid, cv=3, n_jobs=-1).fit(X, y), sides,
        repeats)
    _report(f"Grid search 5 x 5, 3-fold, LogisticRegression on {n_samples} x {n_features} "
            f"(best of {repeats})", sides, times)


def forest_search(n_samples, n_features, repeats):
    from scipy.stats import randint
    from sklearn.datasets import make_classification
    from sklearn.model_selection import RandomizedSearchCV

    from quorbin.ensemble import RandomForestClassifier

    X, y = make_classification(n_samples=n_samples, n_features=n_features, n_informative=10,
                               random_state=1)
    space = {"max_depth": randint(4, 12), "min_samples_leaf": randint(1, 20),
             "max_features": [0.3, "sqrt", None]}
    sides = {"quorbin": RandomForestClassifier}
    sides.update({name: classes[1] for name, classes in _references().items()})
    times = _on_cluster(
        lambda cls: RandomizedSearchCV(cls(n_estimators=50, random_state=0), space, n_iter=8,
                                       cv=3, random_state=0, n_jobs=-1).fit(X, y),
        sides, repeats)
    _report(f"Randomized search, 8 settings, 3-fold, RandomForestClassifier(50) on {n_samples} x "
            f"{n_features} (best of {repeats})", sides, times)


def cross_validation(n_samples, n_features, repeats):
    from sklearn.datasets import make_classification
    from sklearn.model_selection import cross_validate

    from quorbin.linear_model import LogisticRegression

    X, y = make_classification(n_samples=n_samples, n_features=n_features, n_informative=20,
                               n_classes=3, random_state=2)
    sides = {"quorbin": LogisticRegression}
    sides.update({name: classes[0] for name, classes in _references().items()})
    times = _on_cluster(
        lambda cls: cross_validate(cls(max_iter=300), X, y, cv=10, n_jobs=-1), sides, repeats)
    _report(f"cross_validate, 10-fold, LogisticRegression (3 classes) on {n_samples} x "
            f"{n_features} (best of {repeats})", sides, times)


class _PeakRSS:
    """Samples this process's resident memory in a thread while active."""

    def __init__(self, interval=0.02):
        import psutil

        self._proc = psutil.Process()
        self._interval = interval
        self.base = self.peak = self._proc.memory_info().rss

    def __enter__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self._proc.memory_info().rss)
            time.sleep(self._interval)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    @property
    def rise_mib(self):
        return (self.peak - self.base) / 2**20


def blockwise_forest(n_rows, n_features=20, chunk=250_000):
    import dask
    import dask.array as da

    import quorbin.dask
    from quorbin.ensemble import RandomForestClassifier

    rng = np.random.default_rng(0)
    sample = rng.standard_normal((20_000, n_features))
    labels = (sample[:, 0] + sample[:, 1] * sample[:, 2] > 0).astype(int)
    settings = dict(n_estimators=50, max_depth=10, random_state=0)
    models = {"quorbin": RandomForestClassifier(**settings).fit(sample, labels)}
    for name, classes in _references().items():
        models[name] = classes[1](**settings).fit(sample, labels)

    cluster, client = _cluster(2)
    results = {}
    try:
        _warm(client)
        # Each model predicts a small array once before the measurements: the
        # client's first graphs allocate serialisation and comms buffers sized
        # to their largest message (a few MiB, kept for later graphs), which
        # would otherwise be charged to whichever library runs first. Nothing
        # stays on the workers in between: the measured run ships the model
        # again.
        for model in models.values():
            X = da.random.default_rng(2).standard_normal((4 * chunk, n_features),
                                                         chunks=(chunk, n_features))
            dask.compute(da.bincount(quorbin.dask.predict(model, X), minlength=2))
        for name, model in models.items():
            # Generated on the workers block by block; never held whole anywhere.
            X = da.random.default_rng(1).standard_normal((n_rows, n_features), chunks=(chunk, n_features))
            counts = da.bincount(quorbin.dask.predict(model, X), minlength=2)
            with _PeakRSS() as rss:
                t0 = time.perf_counter()
                (totals,) = dask.compute(counts)
                elapsed = time.perf_counter() - t0
            assert totals.sum() == n_rows
            results[name] = (elapsed, rss.rise_mib)
    finally:
        client.close()
        cluster.close()
    print(f"\nBlockwise RandomForestClassifier (50 trees, depth 10) predict over {n_rows} x {n_features}, "
          f"chunks of {chunk} rows, 2 workers")
    print(f"{'library':<22}{'s':>9}{'rows/s':>14}{'client peak +MiB':>18}")
    for name, (elapsed, rise) in results.items():
        print(f"{name:<22}{elapsed:>9.2f}{n_rows / elapsed:>14,.0f}{rise:>18.1f}")
    best = min(results[name][0] for name in results if name != "quorbin")
    print(f"ratio quorbin / fastest reference: {results['quorbin'][0] / best:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes (smoke run)")
    args = parser.parse_args()
    if args.quick:
        grid_search(10_000, 50, repeats=3)
        forest_search(5_000, 20, repeats=2)
        cross_validation(10_000, 50, repeats=2)
        blockwise_forest(2_000_000)
    else:
        grid_search(100_000, 50, repeats=2)
        forest_search(50_000, 20, repeats=2)
        cross_validation(100_000, 50, repeats=2)
        blockwise_forest(20_000_000)


if __name__ == "__main__":
    main()
