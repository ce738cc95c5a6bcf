"""KMeans (each iteration phase, and the k-d tree search) against scikit-learn.

Fit times are per iteration: both sides run exactly ``ITERS`` iterations
(tol = 0 on data that does not converge that fast; scikit-learn's n_iter_ is
the divisor on its side). Our fit includes its k-means++ seeding; scikit-learn
starts from given centroids, so its seeding is not timed. Prediction is timed
on the training data. The intelex column is its Lloyd iteration (oneDAL has
no other) from the same centroids, whatever our algorithm; the limit line is
one iteration's distance product (2 n m k flops) and one read of X.
"""
import numpy as np
import sklearn.cluster as sk

import c_quorbin_core as q
from harness import Case, Peer, Work

ITERS = 20


def _data(n, m, seed=0):
    # One Gaussian cloud: k-means creeps on it for many iterations.
    X = np.random.default_rng(seed).standard_normal((n, m))
    return np.asfortranarray(X), np.ascontiguousarray(X)


def _ours(k, algorithm, use_kdtree, X):
    model = q.KMeans(k, ITERS, 0.0, algorithm, use_kdtree)
    model.fit(X)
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


def cases(scale):
    sizes = [(200_000, 10, 16), (50_000, 50, 64)]
    for n0, m, k in sizes:
        n = max(2000, int(n0 * scale))
        Xf, Xc = _data(n, m)
        init = Xc[np.random.default_rng(1).choice(n, k, replace=False)]
        for algorithm, kd, theirs, label in _pairs():
            yield Case(
                f"KMeans {label}", f"{n}x{m} k{k}",
                ours_fit=lambda a=algorithm, kd=kd, k=k, X=Xf: _ours(k, a, kd, X),
                theirs_fit=lambda t=theirs, k=k, init=init, X=Xc: _theirs(k, t, init, X),
                ours_predict=lambda mdl, X=Xf: mdl.predict(X),
                theirs_predict=lambda mdl, X=Xc: mdl.predict(X),
                ours_units=lambda mdl: ITERS,
                theirs_units=lambda mdl: mdl.n_iter_,
                peer=_peer(k, init, Xc),
                work=_work(n, m, k),
            )
    # The k-d tree prunes best with few features: scan and tree side by side,
    # up to many centroids.
    for n0, m, k in [(200_000, 2, 16), (200_000, 3, 64), (200_000, 2, 256)]:
        n = max(2000, int(n0 * scale))
        Xf, Xc = _data(n, m)
        init = Xc[np.random.default_rng(1).choice(n, k, replace=False)]
        for kd in (False, True):
            yield Case(
                f"KMeans STANDARD{' kdtree' if kd else ''} vs lloyd", f"{n}x{m} k{k}",
                ours_fit=lambda kd=kd, k=k, X=Xf: _ours(k, q.STANDARD, kd, X),
                theirs_fit=lambda k=k, init=init, X=Xc: _theirs(k, "lloyd", init, X),
                ours_predict=lambda mdl, X=Xf: mdl.predict(X),
                theirs_predict=lambda mdl, X=Xc: mdl.predict(X),
                ours_units=lambda mdl: ITERS,
                theirs_units=lambda mdl: mdl.n_iter_,
                peer=_peer(k, init, Xc),
                work=_work(n, m, k),
            )
