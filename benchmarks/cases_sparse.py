"""Sparse X: quorbin against the faster of scikit-learn and
scikit-learn-intelex on a text-like matrix (100,000 x 10,000, 0.1% of the
entries stored, CSR as a vectorizer gives it), every side given the same
matrix.

- Lasso (coordinate descent on the columns, the data centred implicitly) at
  scikit-learn's default tolerance; intelex has no Lasso of its own.
- LogisticRegression, L2, lbfgs, on two classes from a sparse linear model.
- KMeans, 20 clusters, one initialisation (k-means++ from the same seed on
  the quorbin and scikit-learn sides).
"""
import numpy as np
import scipy.sparse as sparse
import sklearn.cluster as skc
import sklearn.linear_model as skl

import quorbin
from harness import Case, Peer


def _fit(model, *args):
    model.fit(*args)
    return model


def _text_like(n, m, density, seed=0):
    rng = np.random.default_rng(seed)
    X = sparse.random(n, m, density=density, format="csr", random_state=seed, dtype=np.float64)
    X.data = np.log1p(rng.poisson(3.0, X.nnz).astype(np.float64))  # term-frequency-like values
    return X


def cases(scale):
    n = max(2000, int(100_000 * scale))
    m = 10_000 if scale >= 0.5 else 2_000
    X = _text_like(n, m, 0.001)
    size = f"{n}x{m} 0.1%"
    rng = np.random.default_rng(1)
    beta = np.zeros(m)
    support = rng.choice(m, 100, replace=False)
    beta[support] = rng.normal(size=100)
    y = X @ beta + 0.1 * rng.normal(size=n)
    labels = (X @ beta + 0.3 * rng.normal(size=n) > 0).astype(np.int64)

    yield Case("quorbin / sklearn Lasso(alpha=1e-4) sparse", size,
               ours_fit=lambda: _fit(quorbin.Lasso(alpha=1e-4), X, y),
               theirs_fit=lambda: _fit(skl.Lasso(alpha=1e-4), X, y),
               ours_predict=lambda mdl: mdl.predict(X),
               theirs_predict=lambda mdl: mdl.predict(X), repeats=3,
               ours_units=lambda mdl: mdl.n_iter_, theirs_units=lambda mdl: mdl.n_iter_)
    yield Case("quorbin / sklearn LogisticRegression sparse", size,
               ours_fit=lambda: _fit(quorbin.LogisticRegression(max_iter=500), X, labels),
               theirs_fit=lambda: _fit(skl.LogisticRegression(max_iter=500), X, labels),
               ours_predict=lambda mdl: mdl.predict_proba(X),
               theirs_predict=lambda mdl: mdl.predict_proba(X), repeats=3,
               peer=Peer("sklearnex.linear_model.LogisticRegression", {"max_iter": 500}, X,
                         labels, predict="predict_proba", predict_X=X))
    yield Case("quorbin / sklearn KMeans(20, n_init=1) sparse", size,
               ours_fit=lambda: _fit(quorbin.KMeans(20, n_init=1, random_state=0), X),
               theirs_fit=lambda: _fit(skc.KMeans(20, n_init=1, random_state=0), X),
               ours_predict=lambda mdl: mdl.predict(X),
               theirs_predict=lambda mdl: mdl.predict(X), repeats=3,
               ours_units=lambda mdl: mdl.n_iter_, theirs_units=lambda mdl: mdl.n_iter_,
               peer=Peer("sklearnex.cluster.KMeans", {"n_clusters": 20, "n_init": 1,
                                                       "random_state": 0}, X,
                         predict="predict", predict_X=X, units="n_iter_"))
