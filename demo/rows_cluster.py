"""KMeans on iris and digits: adjusted Rand index against the true classes.

Both sides start from random seeds (ours cannot be seeded), so the index is
the mean over ten fits; scikit-learn runs KMeans(n_init=1) with seeds 0..9.
"""
import numpy as np
import sklearn.cluster as sk
from sklearn.datasets import load_digits, load_iris
from sklearn.metrics import adjusted_rand_score

import c_quorbin_core as q
from common import timed

FITS = 10


def _ours(k, algorithm, use_kdtree, X):
    model = q.KMeans(k, 300, 1e-8, algorithm, use_kdtree)
    model.fit(X)
    return model


def rows():
    for name, loader in (("iris", load_iris), ("digits", load_digits)):
        X, y = loader(return_X_y=True)
        k = len(np.unique(y))
        Xf = np.asfortranarray(X, dtype=float)
        t_sk, _ = timed(lambda: sk.KMeans(k, n_init=1, random_state=0).fit(X))
        ari_sk = np.mean([adjusted_rand_score(y, sk.KMeans(k, n_init=1, random_state=s).fit_predict(X))
                          for s in range(FITS)])
        settings = [("STANDARD", q.STANDARD, False), ("STANDARD, kdtree", q.STANDARD, True),
                    ("ELKAN", q.ELKAN, False), ("HAMERLY", q.HAMERLY, False)]
        for label, algorithm, kd in settings:
            t_ours, _ = timed(lambda: _ours(k, algorithm, kd, Xf))
            ari = np.mean([adjusted_rand_score(y, _ours(k, algorithm, kd, Xf).predict(Xf))
                           for _ in range(FITS)])
            yield dict(estimator=f"KMeans({label})", dataset=name,
                       metric=f"ARI (mean of {FITS})", ours=ari, sklearn=ari_sk,
                       fit_ours=t_ours, fit_sklearn=t_sk)
