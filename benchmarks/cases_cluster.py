"""KMeans (each iteration phase, and the k-d tree search) against scikit-learn.

Fit times are per iteration, on both sides fit time / iterations run: every
side starts from the SAME given centroids (k distinct samples), on the same
data, with tol = 0 and ``ITERS`` iterations at most (the data is one Gaussian
cloud, on which k-means creeps for longer than that, so every side runs
``ITERS``). Ours fits through ``quorbin._native.kmeans_fit_from``, which
skips the k-means++ seeding; what a fit spends before its first update
(scikit-learn's copy and centring of X, our Elkan and Hamerly initial
assignment) stays in the fit time of each side. Prediction is timed on the
training data. The intelex column is its Lloyd iteration (oneDAL has no
other) from the same centroids, whatever our algorithm; the limit line is
one iteration's distance product (2 n m k flops) and one read of X.

The seeding rows time our k-means++ seeding alone (a fit with max_iter = 0)
against scikit-learn's ``kmeans_plusplus`` with one trial per centroid, the
same algorithm (scikit-learn's KMeans default tries 2 + log k candidates per
centroid and keeps the best, a costlier variant); one unit is one fit.
"""
import numpy as np
import sklearn.cluster as sk

import c_quorbin_core as q
from harness import Case, Peer, Work
from quorbin import _native

ITERS = 20


def _data(n, m, seed=0):
    # One Gaussian cloud: k-means creeps on it for many iterations.
    X = np.random.default_rng(seed).standard_normal((n, m))
    return np.asfortranarray(X), np.ascontiguousarray(X)


def _ours(k, algorithm, use_kdtree, init, X):
    model = q.KMeans(k, ITERS, 0.0, algorithm, use_kdtree)
    _native.kmeans_fit_from(model, X, init)
    return model


def _theirs(k, algorithm, init, X):
    model = sk.KMeans(k, init=init, n_init=1, max_iter=ITERS, tol=0.0, algorithm=algorithm)
    model.fit(X)
    return model


def _peer(k, init, X):
    return Peer("sklearnex.cluster.KMeans",
                dict(n_clusters=k, init=init, n_init=1, max_iter=ITERS, tol=0.0,
                     algorithm="lloyd"),
                X, predict="predict", predict_X=X, units="n_iter_")


def _work(n, m, k):
    return Work(flops=2.0 * n * m * k, bytes=8.0 * n * m, kernel="dgemm",
                what="distance product + one read")


def _pairs():
    yield q.STANDARD, False, "lloyd", "STANDARD vs lloyd"
    yield q.ELKAN, False, "elkan", "ELKAN vs elkan"
    yield q.HAMERLY, False, "elkan", "HAMERLY vs elkan"
    yield q.STANDARD, True, "lloyd", "STANDARD kdtree vs lloyd"


def _start(Xc, k):
    n = Xc.shape[0]
    return Xc[np.random.default_rng(1).choice(n, k, replace=False)]


def _case(label, size, k, algorithm, kd, theirs, init, Xf, Xc):
    return Case(
        f"KMeans {label}", size,
        ours_fit=lambda: _ours(k, algorithm, kd, init, Xf),
        theirs_fit=lambda: _theirs(k, theirs, init, Xc),
        ours_predict=lambda mdl: mdl.predict(Xf),
        theirs_predict=lambda mdl: mdl.predict(Xc),
        ours_units=_native.kmeans_n_iter,
        theirs_units=lambda mdl: mdl.n_iter_,
        peer=_peer(k, init, Xc),
        work=_work(Xc.shape[0], Xc.shape[1], k),
    )


def _seeding(k, Xf, Xc):
    def ours():
        model = q.KMeans(k, 0, 0.0)
        model.fit(Xf)
        return model

    return Case(
        "KMeans k-means++ seeding", f"{Xc.shape[0]}x{Xc.shape[1]} k{k}",
        ours_fit=ours,
        theirs_fit=lambda: sk.kmeans_plusplus(Xc, k, n_local_trials=1),
        note="one fit of the seeding alone; scikit-learn's kmeans_plusplus, 1 trial",
    )


def _greedy_seeding(k, Xf, Xc):
    from quorbin import _bridge

    trials = _bridge.kmeans_plusplus_trials(k)
    uniforms = np.random.RandomState(0).uniform(size=(k - 1, trials))
    return Case(
        "KMeans greedy k-means++ seeding (front)", f"{Xc.shape[0]}x{Xc.shape[1]} k{k}",
        ours_fit=lambda: _bridge.kmeans_plusplus(Xf, k, None, 0.5, uniforms),
        theirs_fit=lambda: sk.kmeans_plusplus(Xc, k, random_state=0),
        note=f"the front's seeding alone, {trials} candidates per step, as scikit-learn's",
    )


def cases(scale):
    sizes = [(200_000, 10, 16), (50_000, 50, 64)]
    for n0, m, k in sizes:
        n = max(2000, int(n0 * scale))
        Xf, Xc = _data(n, m)
        init = _start(Xc, k)
        for algorithm, kd, theirs, label in _pairs():
            yield _case(label, f"{n}x{m} k{k}", k, algorithm, kd, theirs, init, Xf, Xc)
        yield _seeding(k, Xf, Xc)
        yield _greedy_seeding(k, Xf, Xc)
    # The k-d tree prunes best with few features: scan and tree side by side,
    # up to many centroids.
    for n0, m, k in [(200_000, 2, 16), (200_000, 3, 64), (200_000, 2, 256)]:
        n = max(2000, int(n0 * scale))
        Xf, Xc = _data(n, m)
        init = _start(Xc, k)
        for kd in (False, True):
            label = f"STANDARD{' kdtree' if kd else ''} vs lloyd"
            yield _case(label, f"{n}x{m} k{k}", k, q.STANDARD, kd, "lloyd", init, Xf, Xc)
