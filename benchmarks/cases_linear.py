"""LinearRegression (each mode) and RidgeRegression against scikit-learn and
scikit-learn-intelex.

Limits: the Cholesky modes need the Gram matrix of the n x (m+1) augmented
matrix (n (m+1)^2 flops as a symmetric rank-k product) and one read of X;
QR and SVD a Householder QR of it (2 n (m+1)^2 - 2/3 (m+1)^3 flops, counted
at the dgemm rate, which a blocked QR approaches but does not reach).
"""
import numpy as np
import sklearn.linear_model as sk

import c_quorbin_core as q
from harness import Case, Peer, Work


def _data(n, m, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m))
    y = X @ rng.standard_normal(m) + 0.1 * rng.standard_normal(n) + 3.0
    # Ours reads feature-major (Fortran order); scikit-learn's fastest input is C order.
    return np.asfortranarray(X), np.ascontiguousarray(X), y


def _fitted(model, X, y):
    model.fit(X, y)
    return model


def cases(scale):
    n, m = max(1000, int(200_000 * scale)), 50
    Xf, Xc, y = _data(n, m)
    size = f"{n}x{m}"
    p = m + 1
    gram = Work(flops=n * p * p + 2.0 * n * p, bytes=8.0 * n * m, kernel="dsyrk",
                what="Gram matrix + one read")
    qr = Work(flops=2.0 * n * p * p - 2.0 * p ** 3 / 3, bytes=8.0 * n * m, kernel="dgemm",
              what="Householder QR + one read")
    peer = lambda est: Peer(f"sklearnex.linear_model.{est}", {} if est == "LinearRegression"  # noqa: E731
                            else {"alpha": 1.0}, Xc, y, predict="predict", predict_X=Xc)
    # Eleven repeats: fits of a few milliseconds vary more from one try to the
    # next on a shared machine.
    for mode in (q.LU, q.QR, q.SVD):
        yield Case(
            f"LinearRegression {mode.name}", size,
            ours_fit=lambda mode=mode: _fitted(q.LinearRegression(mode), Xf, y),
            theirs_fit=lambda: _fitted(sk.LinearRegression(), Xc, y),
            ours_predict=lambda mdl: mdl.predict(Xf),
            theirs_predict=lambda mdl: mdl.predict(Xc),
            peer=peer("LinearRegression"),
            work=gram if mode == q.LU else qr,
            repeats=11,
        )
    yield Case(
        "RidgeRegression", size,
        ours_fit=lambda: _fitted(q.RidgeRegression(1.0), Xf, y),
        theirs_fit=lambda: _fitted(sk.Ridge(alpha=1.0, solver="cholesky"), Xc, y),
        ours_predict=lambda mdl: mdl.predict(Xf),
        theirs_predict=lambda mdl: mdl.predict(Xc),
        peer=peer("Ridge"),
        work=gram,
        repeats=11,
    )
