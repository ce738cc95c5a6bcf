"""LogisticRegression (each solver) on breast_cancer: accuracy and log-loss on a held-out quarter."""
import sklearn.linear_model as sk
from sklearn.datasets import load_breast_cancer
from sklearn.metrics import accuracy_score, log_loss

import c_quorbin_core as q
from common import split_scaled, timed

LAMBDA = 1.0


def rows():
    X, y = load_breast_cancer(return_X_y=True)
    Xtr, Xte, ytr, yte = split_scaled(X, y)
    # Our penalty is lambda/2 ||theta||^2 on the summed loss: scikit-learn's C = 1/lambda.
    pairs = [
        ("LogisticRegression(LBFGS)", q.LogisticRegressionSolverType.LBFGS, "lbfgs"),
        ("LogisticRegression(NEWTON)", q.LogisticRegressionSolverType.NEWTON, "newton-cg"),
    ]
    for name, solver, sk_solver in pairs:
        t_ours, m_ours = timed(lambda: _fit(q.LogisticRegression(solver, LAMBDA), Xtr, ytr))
        t_sk, m_sk = timed(lambda: _fit(sk.LogisticRegression(C=1.0 / LAMBDA, solver=sk_solver),
                                        Xtr, ytr))
        yield dict(estimator=name, dataset="breast_cancer", metric="accuracy (test)",
                   ours=accuracy_score(yte, m_ours.predict(Xte)),
                   sklearn=accuracy_score(yte, m_sk.predict(Xte)),
                   fit_ours=t_ours, fit_sklearn=t_sk)
        yield dict(estimator=name, dataset="breast_cancer", metric="log-loss (test)",
                   ours=log_loss(yte, m_ours.predict_proba(Xte)),
                   sklearn=log_loss(yte, m_sk.predict_proba(Xte)),
                   fit_ours=t_ours, fit_sklearn=t_sk)


def _fit(model, X, y):
    model.fit(X, y)
    return model
