"""Lasso and elastic net on diabetes: R^2 on a held-out quarter, beside
scikit-learn's coordinate-descent Lasso and ElasticNet at the same objective."""
import sklearn.linear_model as sk
from sklearn.datasets import load_diabetes
from sklearn.metrics import r2_score

import c_quorbin_core as q
from common import split_scaled, timed

ALPHA = 1.0
L1_RATIO = 0.5


def rows():
    X, y = load_diabetes(return_X_y=True)
    Xtr, Xte, ytr, yte = split_scaled(X, y, stratify=False)
    n = Xtr.shape[0]
    # Our squared error is a plain sum (lambda = n * alpha) and our L2 term also
    # covers the intercept, so the targets are centred for fitting (the
    # standardised features already are); the mean is added back to predictions.
    mean = ytr.mean()
    yc = ytr - mean
    # ADMM stops on the primal residual ||x - z|| alone, which vanishes as soon
    # as no coefficient is thresholded to zero; a moderate rho keeps the
    # threshold lambda / rho of the order of the coefficients.
    rho = 30.0
    pairs = []
    for mode in (q.LassoSolverMode.FISTA, q.LassoSolverMode.ADMM):
        pairs.append((f"LassoRegression({mode.name})",
                      lambda mode=mode: q.LassoRegression(n * ALPHA, 100_000, 1e-8, mode=mode,
                                                          admm_rho=rho),
                      lambda: sk.Lasso(alpha=ALPHA, tol=1e-8)))
    for mode in (q.ElasticNetSolverMode.FISTA, q.ElasticNetSolverMode.ADMM):
        pairs.append((f"ElasticnetRegression({mode.name})",
                      lambda mode=mode: q.ElasticnetRegression(
                          n * ALPHA * L1_RATIO, n * ALPHA * (1 - L1_RATIO), 100_000, 1e-8,
                          mode=mode, admm_rho=rho),
                      lambda: sk.ElasticNet(alpha=ALPHA, l1_ratio=L1_RATIO, tol=1e-8)))
    for name, ours, theirs in pairs:
        t_ours, m_ours = timed(lambda: _fit(ours(), Xtr, yc))
        t_sk, m_sk = timed(lambda: _fit(theirs(), Xtr, yc))
        yield dict(estimator=name, dataset="diabetes", metric="R^2 (test)",
                   ours=r2_score(yte, m_ours.predict(Xte) + mean),
                   sklearn=r2_score(yte, m_sk.predict(Xte) + mean),
                   fit_ours=t_ours, fit_sklearn=t_sk)


def _fit(model, X, y):
    model.fit(X, y)
    return model
