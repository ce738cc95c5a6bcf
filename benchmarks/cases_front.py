"""The quorbin package: its overhead over the native classes it drives, and
the package against scikit-learn's same class.

Three rows per estimator, each on the same data:
- "front F / core": quorbin with Fortran-ordered float64 input against the
  c_quorbin_core object fitted directly with the same settings (the ratio is
  the front's overhead: validation, label encoding, reading back results);
- "front C / core": the same with C-ordered input, which costs the one
  conversion into the Fortran buffer (the memory columns show that copy);
- "quorbin / sklearn": quorbin against the faster of scikit-learn's class and
  scikit-learn-intelex's (C-ordered input, their fastest), where intelex has
  the class.

The two front rows run the same native work on both sides, so their ratio
is a few percent and easily drowned by the machine's load changing between
repeats. They are timed in pairs: each repeat fits (and predicts with) the
front and the core object back to back, alternating which goes first, and
the row's note gives the median of the per-repeat ratios ("paired ratio")
beside the ratio of the two medians in the ratio columns. Load that drifts
between repeats scales both sides of a pair and cancels in its ratio; load
that changes within a pair shows as an outlying ratio, which the median
discards. The paired rows take three times the repeats of the others.
"""
import numpy as np
import sklearn.cluster as skc
import sklearn.decomposition as skd
import sklearn.ensemble as ske
import sklearn.linear_model as skl
import sklearn.tree as skt

import c_quorbin_core as q
import quorbin
from quorbin import _native
from quorbin._base import draw_seeds
from harness import Case, Peer


def _regression(n, m, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m))
    w = rng.standard_normal(m) * (rng.random(m) < 0.3)
    return X, X @ w + 0.5 * rng.standard_normal(n) + 3.0


def _classification(n, m, classes=2, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m))
    score = X @ rng.standard_normal(m) + 0.5 * rng.standard_normal(n)
    edges = np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1])
    return X, np.digitize(score, edges)


def _fit(model, *args):
    model.fit(*args)
    return model


class _NativeLogistic:
    """The native logistic model the front fits, called directly with the
    settings the front derives (C = 1, tol = 1e-4, 100 iterations), and its
    class predictions."""

    def __init__(self, sample_weight=None, solver="lbfgs"):
        self.sample_weight = sample_weight
        self.solver = solver

    def fit(self, X, y):
        self.coef, self.intercept, _, _, _ = _native.logistic_model_fit(
            X, y.astype(np.int32), int(y.max()) + 1, self.sample_weight, 1.0, True,
            self.solver, 1e-4, 100)
        return self

    def predict(self, X):
        return _native.logistic_model_predict(X, self.coef, self.intercept)[0]


class _Penalized:
    """The native fit the front's Lasso and ElasticNet run (coordinate
    descent on the weighted moments, stopped on the duality gap), called
    directly with the front's settings."""

    def __init__(self, alpha, l1_ratio, tol):
        self.settings = (alpha, l1_ratio, 1000, tol, "cd", 1.0)

    def fit(self, X, y, sample_weight=None):
        self.coef, self.intercept, *_ = _native.weighted_penalized(
            X, y, sample_weight, True, *self.settings)
        return self

    def predict(self, X):
        return _native.linear_predict(X, self.coef, self.intercept)[0]


def _weighted_rows(name, size, X, y, front, sk, repeats=5):
    """Two rows of one regressor fitted with sample_weight (integers 0 to 3,
    a quarter of them zero): against the same front fit without weights
    (paired; the weights should cost at most a tenth), and against
    scikit-learn's class given the same weights."""
    Xf, Xc = np.asfortranarray(X), np.ascontiguousarray(X)
    sw = np.random.default_rng(7).integers(0, 4, len(y)).astype(float)
    yield Case(f"weighted / unweighted {name}", size,
               ours_fit=lambda: _fit(front(), Xf, y, sw), theirs_fit=lambda: _fit(front(), Xf, y),
               ours_predict=lambda mdl: mdl.predict(Xf),
               theirs_predict=lambda mdl: mdl.predict(Xf), repeats=3 * repeats, paired=True,
               note="sample_weight cost (different data: the iterative fits may differ in "
                    "iterations)")
    yield Case(f"quorbin / sklearn weighted {name}", size,
               ours_fit=lambda: _fit(front(), Xf, y, sw), theirs_fit=lambda: _fit(sk(), Xc, y, sw),
               ours_predict=lambda mdl: mdl.predict(Xf),
               theirs_predict=lambda mdl: mdl.predict(Xc), repeats=repeats)


