"""Least-squares regressors on diabetes: R^2 on a held-out quarter."""
import sklearn.linear_model as sk
from sklearn.datasets import load_diabetes
from sklearn.metrics import r2_score

import c_quorbin_core as q
from common import split_scaled, timed


def rows():
    X, y = load_diabetes(return_X_y=True)
    Xtr, Xte, ytr, yte = split_scaled(X, y, stratify=False)
    n = Xtr.shape[0]
    pairs = [
        (f"LinearRegression({mode.name})", lambda mode=mode: q.LinearRegression(mode),
         sk.LinearRegression)
        for mode in (q.LU, q.QR, q.SVD)
    ]
    # Our penalty is on the plain sum of squares; scikit-learn's Ridge matches it.
    pairs.append(("RidgeRegression(10)", lambda: q.RidgeRegression(10.0),
                  lambda: sk.Ridge(alpha=10.0)))
    for name, ours, theirs in pairs:
        t_ours, m_ours = timed(lambda: _fit(ours(), Xtr, ytr))
        t_sk, m_sk = timed(lambda: _fit(theirs(), Xtr, ytr))
        yield dict(estimator=name, dataset="diabetes", metric="R^2 (test)",
                   ours=r2_score(yte, m_ours.predict(Xte)), sklearn=r2_score(yte, m_sk.predict(Xte)),
                   fit_ours=t_ours, fit_sklearn=t_sk)


def _fit(model, X, y):
    model.fit(X, y)
    return model
