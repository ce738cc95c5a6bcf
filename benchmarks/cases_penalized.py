"""LassoRegression and ElasticnetRegression (FISTA, ADMM) against scikit-learn's
Lasso and ElasticNet (coordinate descent) at matched objective.

Objectives: ours is 1/2 ||Xw + b - y||^2 + lambda1 |w|_1 + lambda2/2 |(w, b)|^2,
scikit-learn's is 1/(2n) ||y - Xw - b||^2 + alpha l1 |w|_1 + alpha (1 - l1)/2 |w|^2,
so lambda1 = n alpha l1 and lambda2 = n alpha (1 - l1). The data are centred,
so the optimal intercept is 0 for both and its treatment does not matter.

Accuracy: both sides are compared at the same objective. The reference value
F* is the smaller of ours and scikit-learn's objective (both written as ours,
F above) at the tightest tolerance of the grid. Each side then runs at the
loosest tolerance of the grid whose solution's objective lies within a
relative gap of 1e-9 of F*; the note shows the tolerances and both gaps.
Limit: with few features both solvers start from the Gram matrix of [X | 1]
(n (m+1)^2 flops as a symmetric rank-k product, and one read of X); with many
(1,000 here) they run on working sets of features and form the Gram matrix
of those columns only, which holds at least the solution's support: the
limit line is then that smaller Gram matrix (n (nnz+1)^2 flops) and one read
of X. Either is the setup alone at the machine's rate; the iterations, and
the passes over X that check the working sets, come on top.
The "front cd" rows run the package's Lasso and ElasticNet (coordinate
descent on the weighted Gram matrix, stopped on scikit-learn's duality gap)
at scikit-learn's tolerance, unweighted and with integer sample weights.
scikit-learn-intelex has no Lasso or ElasticNet of its own (it would run
scikit-learn's), so these rows have no intelex column.
"""
import numpy as np
import sklearn.linear_model as sk

import c_quorbin_core as q
import quorbin
from harness import Case, Work

GAP = 1e-9
TOLS = [10.0 ** -k for k in range(1, 14)]
ALPHA = 0.05
L1_RATIO = 0.5


def _data(n, m, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m))
    w = rng.standard_normal(m) * (rng.random(m) < 0.3)
    y = X @ w + 0.5 * rng.standard_normal(n) + 3.0
    X -= X.mean(axis=0)
    y -= y.mean()
    # Both sides read Fortran order without a copy (coordinate descent works
    # on columns too).
    return np.asfortranarray(X), y


def _coef_sk(model):
    return np.append(model.coef_, model.intercept_)


def _coef_ours(model):
    return np.array(model.get_weights() + [model.get_bias()])


def _objective(X, y, coef, lambda1, lambda2):
    """Ours: 1/2 ||Xw + b - y||^2 + lambda1 |w|_1 + lambda2/2 |(w, b)|^2."""
    w, b = coef[:-1], coef[-1]
    r = X @ w + b - y
    return 0.5 * r @ r + lambda1 * np.abs(w).sum() + 0.5 * lambda2 * (coef @ coef)


def _loosest(fit, coef, objective, best):
    """Loosest tolerance of TOLS whose objective is within GAP of best."""
    for tol in TOLS:
        gap = (objective(coef(fit(tol))) - best) / abs(best)
        if gap <= GAP:
            return tol, gap
    raise RuntimeError("no tolerance of the grid reaches the objective")


def _fitted(model, X, y):
    model.fit(X, y)
    return model