# The seeds the front derives from random_state=0, so that both sides
# make the same random draws.
SEED = draw_seeds(0)
KMEANS_SEED = draw_seeds(0, size=1)[0]


def _seeded(core, seed):
    _native.set_seed(core, seed)
    return core


def _rows(name, size, X, y, front, core, sk, repeats=5, intelex=None, note=""):
    """The three rows of one estimator. `core(Xf, y)` fits the native object
    with the settings the front derives, on the data the front hands it;
    `intelex` is (class path, parameters) of scikit-learn-intelex's class;
    `note` is added to the note of the front-over-core rows, which are timed
    in pairs over three times `repeats`."""
    Xf, Xc = np.asfortranarray(X), np.ascontiguousarray(X)
    args = (lambda A: (A,)) if y is None else (lambda A: (A, y))
    pred = "transform" if y is None and not hasattr(front(), "predict") else "predict"

    def predict(model, A):
        return getattr(model, pred)(A)

    yield Case(f"front F / core {name}", size,
               ours_fit=lambda: _fit(front(), *args(Xf)), theirs_fit=lambda: core(Xf, y),
               ours_predict=lambda mdl: predict(mdl, Xf),
               theirs_predict=lambda mdl: predict(mdl, Xf), repeats=3 * repeats,
               paired=True, note="front overhead" + note)
    yield Case(f"front C / core {name}", size,
               ours_fit=lambda: _fit(front(), *args(Xc)), theirs_fit=lambda: core(Xf, y),
               ours_predict=lambda mdl: predict(mdl, Xc),
               theirs_predict=lambda mdl: predict(mdl, Xf), repeats=3 * repeats,
               paired=True, note="C order: one copy" + note)
    yield Case(f"quorbin / sklearn {name}", size,
               ours_fit=lambda: _fit(front(), *args(Xf)), theirs_fit=lambda: _fit(sk(), *args(Xc)),
               ours_predict=lambda mdl: predict(mdl, Xf),
               theirs_predict=lambda mdl: predict(mdl, Xc), repeats=repeats,
               peer=None if intelex is None else Peer(
                   intelex[0], intelex[1], Xc, y, predict=pred, predict_X=Xc))


def _weighted_rows(name, size, X, y, front, sk, repeats=3):
    """The weighted fit of one estimator (real weights, every tenth zero)
    beside its unweighted fit, and beside scikit-learn's weighted fit."""
    Xf, Xc = np.asfortranarray(X), np.ascontiguousarray(X)
    w = np.random.default_rng(5).uniform(0.5, 2.0, X.shape[0])
    w[::10] = 0.0
    args = (lambda A: (A,)) if y is None else (lambda A: (A, y))
    yield Case(f"weighted / unweighted {name}", size,
               ours_fit=lambda: front().fit(*args(Xf), sample_weight=w),
               theirs_fit=lambda: front().fit(*args(Xf)),
               ours_predict=lambda mdl: mdl.predict(Xf),
               theirs_predict=lambda mdl: mdl.predict(Xf), repeats=3 * repeats,
               paired=True, note="weighted fit over the unweighted one")
    yield Case(f"quorbin / sklearn weighted {name}", size,
               ours_fit=lambda: front().fit(*args(Xf), sample_weight=w),
               theirs_fit=lambda: sk().fit(*args(Xc), sample_weight=w),
               ours_predict=lambda mdl: mdl.predict(Xf),
               theirs_predict=lambda mdl: mdl.predict(Xc), repeats=repeats)


