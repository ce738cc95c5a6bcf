"""LinearRegression (each mode) and RidgeRegression against scikit-learn."""
import numpy as np
import sklearn.linear_model as sk

import c_quorbin_core as q
from harness import Case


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
    for mode in (q.LU, q.QR, q.SVD):
        yield Case(
            f"LinearRegression {mode.name}", size,
            ours_fit=lambda mode=mode: _fitted(q.LinearRegression(mode), Xf, y),
            theirs_fit=lambda: _fitted(sk.LinearRegression(), Xc, y),
            ours_predict=lambda mdl: mdl.predict(Xf),
            theirs_predict=lambda mdl: mdl.predict(Xc),
        )
    yield Case(
        "RidgeRegression", size,
        ours_fit=lambda: _fitted(q.RidgeRegression(1.0), Xf, y),
        theirs_fit=lambda: _fitted(sk.Ridge(alpha=1.0, solver="cholesky"), Xc, y),
        ours_predict=lambda mdl: mdl.predict(Xf),
        theirs_predict=lambda mdl: mdl.predict(Xc),
    )