def cases(scale):
    root = scale ** 0.5
    sizes = [(max(1000, int(20_000 * scale)), 100), (int(2_000 * root), int(1_000 * root))]
    for n, m in sizes:
        X, y = _data(n, m)
        size = f"{n}x{m}"
        p = m + 1
        rho = float(n)  # about the scale of A^T A for standardised features
        for name in ("Lasso", "ElasticNet"):
            if name == "Lasso":
                def theirs(tol):
                    return sk.Lasso(alpha=ALPHA, tol=tol, max_iter=100_000)

                def ours(tol, mode):
                    lm = q.LassoSolverMode.FISTA if mode == "FISTA" else q.LassoSolverMode.ADMM
                    return q.LassoRegression(n * ALPHA, 100_000, tol, mode=lm, admm_rho=rho)
            else:
                def theirs(tol):
                    return sk.ElasticNet(alpha=ALPHA, l1_ratio=L1_RATIO, tol=tol,
                                         max_iter=100_000)

                def ours(tol, mode):
                    em = q.ElasticNetSolverMode.FISTA if mode == "FISTA" else q.ElasticNetSolverMode.ADMM
                    return q.ElasticnetRegression(n * ALPHA * L1_RATIO, n * ALPHA * (1 - L1_RATIO),
                                                  100_000, tol, mode=em, admm_rho=rho)

            lam1 = n * ALPHA * (1.0 if name == "Lasso" else L1_RATIO)
            # Working sets from 256 features on (penalized_solvers.cpp).
            lam2 = 0.0 if name == "Lasso" else n * ALPHA * (1 - L1_RATIO)
            objective = lambda c, lam1=lam1, lam2=lam2: _objective(X, y, c, lam1, lam2)  # noqa: E731
            tight = TOLS[-1]
            ref = _coef_sk(_fitted(theirs(tight), X, y))
            best = min([objective(ref)] + [objective(_coef_ours(_fitted(ours(tight, mode), X, y)))
                                           for mode in ("FISTA", "ADMM")])
            nnz = int(np.sum(ref[:-1] != 0))
            if m >= 256:
                gram = Work(flops=n * (nnz + 1) ** 2, bytes=8.0 * n * m, kernel="dsyrk",
                            what="Gram matrix of the support's columns + one read of X")
            else:
                gram = Work(flops=n * p * p, bytes=8.0 * n * m, kernel="dsyrk",
                            what="Gram matrix of [X | 1] + one read, the solvers' setup")
            tol_sk, gap_sk = _loosest(lambda t: _fitted(theirs(t), X, y), _coef_sk, objective,
                                      best)
            # The package's classes, whose default solver is scikit-learn's
            # coordinate descent on the Gram matrix stopped on the same
            # duality gap: the same tolerance gives the same model. Also
            # both with sample weights (integers 0 to 3).
            for weighted in (False, True):
                sw = (np.random.default_rng(5).integers(0, 4, n).astype(float) if weighted
                      else None)
                front = quorbin.Lasso if name == "Lasso" else quorbin.ElasticNet
                extra = {} if name == "Lasso" else {"l1_ratio": L1_RATIO}
                yield Case(
                    f"{name} front cd{' weighted' if weighted else ''}", size,
                    ours_fit=lambda front=front, extra=extra, sw=sw: front(
                        alpha=ALPHA, tol=tol_sk, max_iter=100_000, **extra).fit(
                        X, y, sample_weight=sw),
                    theirs_fit=lambda t=tol_sk, theirs=theirs, sw=sw: theirs(t).fit(
                        X, y, sample_weight=sw),
                    ours_predict=lambda mdl: mdl.predict(X),
                    theirs_predict=lambda mdl: mdl.predict(X),
                    note=f"tol {tol_sk:.0e} on both sides (the same criterion)",
                )
            for mode in ("FISTA", "ADMM"):
                tol_q, gap_q = _loosest(lambda t: _fitted(ours(t, mode), X, y), _coef_ours,
                                        objective, best)
                yield Case(
                    f"{name} {mode}", size,
                    ours_fit=lambda t=tol_q, mode=mode, ours=ours: _fitted(ours(t, mode), X, y),
                    theirs_fit=lambda t=tol_sk, theirs=theirs: _fitted(theirs(t), X, y),
                    ours_predict=lambda mdl: mdl.predict(X),
                    theirs_predict=lambda mdl: mdl.predict(X),
                    work=gram,
                    note=(f"tol {tol_q:.0e} vs {tol_sk:.0e}, objective gap {gap_q:.1e} vs "
                          f"{gap_sk:.1e}, nnz {nnz}/{m}"),
                )
