"""LogisticRegression (L-BFGS and Newton-CG) against scikit-learn's matching solvers.

Matched problem: our loss is a plain sum with the penalty lambda/2 ||theta||^2,
scikit-learn's is C times the summed loss plus 1/2 ||w||^2, so C = 1/lambda.
Matched tolerance: scikit-learn stops when the largest gradient entry of its
mean-scaled objective is below tol; our gradient is that one times n, so our
tol is n * tol (on the 2-norm, which is at least the largest entry: ours is
the stricter test). The note gives the objective gap (ours - theirs, our
objective at both solutions; negative means ours is lower) and both test
accuracies on a held-out quarter; with the intelex column, also intelex's
objective gap (intelex - scikit-learn) and accuracy. Intelex is run with
scikit-learn's parameters (same C, tol, max_iter).
"""
import warnings

import numpy as np
import sklearn.linear_model as sk

import c_quorbin_core as q
from harness import Case, Peer

LAMBDA = 1.0
SK_TOL = 1e-4  # scikit-learn's default
SOLVERS = [(q.LogisticRegressionSolverType.LBFGS, "lbfgs"),
           (q.LogisticRegressionSolverType.NEWTON, "newton-cg")]


def _data(n, m, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m))
    w = 2.0 * rng.standard_normal(m) / np.sqrt(m)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(X @ w + 0.5)))).astype(float)
    return X, y


def _objective(X, y, w, b):
    z = X @ w + b
    return float(np.sum(np.logaddexp(0.0, z) - y * z) + 0.5 * LAMBDA * (w @ w + b * b))


def _ours(solver, Xf, y, n):
    model = q.LogisticRegression(solver, LAMBDA, tol=n * SK_TOL, maxIter=1000)
    model.fit(Xf, y)
    return model


def _theirs(solver, Xc, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sk.LogisticRegression(C=1.0 / LAMBDA, solver=solver, tol=SK_TOL,
                                     max_iter=1000).fit(Xc, y)


def _note(ours, theirs, X, y, Xte_f, Xte, yte):
    gap = (_objective(X, y, np.array(ours.get_weights()), ours.get_bias())
           - _objective(X, y, theirs.coef_[0], theirs.intercept_[0]))
    acc_ours = np.mean(ours.predict(Xte_f) == yte)
    acc_theirs = np.mean(theirs.predict(Xte) == yte)
    return f"gap {gap:+.2e}, acc {acc_ours:.4f} vs {acc_theirs:.4f}"


def _peer_note(X, y, theirs):
    def note(info):
        gap = (_objective(X, y, np.asarray(info["coef_"])[0], float(info["intercept_"][0]))
               - _objective(X, y, theirs.coef_[0], theirs.intercept_[0]))
        return f"intelex gap {gap:+.2e} vs sk, acc {info['accuracy']:.4f}"
    return note


def cases(scale):
    for n_full, m in [(100_000, 50), (5_000, 500)]:
        n = max(1000, int(n_full * scale))
        X, y = _data(n + n // 3, m)
        X, Xte, y, yte = X[:n], X[n:], y[:n], y[n:]
        # Ours reads feature-major (Fortran order); scikit-learn's fastest input is C order.
        Xf, Xc = np.asfortranarray(X), np.ascontiguousarray(X)
        Xte_f = np.asfortranarray(Xte)
        for ours_solver, sk_solver in SOLVERS:
            theirs = _theirs(sk_solver, Xc, y)
            note = _note(_ours(ours_solver, Xf, y, n), theirs, X, y, Xte_f, Xte, yte)
            yield Case(
                f"LogisticRegression {ours_solver.name}/{sk_solver}", f"{n}x{m}",
                ours_fit=lambda s=ours_solver, Xf=Xf, y=y, n=n: _ours(s, Xf, y, n),
                theirs_fit=lambda s=sk_solver, Xc=Xc, y=y: _theirs(s, Xc, y),
                ours_predict=lambda mdl, Xf=Xf: mdl.predict_proba(Xf),
                theirs_predict=lambda mdl, Xc=Xc: mdl.predict_proba(Xc),
                note=note,
                peer=Peer("sklearnex.linear_model.LogisticRegression",
                          dict(C=1.0 / LAMBDA, solver=sk_solver, tol=SK_TOL, max_iter=1000),
                          Xc, y, predict="predict_proba", predict_X=Xc,
                          score=(np.ascontiguousarray(Xte), yte), attrs=("coef_", "intercept_")),
                peer_note=_peer_note(X, y, theirs),
            )
