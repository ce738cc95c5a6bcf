"""PCA: share of the total variance that the kept components explain."""
import numpy as np
import sklearn.decomposition as sk
from sklearn.datasets import load_digits, load_wine
from sklearn.preprocessing import StandardScaler

import c_quorbin_core as q
from common import timed


def _explained_share(model, X):
    # Our model keeps no eigenvalues: the variance of the training data along
    # each kept component is its eigenvalue.
    T = model.transform(X)
    return T.var(axis=0, ddof=1).sum() / X.var(axis=0, ddof=1).sum()


def _fit(model, X):
    model.fit(X)
    return model


def rows():
    digits = load_digits().data.astype(float)
    wine = StandardScaler().fit_transform(load_wine().data)
    for name, X, k in (("digits", digits, 10), ("wine", wine, 2)):
        Xf = np.asfortranarray(X)
        t_ours, ours = timed(lambda: _fit(q.PCA(k), Xf))
        t_sk, theirs = timed(lambda: _fit(sk.PCA(k, svd_solver="covariance_eigh"), X))
        yield dict(estimator=f"PCA({k})", dataset=name, metric="explained var share",
                   ours=float(_explained_share(ours, Xf)),
                   sklearn=float(theirs.explained_variance_ratio_.sum()),
                   fit_ours=t_ours, fit_sklearn=t_sk)
