"""LogisticRegression (L-BFGS and Newton-CG) against scikit-learn's matching solvers,
and the front's L1-penalised fit against scikit-learn's two L1 solvers.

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
import quorbin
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
    yield from l1_cases(scale)


def _l1_objective(X, y, C, est):
    """scikit-learn's L1 objective, C sum_i loss_i + ||w||_1, at a fit."""
    z = X @ est.coef_[0] + est.intercept_[0]
    return float(C * np.sum(np.logaddexp(0.0, z) - y * z) + np.abs(est.coef_).sum())


def _l1_fit(make, X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make().fit(X, y)


def l1_cases(scale):
    # L1 penalty (C = 0.1) through the front, 100,000 x 50 binary, the same
    # C-ordered X for every side, against scikit-learn's two L1 solvers (the
    # faster of the two is the figure to beat), each at its default tol and
    # max_iter. The note gives the objective gap (ours - theirs on
    # scikit-learn's objective; negative means ours is lower) and the
    # nonzero coefficients of both.
    C = 0.1
    n = max(1000, int(100_000 * scale))
    X, y = _data(n, 50, seed=3)
    Xc = np.ascontiguousarray(X)
    ours = lambda: quorbin.LogisticRegression(penalty="l1", C=C, solver="saga")  # noqa: E731
    mine = _l1_fit(ours, Xc, y)
    for sk_solver in ("saga", "liblinear"):
        theirs = lambda s=sk_solver: sk.LogisticRegression(  # noqa: E731
            penalty="l1", C=C, solver=s)
        ref = _l1_fit(theirs, Xc, y)
        gap = _l1_objective(X, y, C, mine) - _l1_objective(X, y, C, ref)
        note = (f"gap {gap:+.2e}, nonzero {np.count_nonzero(mine.coef_)} vs "
                f"{np.count_nonzero(ref.coef_)}")
        yield Case(
            f"LogisticRegression l1 C={C} quorbin/{sk_solver}", f"{n}x50",
            ours_fit=lambda: _l1_fit(ours, Xc, y),
            theirs_fit=lambda theirs=theirs: _l1_fit(theirs, Xc, y),
            ours_predict=lambda mdl: mdl.predict_proba(Xc),
            theirs_predict=lambda mdl: mdl.predict_proba(Xc),
            note=note,
        )