def cases(scale):
    # Linear least squares and ridge: 200,000 x 50.
    n = max(1000, int(200_000 * scale))
    X, y = _regression(n, 50)
    size = f"{n}x50"
    yield from _rows("LinearRegression", size, X, y,
                     lambda: quorbin.LinearRegression(solver="cholesky"),
                     lambda Xf, y: _fit(q.LinearRegression(q.LU), Xf, y), skl.LinearRegression,
                     intelex=("sklearnex.linear_model.LinearRegression", {}))
    yield from _rows("Ridge", size, X, y, lambda: quorbin.Ridge(1.0),
                     lambda Xf, y: _fit(q.RidgeRegression(1.0), Xf, y),
                     lambda: skl.Ridge(1.0, solver="cholesky"),
                     intelex=("sklearnex.linear_model.Ridge", {"alpha": 1.0}))
    yield from _weighted_rows("LinearRegression", size, X, y,
                              lambda: quorbin.LinearRegression(solver="cholesky"),
                              skl.LinearRegression)

    # Non-negative least squares: 100,000 x 50, C-ordered X for every side
    # (scikit-learn runs scipy's nnls on the centred data; ours the active
    # set on the moments).
    n_nn = max(1000, int(100_000 * scale))
    X_nn, y_nn = _regression(n_nn, 50, seed=2)
    X_nn = np.ascontiguousarray(X_nn)
    yield Case("quorbin / sklearn LinearRegression(positive=True)", f"{n_nn}x50",
               ours_fit=lambda: _fit(quorbin.LinearRegression(positive=True), X_nn, y_nn),
               theirs_fit=lambda: _fit(skl.LinearRegression(positive=True), X_nn, y_nn),
               ours_predict=lambda mdl: mdl.predict(X_nn),
               theirs_predict=lambda mdl: mdl.predict(X_nn), repeats=5,
               peer=Peer("sklearnex.linear_model.LinearRegression", {"positive": True}, X_nn,
                         y_nn, predict="predict", predict_X=X_nn))
    yield from _weighted_rows("Ridge", size, X, y, lambda: quorbin.Ridge(1.0),
                              lambda: skl.Ridge(1.0, solver="cholesky"))

    # Lasso and elastic net: 20,000 x 100. The fronts run one native fit on
    # the weighted moments (penalized.cpp); the core side makes that same
    # call, so that the row measures the front alone.
    n = max(1000, int(20_000 * scale))
    X, y = _regression(n, 100, seed=1)
    size = f"{n}x100"
    yield from _rows("Lasso", size, X, y, lambda: quorbin.Lasso(0.05, tol=1e-6),
                     lambda Xf, y: _Penalized(0.05, 1.0, 1e-6).fit(Xf, y),
                     lambda: skl.Lasso(0.05, tol=1e-6))
    yield from _rows("ElasticNet", size, X, y,
                     lambda: quorbin.ElasticNet(0.05, l1_ratio=0.5, tol=1e-6),
                     lambda Xf, y: _Penalized(0.05, 0.5, 1e-6).fit(Xf, y),
                     lambda: skl.ElasticNet(0.05, l1_ratio=0.5, tol=1e-6))
    yield from _weighted_rows("Lasso", size, X, y, lambda: quorbin.Lasso(0.05, tol=1e-6),
                              lambda: skl.Lasso(0.05, tol=1e-6))
    yield from _weighted_rows("ElasticNet", size, X, y,
                              lambda: quorbin.ElasticNet(0.05, l1_ratio=0.5, tol=1e-6),
                              lambda: skl.ElasticNet(0.05, l1_ratio=0.5, tol=1e-6))

    # Logistic regression: 100,000 x 50, binomial for two classes and
    # multinomial for three and ten, as in scikit-learn. scikit-learn-intelex
    # fits the same model.
    n = max(1000, int(100_000 * scale))
    for classes in (2, 3, 10):
        X, y = _classification(n, 50, classes=classes)
        label = "LogisticRegression" + (f" {classes} classes" if classes > 2 else "")
        yield from _rows(label, f"{n}x50", X, y,
                         lambda: quorbin.LogisticRegression(C=1.0, tol=1e-4),
                         lambda Xf, y: _NativeLogistic().fit(Xf, y),
                         lambda: skl.LogisticRegression(C=1.0, tol=1e-4),
                         intelex=("sklearnex.linear_model.LogisticRegression",
                                  {"C": 1.0, "tol": 1e-4}))
    # Weights: a weighted fit against the unweighted one, both through the
    # front (integer weights 0 ... 3).
    X, y = _classification(n, 50, classes=3)
    Xf = np.asfortranarray(X)
    weights = np.random.default_rng(5).integers(0, 4, n).astype(float)
    yield Case("weighted / unweighted LogisticRegression 3 classes", f"{n}x50",
               ours_fit=lambda: quorbin.LogisticRegression().fit(Xf, y, sample_weight=weights),
               theirs_fit=lambda: quorbin.LogisticRegression().fit(Xf, y), repeats=5,
               ours_units=lambda mdl: float(mdl.n_iter_[0]),
               theirs_units=lambda mdl: float(mdl.n_iter_[0]),
               note="both ours; the two problems differ, so compare time per iteration")

    # Tree and forest: 50,000 x 20, three classes, depth 10.
    n = max(2000, int(50_000 * scale))
    X, y = _classification(n, 20, classes=3, seed=2)
    size = f"{n}x20"
    big = 2**31 - 1
    yield from _rows("DecisionTreeClassifier", size, X, y,
                     lambda: quorbin.DecisionTreeClassifier(max_depth=10, random_state=0),
                     lambda Xf, y: _fit(_seeded(q.DecisionTreeClassification(
                         10, 2, 255, q.Gini, q.Histogram, 1, big, 0.0, 0), SEED), Xf, y.astype(float)),
                     lambda: skt.DecisionTreeClassifier(max_depth=10, random_state=0))
    yield from _rows("RandomForestClassifier(20)", size, X, y,
                     lambda: quorbin.RandomForestClassifier(20, max_depth=10, random_state=0),
                     lambda Xf, y: _fit(_seeded(q.RandomForestClassification(
                         20, 10, 1, 2, 0.0, big, 255, q.Gini, q.Histogram, 4, 1, SEED), SEED),
                         Xf, y.astype(float)),
                     lambda: ske.RandomForestClassifier(20, max_depth=10, random_state=0),
                     repeats=3, intelex=("sklearnex.ensemble.RandomForestClassifier",
                                         {"n_estimators": 20, "max_depth": 10,
                                          "random_state": 0}),
                     # predict: the front's soft vote reads every leaf's class
                     # distribution, the core's predict takes a hard vote.
                     note="; predict: soft vote vs hard vote")
    yield from _weighted_rows("DecisionTreeClassifier", size, X, y,
                              lambda: quorbin.DecisionTreeClassifier(max_depth=10,
                                                                     random_state=0),
                              lambda: skt.DecisionTreeClassifier(max_depth=10, random_state=0))
    yield from _weighted_rows("RandomForestClassifier(20)", size, X, y,
                              lambda: quorbin.RandomForestClassifier(20, max_depth=10,
                                                                     random_state=0),
                              lambda: ske.RandomForestClassifier(20, max_depth=10,
                                                                 random_state=0))
    # Out-of-bag estimate: 100 trees, both sides given the same C-ordered X
    # (ours includes its one copy into Fortran order; the fit and its
    # out-of-bag pass are timed together).
    n_oob = max(2000, int(50_000 * scale))
    X_oob, y_oob = _classification(n_oob, 20, seed=3)
    Xc_oob = np.ascontiguousarray(X_oob)
    yield Case("quorbin / sklearn RandomForestClassifier(100, oob_score)", f"{n_oob}x20",
               ours_fit=lambda: _fit(quorbin.RandomForestClassifier(
                   100, oob_score=True, random_state=0), Xc_oob, y_oob),
               theirs_fit=lambda: _fit(ske.RandomForestClassifier(
                   100, oob_score=True, n_jobs=-1, random_state=0), Xc_oob, y_oob),
               repeats=3,
               note="fit with oob_score=True, C-ordered X",
               peer=Peer("sklearnex.ensemble.RandomForestClassifier",
                         {"n_estimators": 100, "oob_score": True, "n_jobs": -1,
                          "random_state": 0}, Xc_oob, y_oob))

    # K-means: 200,000 x 10, 16 clusters, one seeded run.
    n = max(2000, int(200_000 * scale))
    X = np.random.default_rng(3).standard_normal((n, 10))
    tol = float(np.sqrt(1e-4 * np.mean(np.var(X, axis=0))))
    yield from _rows("KMeans(16)", f"{n}x10", X, None,
                     lambda: quorbin.KMeans(16, n_init=1, random_state=0),
                     lambda Xf, y: _fit(_seeded(q.KMeans(16, 300, tol), KMEANS_SEED), Xf),
                     lambda: skc.KMeans(16, n_init=1, random_state=0), repeats=3,
                     intelex=("sklearnex.cluster.KMeans",
                              {"n_clusters": 16, "n_init": 1, "random_state": 0}),
                     # The front seeds by greedy k-means++ (2 + int(ln 16) = 4
                     # candidates per step), the core by plain k-means++.
                     note="; front seeding: greedy k-means++")
    yield from _weighted_rows("KMeans(16)", f"{n}x10", X, None,
                              lambda: quorbin.KMeans(16, n_init=1, random_state=0),
                              lambda: skc.KMeans(16, n_init=1, random_state=0))

    # PCA: 100,000 x 200, 10 components.
    n = max(2000, int(100_000 * scale))
    X = np.random.default_rng(4).standard_normal((n, 200)) + 5.0
    yield from _rows("PCA(10)", f"{n}x200", X, None, lambda: quorbin.PCA(10),
                     lambda Xf, y: _fit(q.PCA(10), Xf),
                     lambda: skd.PCA(10, svd_solver="covariance_eigh"),
                     intelex=("sklearnex.decomposition.PCA",
                              {"n_components": 10, "svd_solver": "covariance_eigh"}))
