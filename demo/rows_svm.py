"""SVMClassification (each kernel, and the random feature map) on breast_cancer,
labels mapped to -1/+1: accuracy on a held-out quarter against scikit-learn's
SVC with the same kernel, C and gamma, and the log-loss of the calibrated
probabilities against SVC's Platt scaling."""
import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.metrics import accuracy_score, log_loss
from sklearn.svm import SVC

import c_quorbin_core as q
from common import split_scaled, timed


def rows():
    X, y = load_breast_cancer(return_X_y=True)
    Xtr, Xte, ytr, yte = split_scaled(X, np.where(y > 0, 1.0, -1.0))
    gamma = 1.0 / (Xtr.shape[1] * Xtr.var())  # gamma_scale's value, SVC's "scale"
    settings = [
        # label, our kernel, C, approx, SVC keywords (our poly kernel has no scale: gamma 1)
        ("linear, C=0.01", "linear", 0.01, False, dict(kernel="linear")),
        ("linear, C=1 (sweeps stall)", "linear", 1.0, False, dict(kernel="linear")),
        ("poly, C=0.01", "poly", 0.01, False, dict(kernel="poly", gamma=1.0, coef0=0.0)),
        ("rbf, C=1", "rbf", 1.0, False, dict(kernel="rbf", gamma=gamma)),
        ("rbf approx, C=10", "rbf", 10.0, True, dict(kernel="rbf", gamma=gamma)),
    ]
    for label, kernel, C, approx, sk_kw in settings:
        name = f"SVMClassification({label})"
        t_ours, m_ours = timed(lambda: _fit(
            q.SVMClassification(C, 1e-3, 100, kernel, approx_kernel=approx), Xtr, ytr))
        t_sk, m_sk = timed(lambda: _fit(SVC(C=C, **sk_kw), Xtr, ytr))
        yield dict(estimator=name, dataset="breast_cancer", metric="accuracy (test)",
                   ours=accuracy_score(yte, m_ours.predict(Xte)),
                   sklearn=accuracy_score(yte, m_sk.predict(Xte)),
                   fit_ours=t_ours, fit_sklearn=t_sk)
        if kernel == "rbf":
            t_sk_p, m_sk_p = timed(lambda: _fit(SVC(C=C, probability=True, random_state=0,
                                                    **sk_kw), Xtr, ytr))
            # Both put the probability of -1 in column 0.
            yield dict(estimator=name, dataset="breast_cancer", metric="log-loss (test)",
                       ours=log_loss(yte, m_ours.predict_proba(Xte), labels=[-1.0, 1.0]),
                       sklearn=log_loss(yte, m_sk_p.predict_proba(Xte), labels=[-1.0, 1.0]),
                       fit_ours=t_ours, fit_sklearn=t_sk_p)


def _fit(model, X, y):
    model.fit(X, y)
    return model
