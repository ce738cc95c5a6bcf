"""PCA against scikit-learn's (and scikit-learn-intelex's) covariance and
full-SVD solvers. Limit: the covariance matrix (n m^2 flops as a symmetric
rank-k product) and one read of X. The randomized solver against theirs:
C-ordered X on every side, the package's PCA (whose randomized solver reads
either memory order); limit: its 2 * iterated_power + 2 products of the
centred X with a block of k + n_oversamples columns."""
import numpy as np
import sklearn.decomposition as sk

import c_quorbin_core as q
import quorbin
from harness import Case, Peer, Work


def _data(n, m, seed=0):
    # A few strong directions over isotropic noise, shifted off the origin.
    rng = np.random.default_rng(seed)
    latent = rng.standard_normal((n, 12)) * np.linspace(10.0, 2.0, 12)
    X = latent @ rng.standard_normal((12, m)) + rng.standard_normal((n, m)) + 5.0
    # Ours reads feature-major (Fortran order); scikit-learn's fastest input is C order.
    return np.asfortranarray(X), np.ascontiguousarray(X)


def _fitted(model, X):
    model.fit(X)
    return model


def cases(scale):
    n, m, k = max(2000, int(100_000 * scale)), 200, 10
    Xf, Xc = _data(n, m)
    size = f"{n}x{m}"
    for solver, repeats in (("covariance_eigh", 5), ("full", 3)):
        yield Case(
            f"PCA k={k} vs {solver}", size,
            ours_fit=lambda: _fitted(q.PCA(k), Xf),
            theirs_fit=lambda solver=solver: _fitted(sk.PCA(k, svd_solver=solver), Xc),
            ours_predict=lambda mdl: mdl.transform(Xf),
            theirs_predict=lambda mdl: mdl.transform(Xc),
            repeats=repeats,
            note="pred = transform",
            peer=Peer("sklearnex.decomposition.PCA", dict(n_components=k, svd_solver=solver),
                      Xc, predict="transform", predict_X=Xc),
            work=Work(flops=float(n) * m * m, bytes=8.0 * n * m, kernel="dsyrk",
                      what="covariance + one read"),
        )

    # Randomized: k = 10 < 0.1 * 200, so 7 power iterations (LU) on a sketch
    # of 10 + 10 columns, as "auto" means on both sides; the same seed.
    params = dict(n_components=k, svd_solver="randomized", random_state=0)
    width, iterations = k + 10, 7
    yield Case(
        f"PCA k={k} vs randomized", size,
        ours_fit=lambda: _fitted(quorbin.PCA(**params), Xc),
        theirs_fit=lambda: _fitted(sk.PCA(**params), Xc),
        ours_predict=lambda mdl: mdl.transform(Xc),
        theirs_predict=lambda mdl: mdl.transform(Xc),
        repeats=5,
        note="C order on every side; pred = transform",
        peer=Peer("sklearnex.decomposition.PCA", params, Xc, predict="transform", predict_X=Xc),
        work=Work(flops=2.0 * n * m * width * (2 * iterations + 2), bytes=8.0 * n * m * 3,
                  kernel="dgemm", what="16 products with the sketch + centred copy"),
    )
