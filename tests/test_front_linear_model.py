"""quorbin.linear_model against scikit-learn's classes on its bundled data."""
import warnings

import numpy as np
import pytest
import sklearn.linear_model as sk
from scipy.special import expit, softmax
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.multiclass import OneVsRestClassifier
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, load_iris, load_wine
from sklearn.preprocessing import StandardScaler

import quorbin


@pytest.fixture(scope="module")
def diabetes():
    return load_diabetes(return_X_y=True)


@pytest.mark.parametrize(
    "ours, theirs, atol",
    [
        (quorbin.LinearRegression(solver="auto"), sk.LinearRegression(), 1e-8),
        (quorbin.LinearRegression(solver="cholesky"), sk.LinearRegression(), 1e-8),
        (quorbin.LinearRegression(solver="qr"), sk.LinearRegression(), 1e-8),
        (quorbin.LinearRegression(solver="svd"), sk.LinearRegression(), 1e-8),
        (quorbin.Ridge(alpha=0.3), sk.Ridge(alpha=0.3), 1e-8),
        (quorbin.Lasso(alpha=0.1, tol=1e-10, max_iter=100_000),
         sk.Lasso(alpha=0.1, tol=1e-12, max_iter=100_000), 1e-4),
        (quorbin.Lasso(alpha=0.1, tol=1e-10, max_iter=100_000, solver="fista"),
         sk.Lasso(alpha=0.1, tol=1e-12, max_iter=100_000), 1e-4),
        (quorbin.Lasso(alpha=0.1, tol=1e-10, max_iter=100_000, solver="admm"),
         sk.Lasso(alpha=0.1, tol=1e-12, max_iter=100_000), 1e-4),
        (quorbin.ElasticNet(alpha=0.01, l1_ratio=0.3, tol=1e-10, max_iter=100_000),
         sk.ElasticNet(alpha=0.01, l1_ratio=0.3, tol=1e-12, max_iter=100_000), 1e-4),
        (quorbin.ElasticNet(alpha=0.01, l1_ratio=0.7, tol=1e-10, max_iter=100_000,
                            solver="fista"),
         sk.ElasticNet(alpha=0.01, l1_ratio=0.7, tol=1e-12, max_iter=100_000), 1e-4),
        (quorbin.ElasticNet(alpha=0.01, l1_ratio=0.7, tol=1e-10, max_iter=100_000,
                            solver="admm"),
         sk.ElasticNet(alpha=0.01, l1_ratio=0.7, tol=1e-12, max_iter=100_000), 1e-4),
    ],
    ids=lambda v: repr(v) if not isinstance(v, float) else "",
)
def test_regressors_match_scikit_learn(diabetes, ours, theirs, atol):
    X, y = diabetes
    ours.fit(X, y)
    theirs.fit(X, y)
    scale = np.abs(theirs.coef_).max()
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=0, atol=atol * scale)
    assert ours.intercept_ == pytest.approx(theirs.intercept_, abs=atol * scale)
    assert ours.score(X, y) == pytest.approx(theirs.score(X, y), abs=1e-6)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=max(1e-5, 10 * atol))


def _wine_alcohol():
    """Wine's alcohol content (column 0) from the other twelve columns, whose
    scales differ by five orders of magnitude."""
    X, _ = load_wine(return_X_y=True)
    return X[:, 1:], X[:, 0]


_DATA = {"diabetes": lambda: load_diabetes(return_X_y=True), "wine": _wine_alcohol}


def _weights(kind, n):
    rng = np.random.default_rng(0)
    if kind == "integer":  # zeros among them
        return rng.integers(0, 4, n).astype(float)
    if kind == "float":
        return rng.uniform(0.1, 3.0, n)
    return None


def _penalised_objective(est, X, y, sw):
    """scikit-learn's Lasso / ElasticNet objective at est's coefficients, in
    NumPy, with the weights rescaled to sum to n_samples as it does."""
    n = len(y)
    w = np.ones(n) if sw is None else sw * (n / sw.sum())
    r = y - X @ est.coef_ - est.intercept_
    l1 = getattr(est, "l1_ratio", 1.0)
    coef = est.coef_
    return (w @ r**2) / (2 * n) + est.alpha * (l1 * np.abs(coef).sum()
                                               + 0.5 * (1 - l1) * coef @ coef)


# Defaults (tol included) against scikit-learn's same class, with and without
# an intercept and weights. Integer weights are checked against scikit-learn
# on the rows repeated that many times (a zero drops the row). The exact
# rows share scikit-learn's algorithm and must give its coefficients to
# rounding; FISTA and ADMM may stop anywhere their duality gap certifies, so
# they are held to that certificate: an objective at most
# tol * sum_i w_i (y_i - ybar)^2 / n above scikit-learn's.
@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("weights", [None, "integer", "float"])
@pytest.mark.parametrize("data", ["diabetes", "wine"])
@pytest.mark.parametrize("ours, theirs, exact", [
    (quorbin.LinearRegression(), sk.LinearRegression(), True),
    (quorbin.LinearRegression(solver="qr"), sk.LinearRegression(), True),
    (quorbin.LinearRegression(solver="svd"), sk.LinearRegression(), True),
    (quorbin.Ridge(alpha=0.5), sk.Ridge(alpha=0.5), True),
    (quorbin.Lasso(alpha=0.1), sk.Lasso(alpha=0.1), True),
    (quorbin.ElasticNet(), sk.ElasticNet(), True),
    (quorbin.Lasso(alpha=0.1, solver="fista"), sk.Lasso(alpha=0.1), False),
    (quorbin.Lasso(alpha=0.1, solver="admm"), sk.Lasso(alpha=0.1), False),
    (quorbin.ElasticNet(solver="fista"), sk.ElasticNet(), False),
    (quorbin.ElasticNet(solver="admm"), sk.ElasticNet(), False),
], ids=lambda v: repr(v) if not isinstance(v, bool) else "")
def test_regressors_fit_scikit_learns_model_with_weights_and_intercept(
        ours, theirs, exact, data, weights, fit_intercept):
    X, y = _DATA[data]()
    train = np.arange(len(y)) % 2 == 0
    Xt, yt = X[train], y[train]
    sw = _weights(weights, len(yt))
    ours = clone(ours).set_params(fit_intercept=fit_intercept)
    theirs = clone(theirs).set_params(fit_intercept=fit_intercept)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        ours.fit(Xt, yt, sample_weight=sw)
        if weights == "integer":
            k = sw.astype(int)
            theirs.fit(np.repeat(Xt, k, axis=0), np.repeat(yt, k))
        else:
            theirs.fit(Xt, yt, sample_weight=sw)
    if not fit_intercept:
        assert type(ours.intercept_) is float and ours.intercept_ == 0.0
    held_out = ours.score(X[~train], y[~train]), theirs.score(X[~train], y[~train])
    if exact:
        scale = np.abs(theirs.coef_).max()
        np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=0, atol=1e-8 * scale)
        assert ours.intercept_ == pytest.approx(theirs.intercept_, abs=1e-8 * scale)
        assert held_out[0] == pytest.approx(held_out[1], abs=1e-9)
        if hasattr(ours, "n_iter_") and weights != "integer":
            assert ours.n_iter_ == theirs.n_iter_
    else:
        n = len(yt)
        w = np.ones(n) if sw is None else sw * (n / sw.sum())
        centre = np.average(yt, weights=w) if fit_intercept else 0.0
        bound = ours.tol * (w @ (yt - centre) ** 2) / n
        assert (_penalised_objective(ours, Xt, yt, sw)
                <= _penalised_objective(theirs, Xt, yt, sw) + bound)
        assert held_out[0] == pytest.approx(held_out[1], abs=1e-2)


@pytest.mark.parametrize("solver", ["cd", "fista", "admm"])
@pytest.mark.parametrize("cls", [quorbin.Lasso, quorbin.ElasticNet])
def test_l1_models_warn_when_max_iter_ends_the_fit(cls, solver):
    X, y = _wine_alcohol()
    est = cls(alpha=0.1, max_iter=2, solver=solver)
    with pytest.warns(ConvergenceWarning, match="Objective did not converge.*Duality gap"):
        est.fit(X, y)
    assert est.n_iter_ == 2
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        est.set_params(max_iter=1000).fit(X, y)
    assert 2 < est.n_iter_ < 1000
    assert est.dual_gap_ <= est.tol * np.sum((y - y.mean()) ** 2) / len(y)


def test_lasso_keeps_scikit_learns_zero_pattern(diabetes):
    X, y = diabetes
    ours = quorbin.Lasso(alpha=1.0, tol=1e-10, max_iter=100_000).fit(X, y)
    theirs = sk.Lasso(alpha=1.0, tol=1e-12).fit(X, y)
    np.testing.assert_array_equal(ours.coef_ == 0, theirs.coef_ == 0)
    assert 0 < np.count_nonzero(ours.coef_) < X.shape[1]


def _offset_data(shape, seed):
    """Features far from the origin (so centring matters) with a sparse
    signal."""
    n, m = shape
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m)) * rng.uniform(0.5, 3.0, m) + rng.uniform(-40, 40, m)
    w = rng.standard_normal(m) * (rng.random(m) < 0.1)
    y = X @ w + rng.standard_normal(n) + 7.0
    return np.asfortranarray(X), y


# Tall and wide data, every solver.
@pytest.mark.parametrize("model, solver, shape", [
    (model, solver, shape)
    for model in ("Lasso", "ElasticNet") for solver in ("cd", "fista", "admm")
    for shape in ((300, 20), (400, 300), (80, 300))])
def test_l1_models_read_the_callers_array_in_place(model, solver, shape):
    X, y = _offset_data(shape, seed=shape[1])
    X.flags.writeable = False
    before = X.copy(order="F")
    alpha = 0.05
    if model == "Lasso":
        ours = quorbin.Lasso(alpha=alpha, tol=1e-10, max_iter=100_000, solver=solver)
        theirs = sk.Lasso(alpha=alpha, tol=1e-13, max_iter=100_000)
    else:
        ours = quorbin.ElasticNet(alpha=alpha, l1_ratio=0.6, tol=1e-10, max_iter=100_000,
                                  solver=solver)
        theirs = sk.ElasticNet(alpha=alpha, l1_ratio=0.6, tol=1e-13, max_iter=100_000)
    # Weights too: wide data form the weighted Gram matrix by blocks of
    # weighted rows, narrow data in one fused pass.
    sw = np.random.default_rng(1).uniform(0.2, 2.0, shape[0])
    ours.fit(X, y, sample_weight=sw)
    theirs.fit(X, y, sample_weight=sw)
    np.testing.assert_array_equal(X, before)
    assert X.flags.f_contiguous and not X.flags.writeable
    scale = np.abs(theirs.coef_).max()
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=0, atol=1e-6 * scale)
    assert ours.intercept_ == pytest.approx(theirs.intercept_, abs=1e-5 * scale)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-6, atol=1e-6)


# (Tighter tolerances end at max_iter here, for scikit-learn's coordinate
# descent as for ours: the duplicated column leaves the optimum flat.)
@pytest.mark.parametrize("est", [quorbin.Lasso(alpha=0.01, tol=1e-8, max_iter=100_000),
                                 quorbin.ElasticNet(alpha=0.01, tol=1e-8, max_iter=100_000)],
                         ids=["Lasso", "ElasticNet"])
def test_l1_models_with_columns_far_from_the_origin(diabetes, est):
    # A column with a huge offset against its spread and a constant one:
    # centring by the Gram formulas would cancel their digits.
    X, y = diabetes
    X = np.column_stack([X, 1e7 + X[:, 2], np.full(len(X), 3.0)])
    sw = np.random.default_rng(2).integers(1, 4, len(y)).astype(float)
    ours = est.fit(np.asfortranarray(X), y, sample_weight=sw)
    cls = sk.Lasso if isinstance(est, quorbin.Lasso) else sk.ElasticNet
    theirs = cls(**{k: v for k, v in est.get_params().items() if k in ("alpha", "l1_ratio")},
                 tol=1e-8, max_iter=100_000).fit(X, y, sample_weight=sw)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-7)
    assert ours.coef_[-1] == 0.0


@pytest.mark.parametrize("m", [3, 300])
@pytest.mark.parametrize("cls", [quorbin.Lasso, quorbin.ElasticNet])
def test_l1_models_refuse_sums_that_overflow(cls, m):
    X = np.asfortranarray(np.random.default_rng(0).standard_normal((10, m)))
    y = np.arange(10.0)
    est = cls(alpha=0.1).fit(X, y)
    coef = est.coef_.copy()
    Xbig = X.copy(order="F")
    Xbig[:, 1] = 1e308
    with pytest.raises(ValueError, match=f"^{cls.__name__}: the feature means overflow"):
        est.fit(Xbig, y)
    with pytest.raises(ValueError, match=f"^{cls.__name__}: the target mean overflows"):
        est.fit(X, np.full(10, 1e308))
    np.testing.assert_array_equal(est.coef_, coef)


def test_least_squares_solvers_on_rank_deficient_data(diabetes):
    X, y = diabetes
    X = np.column_stack([X, X[:, 0]])  # a duplicated column
    auto = quorbin.LinearRegression().fit(X, y)
    svd = quorbin.LinearRegression(solver="svd").fit(X, y)
    ref = sk.LinearRegression().fit(X, y)
    # Both find a least-squares solution; the duplicated weight is split evenly.
    np.testing.assert_allclose(auto.predict(X), ref.predict(X), rtol=1e-6)
    np.testing.assert_allclose(svd.predict(X), ref.predict(X), rtol=1e-6)
    assert svd.coef_[0] == pytest.approx(svd.coef_[-1], rel=1e-6)


@pytest.mark.parametrize(
    "solver, X, message",
    [
        ("cholesky", np.zeros((5, 2)), "LinearRegression.fit failed"),
        ("qr", np.ones((2, 3)), "more samples than features"),
    ],
)
def test_least_squares_solver_failures_are_value_errors(solver, X, message):
    est = quorbin.LinearRegression(solver=solver)
    with pytest.raises(ValueError, match=message):
        est.fit(X, np.arange(X.shape[0], dtype=float))
    assert not hasattr(est, "coef_")


def _standardised(loader):
    X, y = loader(return_X_y=True)
    return StandardScaler().fit_transform(X), y


def _integer_weights(n, seed=0):
    return np.random.default_rng(seed).integers(0, 4, n).astype(float)


@pytest.mark.parametrize("solver", ["lbfgs", "newton-cg"])
@pytest.mark.parametrize("loader", [load_breast_cancer, load_iris, load_wine, load_digits],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("options", [
    {},
    {"C": 0.05, "fit_intercept": False},
    {"class_weight": "balanced", "weights": True},
    {"class_weight": {0: 2.0, 1: 0.5}, "C": 3.0},
], ids=["default", "no-intercept", "balanced-weighted", "class-dict"])
def test_logistic_regression_is_scikit_learns_model(loader, solver, options):
    # Binomial for two classes, multinomial for more, the intercept
    # unpenalised, weights and class weights as scikit-learn applies them:
    # coefficients and probabilities at a tight tolerance.
    X, y = _standardised(loader)
    params = {k: v for k, v in options.items() if k != "weights"}
    fit_params = {"sample_weight": _integer_weights(len(y))} if options.get("weights") else {}
    ours = quorbin.LogisticRegression(tol=1e-10, max_iter=10_000, solver=solver, **params)
    theirs = sk.LogisticRegression(tol=1e-10, max_iter=10_000, solver=solver, **params)
    ours.fit(X, y, **fit_params)
    theirs.fit(X, y, **fit_params)
    scale = np.abs(theirs.coef_).max()
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=0, atol=1e-5 * scale)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=0, atol=1e-5 * scale)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-5)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    assert ours.coef_.shape == theirs.coef_.shape and ours.n_iter_.shape == (1,)


@pytest.mark.parametrize("solver", ["lbfgs", "newton-cg"])
def test_logistic_default_tolerance_stops_where_scikit_learn_does(solver):
    # tol bounds the largest gradient entry of the mean objective in both:
    # the same iteration counts within a few, the same cross-validated score.
    from sklearn.model_selection import cross_val_score
    from sklearn.pipeline import make_pipeline
    X, y = load_iris(return_X_y=True)
    scores = [cross_val_score(make_pipeline(StandardScaler(), est(solver=solver)), X, y).mean()
              for est in (quorbin.LogisticRegression, sk.LogisticRegression)]
    assert scores[0] == pytest.approx(scores[1], abs=1e-9) and scores[0] > 0.95
    Xs, _ = _standardised(load_digits)
    yd = load_digits().target
    ours = quorbin.LogisticRegression(solver=solver, max_iter=1000).fit(Xs, yd)
    theirs = sk.LogisticRegression(solver=solver, max_iter=1000).fit(Xs, yd)
    assert abs(int(ours.n_iter_[0]) - int(theirs.n_iter_[0])) <= 0.2 * theirs.n_iter_[0] + 2
    np.testing.assert_allclose(ours.predict_proba(Xs), theirs.predict_proba(Xs), atol=1e-2)


def test_logistic_one_vs_rest_through_scikit_learns_wrapper():
    X, y = _standardised(load_wine)
    ours = OneVsRestClassifier(quorbin.LogisticRegression(tol=1e-10)).fit(X, y)
    theirs = OneVsRestClassifier(sk.LogisticRegression(tol=1e-10)).fit(X, y)
    for a, b in zip(ours.estimators_, theirs.estimators_):
        np.testing.assert_allclose(a.coef_, b.coef_, atol=1e-5)
        np.testing.assert_allclose(a.intercept_, b.intercept_, atol=1e-5)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-6)


def test_logistic_intercept_is_unpenalised():
    # No features of use: the intercept is the logit of the class share,
    # whatever the penalty.
    X = np.zeros((8, 1))
    y = np.array([0, 1, 1, 1, 1, 1, 0, 1])
    ours = quorbin.LogisticRegression(C=0.25, tol=1e-12).fit(X, y)
    assert ours.intercept_[0] == pytest.approx(np.log(6 / 2), abs=1e-6)
    assert ours.coef_[0, 0] == 0.0


@pytest.mark.parametrize("solver", ["lbfgs", "newton-cg"])
@pytest.mark.parametrize("loader", [load_breast_cancer, load_iris], ids=lambda f: f.__name__)
def test_logistic_weights_are_repeated_and_dropped_rows(loader, solver):
    X, y = _standardised(loader)
    w = _integer_weights(len(y), seed=1)
    weighted = quorbin.LogisticRegression(tol=1e-10, solver=solver).fit(X, y, sample_weight=w)
    rows = np.repeat(np.arange(len(y)), w.astype(int))
    repeated = quorbin.LogisticRegression(tol=1e-10, solver=solver).fit(X[rows], y[rows])
    np.testing.assert_allclose(weighted.coef_, repeated.coef_, atol=1e-6)
    np.testing.assert_allclose(weighted.intercept_, repeated.intercept_, atol=1e-6)


def test_logistic_warns_when_max_iter_ends_the_fit():
    from sklearn.exceptions import ConvergenceWarning
    X, y = load_iris(return_X_y=True)
    with pytest.warns(ConvergenceWarning, match="max_iter=3"):
        est = quorbin.LogisticRegression(max_iter=3).fit(X, y)
    assert est.n_iter_[0] == 3
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        quorbin.LogisticRegression().fit(*_standardised(load_iris))


@pytest.mark.parametrize(
    "labels",
    [np.array(["spam", "ham"]), np.array([True, False]), np.array([-1.0, 2.0]),
     np.array(["a", "b", "c"]), np.array([10, 20, 30, 40])],
    ids=["str", "bool", "float", "str3", "int4"],
)
def test_logistic_regression_takes_any_labels(labels):
    X, y = _standardised(load_iris)
    yl = labels[np.arange(len(y)) % labels.size]
    est = quorbin.LogisticRegression().fit(X, yl)
    np.testing.assert_array_equal(est.classes_, np.unique(labels))
    pred = est.predict(X)
    assert pred.dtype == yl.dtype and set(pred) <= set(labels)
    proba = est.predict_proba(X)
    assert proba.shape == (len(X), labels.size)
    # Columns follow classes_: the argmax column is the predicted label.
    np.testing.assert_array_equal(est.classes_[proba.argmax(axis=1)], pred)
    scores = est.decision_function(X)
    assert scores.shape == ((len(X),) if labels.size == 2 else (len(X), labels.size))


def test_logistic_regression_with_more_classes_than_one_byte_codes():
    # Beyond 256 classes the codes no longer fit in a byte.
    rng = np.random.default_rng(3)
    n_classes = 260
    centres = rng.standard_normal((n_classes, 2)) * 10
    y = np.repeat(np.arange(n_classes), 2)
    X = centres[y] + rng.standard_normal((len(y), 2))
    est = quorbin.LogisticRegression(C=0.01, tol=1e-6, max_iter=10_000).fit(X, y * 10)
    ref = sk.LogisticRegression(C=0.01, tol=1e-6, max_iter=10_000).fit(X, y * 10)
    np.testing.assert_array_equal(est.classes_, np.arange(n_classes) * 10)
    np.testing.assert_allclose(est.predict_proba(X), ref.predict_proba(X), atol=1e-4)
    np.testing.assert_array_equal(est.predict(np.asfortranarray(X)),
                                  _predicted_from_scores(est, X))


def _predicted_from_scores(est, X):
    """The labels NumPy's rules give for the decision values: class 1 where
    the value is > 0, else the first largest value (a NaN winning)."""
    scores = X @ est.coef_.T + est.intercept_
    if est.classes_.size == 2:
        return est.classes_[(scores[:, 0] > 0).astype(int)]
    return est.classes_[scores.argmax(axis=1)]


@pytest.mark.parametrize("loader", [load_breast_cancer, load_iris], ids=lambda f: f.__name__)
@pytest.mark.parametrize("labels", ["codes", "names", "floats", "ints"])
def test_logistic_predict_follows_the_decision_values_in_every_layout(loader, labels):
    # Codes 0 ... C-1 are their own labels; other numbers and names map.
    X, y = _standardised(loader)
    names = {"names": np.array(["c0", "c1", "c2"]), "floats": np.array([-1.0, 2.0, 7.0]),
             "ints": np.array([3, 10, 42], dtype=np.int64)}
    if labels in names:
        y = names[labels][y]
    est = quorbin.LogisticRegression(C=10.0).fit(X, y)
    # Rows whose decision values overflow: one huge feature gives an infinite
    # value for the classes with a large weight on it, whatever the order of
    # the sums. (Two huge features of opposite sign give NaN or an infinity
    # depending on whether the products are fused with the sums, so they are
    # left out.)
    rng = np.random.default_rng(0)
    extreme = np.tile(X[:6], (3, 1))
    heavy = np.argmax(np.abs(est.coef_).max(axis=0))
    extreme[6:12, heavy] = 1e308
    extreme[12:18, heavy] = -1e308
    Xall = np.vstack([X, extreme, rng.standard_normal((5, X.shape[1]))])
    with np.errstate(over="ignore", invalid="ignore"):
        expected = _predicted_from_scores(est, Xall)
        scores = Xall @ est.coef_.T + est.intercept_
        if est.classes_.size == 2:
            p = expit(scores)
            proba = np.column_stack([1 - p, p])
        else:
            proba = softmax(scores, axis=1)
    strided = np.repeat(Xall, 2, axis=1)[:, ::2]
    for layout in [np.asfortranarray(Xall), np.ascontiguousarray(Xall), strided, Xall.tolist()]:
        with np.errstate(over="ignore", invalid="ignore"):  # scikit-learn's scan of X
            pred = est.predict(layout)
            got = est.predict_proba(layout)
        assert pred.dtype == y.dtype
        np.testing.assert_array_equal(pred, expected)
        np.testing.assert_allclose(got, proba, rtol=1e-12, atol=1e-15)
    # float32 rounding of the data may move samples next to a boundary.
    assert np.mean(est.predict(X.astype(np.float32)) == expected[:len(X)]) > 0.99


@pytest.mark.parametrize("loader", [load_breast_cancer, load_iris], ids=lambda f: f.__name__)
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_logistic_predict_refuses_non_finite_fortran_input(loader, bad):
    X, y = _standardised(loader)
    est = quorbin.LogisticRegression().fit(X, y)
    Xbad = np.asfortranarray(X[:20])
    Xbad[7, 1] = bad
    word = "NaN" if np.isnan(bad) else "infinity"
    for method in (est.predict, est.predict_proba):
        with pytest.raises(ValueError, match=f"Input X contains {word}"):
            method(Xbad)


@pytest.mark.parametrize(
    "est, message",
    [
        (quorbin.Ridge(alpha=-1.0), "alpha"),
        (quorbin.Lasso(solver="lars"), "solver"),
        (quorbin.ElasticNet(l1_ratio=1.5), "l1_ratio"),
        (quorbin.LinearRegression(solver="lu"), "solver"),
        (quorbin.LogisticRegression(C=-1.0), "C"),
        (quorbin.LogisticRegression(solver="sgd"), "solver"),
        (quorbin.Lasso(max_iter=0), "max_iter"),
    ],
)
def test_invalid_parameters_are_refused_with_scikit_learns_message(est, message):
    X, y = load_diabetes(return_X_y=True)
    with pytest.raises(ValueError, match=f"The '{message}' parameter of {type(est).__name__}"):
        est.fit(X, y > 100 if isinstance(est, quorbin.LogisticRegression) else y)


def test_logistic_regression_refuses_a_single_class():
    with pytest.raises(ValueError, match="only one class"):
        quorbin.LogisticRegression().fit(np.eye(3), ["a", "a", "a"])


def test_logistic_class_weight_of_an_unknown_class_is_refused():
    X, y = load_iris(return_X_y=True)
    est = quorbin.LogisticRegression().fit(X, y)
    coef = est.coef_.copy()
    with pytest.raises(ValueError, match="not in class_weight|not.*classes"):
        est.set_params(class_weight={0: 1.0, 7: 2.0}).fit(X, y)
    np.testing.assert_array_equal(est.coef_, coef)


def _extreme_cases():
    X, _ = load_iris(return_X_y=True)
    Xi, yi = X[:, 1:], X[:, 0]
    Xd, yd = load_diabetes(return_X_y=True)
    signs = np.where(np.random.default_rng(0).random(len(Xi)) < 0.5, 1.0, -1.0)
    huge = Xi.copy()
    huge[:, 0] = 1.7e308 * signs
    # The reference of the huge column: the same data with that column scaled
    # by a power of two, exactly, into range.
    tame = huge.copy()
    tame[:, 0] = np.ldexp(huge[:, 0], -1023)
    return {
        "iris*1e200": (Xi * 1e200, yi, Xi, np.full(3, 1e200)),
        "iris*1e150": (Xi * 1e150, yi, Xi, np.full(3, 1e150)),
        "diabetes*1e-12": (Xd * 1e-12, yd, Xd, np.full(10, 1e-12)),
        "diabetes*1e-14": (Xd * 1e-14, yd, Xd, np.full(10, 1e-14)),
        "column of 1.7e308": (huge, yi, tame, np.array([2.0**1023, 1.0, 1.0])),
        "y*1e250": (Xi, yi * 1e250, Xi, np.full(3, 1e-250)),
    }


@pytest.mark.parametrize("solver", ["auto", "cholesky", "qr", "svd"])
@pytest.mark.parametrize("case", list(_extreme_cases()))
def test_least_squares_on_extreme_magnitudes(case, solver):
    # Values whose products overflow or vanish: the fit is that of the same
    # data in range (scikit-learn's, on the data scaled back), never zeros or
    # NaN reported as success.
    X, y, X_ref, scale = _extreme_cases()[case]
    ours = quorbin.LinearRegression(solver=solver).fit(X, y)
    ref = sk.LinearRegression().fit(X_ref, y if case != "y*1e250" else y * 1e-250)
    expected = ref.coef_ / scale if case != "y*1e250" else ref.coef_ * 1e250
    np.testing.assert_allclose(ours.coef_, expected, rtol=1e-6)
    if case not in ("column of 1.7e308", "y*1e250"):  # R^2 itself overflows there
        assert ours.score(X, y) == pytest.approx(ref.score(X_ref, y), abs=1e-6)


# ---------------------------------------------------------------- constraints,
# solvers and warm starts of the least-squares and L1 models


def _wide_digits():
    """More features than samples (40 x 64): the L1 models then run on the
    data rather than on the Gram matrix."""
    X, y = load_digits(return_X_y=True)
    return X[:40], y[:40].astype(float)


_POSITIVE_DATA = {"diabetes": lambda: load_diabetes(return_X_y=True), "wine": _wine_alcohol,
                  "wide": _wide_digits}


# Non-negative fits against scikit-learn's on the same data. Least squares
# and the L1 models run the same mathematics as scikit-learn (an exact NNLS,
# coordinate descent with the clamp at zero) and must agree to rounding or to
# the stated solver tolerance; scikit-learn's positive Ridge runs L-BFGS-B to
# its own tolerance, against which our exact minimiser is held loosely.
@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("weights", [None, "float"])
@pytest.mark.parametrize("ours, theirs, rtol, data", [
    (quorbin.LinearRegression(positive=True), sk.LinearRegression(positive=True), 1e-8,
     "diabetes"),
    (quorbin.LinearRegression(positive=True), sk.LinearRegression(positive=True), 1e-7, "wine"),
    (quorbin.Ridge(alpha=0.5, positive=True),
     sk.Ridge(alpha=0.5, positive=True, tol=1e-12, max_iter=100_000), 1e-5, "diabetes"),
    (quorbin.Lasso(alpha=0.1, positive=True, tol=1e-8),
     sk.Lasso(alpha=0.1, positive=True, tol=1e-8), 1e-6, "diabetes"),
    (quorbin.Lasso(alpha=0.1, positive=True, tol=1e-8),
     sk.Lasso(alpha=0.1, positive=True, tol=1e-8), 1e-6, "wide"),
    (quorbin.ElasticNet(alpha=0.01, positive=True, tol=1e-8),
     sk.ElasticNet(alpha=0.01, positive=True, tol=1e-8), 1e-6, "diabetes"),
    (quorbin.Lasso(alpha=0.1, positive=True, tol=1e-12, max_iter=100_000, solver="fista"),
     sk.Lasso(alpha=0.1, positive=True, tol=1e-12, max_iter=100_000), 1e-4, "diabetes"),
    (quorbin.ElasticNet(alpha=0.01, positive=True, tol=1e-12, max_iter=100_000, solver="admm"),
     sk.ElasticNet(alpha=0.01, positive=True, tol=1e-12, max_iter=100_000), 1e-4, "diabetes"),
    (quorbin.Lasso(alpha=0.1, positive=True, tol=1e-12, max_iter=100_000, solver="fista"),
     sk.Lasso(alpha=0.1, positive=True, tol=1e-12, max_iter=100_000), 1e-4, "wide"),
], ids=lambda v: repr(v) if not isinstance(v, float) else "")
def test_positive_fits_are_scikit_learns(ours, theirs, rtol, data, weights, fit_intercept):
    X, y = _POSITIVE_DATA[data]()
    sw = _weights(weights, len(y))
    ours = clone(ours).set_params(fit_intercept=fit_intercept).fit(X, y, sample_weight=sw)
    theirs = clone(theirs).set_params(fit_intercept=fit_intercept).fit(X, y, sample_weight=sw)
    assert np.all(ours.coef_ >= 0)
    assert np.any(theirs.coef_ == 0)  # the constraint is active somewhere
    scale = np.abs(theirs.coef_).max()
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=0, atol=rtol * scale)
    assert ours.intercept_ == pytest.approx(theirs.intercept_, abs=rtol * scale * 10)


# Non-negative least squares against scipy's nnls (no intercept) on random
# problems, rank-deficient and wide ones among them: the coefficients need
# not be unique there, so the residual norm is compared, and the result must
# satisfy the optimality conditions of the constrained problem.
@pytest.mark.parametrize("n, m, duplicate", [(200, 10, False), (60, 30, True), (20, 40, False),
                                             (500, 1, False)])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_nonnegative_least_squares_against_scipy(n, m, duplicate, seed):
    from scipy.optimize import nnls
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m))
    if duplicate:
        X[:, 1] = X[:, 0]
        X[:, 5] = 2 * X[:, 3] - X[:, 4]
    y = X @ rng.standard_normal(m) + 0.1 * rng.standard_normal(n)
    ours = quorbin.LinearRegression(fit_intercept=False, positive=True).fit(X, y)
    ref, ref_norm = nnls(X, y, maxiter=50 * m)
    assert np.all(ours.coef_ >= 0)
    assert np.linalg.norm(y - X @ ours.coef_) == pytest.approx(
        ref_norm, rel=1e-8, abs=1e-8 * np.linalg.norm(y))
    if not duplicate and n > m:
        np.testing.assert_allclose(ours.coef_, ref, rtol=1e-7, atol=1e-9)
    grad = X.T @ (y - X @ ours.coef_)  # descent direction of each coefficient
    tol = 1e-7 * np.abs(X.T @ y).max()
    assert np.all(grad <= tol)
    assert np.all(np.abs(grad[ours.coef_ > 0]) <= tol)


# Every solver name scikit-learn takes reaches the one exact ridge model.
@pytest.mark.parametrize("solver", ["auto", "svd", "cholesky", "lsqr", "sparse_cg", "sag", "saga"])
@pytest.mark.parametrize("weights", [None, "float"])
def test_ridge_solvers_give_the_exact_model(diabetes, solver, weights):
    X, y = diabetes
    sw = _weights(weights, len(y))
    ours = quorbin.Ridge(alpha=0.3, solver=solver, random_state=0, max_iter=5, tol=0.5).fit(
        X, y, sample_weight=sw)
    theirs = sk.Ridge(alpha=0.3, solver="cholesky").fit(X, y, sample_weight=sw)
    scale = np.abs(theirs.coef_).max()
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=0, atol=1e-8 * scale)
    assert type(ours.intercept_) is np.float64
    assert ours.intercept_ == pytest.approx(theirs.intercept_, rel=1e-10)


@pytest.mark.parametrize("solver", ["auto", "svd"])
def test_ridge_without_penalty_is_least_squares(solver):
    X, y = load_diabetes(return_X_y=True)
    X = np.hstack([X, X[:, :1]])  # rank deficient
    ours = quorbin.Ridge(alpha=0.0, solver=solver).fit(X, y)
    theirs = sk.LinearRegression().fit(X, y)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-9)


def test_ridge_takes_an_array_penalty(diabetes):
    X, y = diabetes
    ours = quorbin.Ridge(alpha=np.array([0.3])).fit(X, y)
    theirs = sk.Ridge(alpha=np.array([0.3])).fit(X, y)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=1e-9)
    with pytest.raises(ValueError, match="Number of targets and number of penalties"):
        quorbin.Ridge(alpha=np.array([0.3, 0.4])).fit(X, y)


@pytest.mark.parametrize("est, message", [
    (quorbin.Ridge(solver="lbfgs"), "'lbfgs' solver can be used only when positive=True"),
    (quorbin.Ridge(solver="svd", positive=True), "solver='svd' does not support positive"),
    (quorbin.Ridge(solver="sag", positive=True), "solver='sag' does not support positive"),
])
def test_ridge_refuses_scikit_learns_refused_combinations(diabetes, est, message):
    X, y = diabetes
    fitted = quorbin.Ridge().fit(X, y)
    coef = fitted.coef_.copy()
    with pytest.raises(ValueError, match=message):
        est.fit(X, y)
    with pytest.raises(ValueError, match=message):
        clone(getattr(sk, "Ridge")(**est.get_params())).fit(X, y)
    # A refused refit leaves a fitted estimator as it was.
    with pytest.raises(ValueError, match=message):
        fitted.set_params(**est.get_params()).fit(X, y)
    np.testing.assert_array_equal(fitted.coef_, coef)


@pytest.mark.parametrize("cls", [quorbin.Lasso, quorbin.ElasticNet])
@pytest.mark.parametrize("solver", ["cd", "fista", "admm"])
@pytest.mark.parametrize("data", ["diabetes", "wide"])
def test_warm_start_resumes_from_the_previous_coefficients(cls, solver, data):
    X, y = _POSITIVE_DATA[data]()
    est = cls(alpha=0.05, tol=1e-6, max_iter=100_000, solver=solver, warm_start=True)
    est.fit(X, y)
    first, n_first = est.coef_.copy(), est.n_iter_
    est.fit(X, y)
    if solver == "cd":
        assert est.n_iter_ <= 2 < n_first
    else:
        # FISTA and ADMM check the gap every 10 iterations, and ADMM's dual
        # variables start afresh: a warm refit costs at most half a cold one.
        assert est.n_iter_ <= max(10, n_first // 2)
    # The refit may move within what the gap tolerance certifies.
    close = 1e-6 if solver == "cd" else 1e-3
    np.testing.assert_allclose(est.coef_, first, rtol=0, atol=close * np.abs(first).max())
    # From another penalty's coefficients: the cold fit's optimum.
    cold = cls(alpha=0.2, tol=1e-10, max_iter=100_000, solver=solver).fit(X, y)
    est.set_params(alpha=0.2, tol=1e-10).fit(X, y)
    np.testing.assert_allclose(est.coef_, cold.coef_, rtol=0,
                               atol=10 * close * np.abs(cold.coef_).max())


def test_warm_start_with_another_feature_count_is_refused(diabetes):
    X, y = diabetes
    est = quorbin.Lasso(alpha=0.1, warm_start=True).fit(X, y)
    coef = est.coef_.copy()
    with pytest.raises(ValueError, match="warm_start"):
        est.fit(X[:, :5], y)
    np.testing.assert_array_equal(est.coef_, coef)
    assert est.n_features_in_ == X.shape[1]
    # Without warm_start the previous coefficients play no part.
    est.set_params(warm_start=False).fit(X[:, :5], y)
    assert est.coef_.shape == (5,)


@pytest.mark.parametrize("cls", [quorbin.Lasso, quorbin.ElasticNet])
@pytest.mark.parametrize("data", ["diabetes", "wide"])
def test_random_selection_reaches_the_cyclic_optimum(cls, data):
    X, y = _POSITIVE_DATA[data]()
    cyclic = cls(alpha=0.05, tol=1e-12, max_iter=100_000).fit(X, y)
    random = cls(alpha=0.05, tol=1e-12, max_iter=100_000, selection="random",
                 random_state=3).fit(X, y)
    again = clone(random).fit(X, y)
    other = clone(random).set_params(random_state=4).fit(X, y)
    scale = np.abs(cyclic.coef_).max()
    for est in (random, other):
        np.testing.assert_allclose(est.coef_, cyclic.coef_, rtol=0, atol=1e-6 * scale)
    np.testing.assert_array_equal(again.coef_, random.coef_)  # reproducible
    # The draws themselves follow the seed.
    assert (random.n_iter_, tuple(random.coef_)) != (other.n_iter_, tuple(other.coef_))
    ref = getattr(sk, cls.__name__)(alpha=0.05, tol=1e-12, max_iter=100_000,
                                    selection="random", random_state=3).fit(X, y)
    np.testing.assert_allclose(random.coef_, ref.coef_, rtol=0, atol=1e-6 * scale)


@pytest.mark.parametrize("data", ["diabetes", "wide"])
@pytest.mark.parametrize("solver", ["cd", "fista", "admm"])
def test_precompute_takes_the_gram_path_to_the_same_optimum(data, solver):
    X, y = _POSITIVE_DATA[data]()
    base = quorbin.Lasso(alpha=0.05, tol=1e-10, max_iter=100_000, solver=solver)
    plain = clone(base).fit(X, y)
    gram = clone(base).set_params(precompute=True).fit(X, y)
    theirs = sk.Lasso(alpha=0.05, tol=1e-10, max_iter=100_000, precompute=True).fit(X, y)
    scale = np.abs(theirs.coef_).max()
    for est in (plain, gram):
        np.testing.assert_allclose(est.coef_, theirs.coef_, rtol=0, atol=1e-4 * scale)


def test_precompute_array_is_checked_as_scikit_learn_checks_it(diabetes):
    X, y = diabetes
    G = X.T @ X
    ours = quorbin.Lasso(alpha=0.01, fit_intercept=False, precompute=G).fit(X, y)
    theirs = sk.Lasso(alpha=0.01, fit_intercept=False, precompute=G).fit(X, y)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=0,
                               atol=1e-8 * np.abs(theirs.coef_).max())
    bogus = G.copy()
    bogus[5, 6] += 1.0
    for est in (quorbin.Lasso(fit_intercept=False, precompute=bogus),
                sk.Lasso(fit_intercept=False, precompute=bogus)):
        with pytest.raises(ValueError, match="did not pass validation"):
            est.fit(X, y)
    with pytest.raises(ValueError, match="shape"):
        quorbin.Lasso(precompute=G[:5, :5]).fit(X, y)
    shifted = X + 1.0
    for cls in (quorbin.Lasso, sk.Lasso):
        with pytest.warns(UserWarning, match="recomputing Gram matrix"):
            est = cls(alpha=0.01, precompute=shifted.T @ shifted).fit(shifted, y)
        assert est.coef_ == pytest.approx(theirs.coef_, abs=1e-6 * np.abs(theirs.coef_).max())


def test_lasso_stops_where_scikit_learn_does_on_a_tiny_problem():
    X, y = [[-1.0], [0.0], [1.0]], [-1.0, 0.0, 1.0]
    ours = quorbin.Lasso(alpha=0.5).fit(X, y)
    theirs = sk.Lasso(alpha=0.5).fit(X, y)
    assert ours.coef_[0] == pytest.approx(0.25, abs=1e-15)
    assert ours.n_iter_ == theirs.n_iter_
    assert ours.dual_gap_ == pytest.approx(theirs.dual_gap_, abs=1e-15)


@pytest.mark.parametrize("ours, theirs", [
    (quorbin.Lasso(alpha=0.1), sk.Lasso(alpha=0.1)),
    (quorbin.ElasticNet(alpha=0.01, l1_ratio=0.3), sk.ElasticNet(alpha=0.01, l1_ratio=0.3)),
    (quorbin.Lasso(alpha=0.1, positive=True), sk.Lasso(alpha=0.1, positive=True)),
    (quorbin.Lasso(alpha=0.1, max_iter=3), sk.Lasso(alpha=0.1, max_iter=3)),
], ids=repr)
def test_dual_gap_is_scikit_learns(diabetes, ours, theirs):
    X, y = diabetes
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        ours.fit(X, y)
        theirs.fit(X, y)
    assert ours.n_iter_ == theirs.n_iter_
    assert ours.dual_gap_ == pytest.approx(theirs.dual_gap_, rel=1e-6)


@pytest.mark.parametrize("cls", [quorbin.Lasso, quorbin.ElasticNet])
def test_l1_models_without_penalty_warn_as_scikit_learn(diabetes, cls):
    X, y = diabetes
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        with pytest.warns(UserWarning, match="With alpha=0, this algorithm does not converge"):
            cls(alpha=0.0, max_iter=50).fit(X, y)


@pytest.mark.parametrize("est, name", [
    (quorbin.Lasso(precompute="auto"), "precompute"),
    (quorbin.Lasso(selection="shuffle"), "selection"),
    (quorbin.ElasticNet(tol=-1.0), "tol"),
    (quorbin.ElasticNet(warm_start="yes"), "warm_start"),
    (quorbin.Lasso(random_state="seed"), "random_state"),
    (quorbin.Ridge(solver="newton"), "solver"),
    (quorbin.Ridge(max_iter=0), "max_iter"),
    (quorbin.Ridge(alpha=-1.0), "alpha"),
    (quorbin.Ridge(positive=1), "positive"),
    (quorbin.LinearRegression(tol=-1e-6), "tol"),
    (quorbin.LinearRegression(n_jobs=1.5), "n_jobs"),
    (quorbin.LinearRegression(copy_X=None), "copy_X"),
], ids=repr)
def test_new_parameters_refuse_what_scikit_learn_refuses(diabetes, est, name):
    from sklearn.utils._param_validation import InvalidParameterError
    X, y = diabetes
    theirs = getattr(sk, type(est).__name__)(
        **{k: v for k, v in est.get_params().items() if k not in ("solver", "admm_rho")
           or (type(est).__name__ == "Ridge" and k == "solver")})
    for model in (est, theirs):
        with pytest.raises(InvalidParameterError, match=f"'{name}' parameter"):
            model.fit(X, y)


@pytest.mark.parametrize("est", [
    quorbin.LinearRegression(copy_X=False, tol=0.0, n_jobs=2),
    quorbin.Lasso(alpha=0.1, tol=0.0, max_iter=None, copy_X=False),
    quorbin.ElasticNet(alpha=0.001, max_iter=None),
    quorbin.Ridge(copy_X=False, tol=0.0, max_iter=1),
], ids=repr)
def test_accepted_values_fit_and_leave_x_alone(diabetes, est):
    X, y = diabetes
    X = np.asfortranarray(X)
    before = X.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        est.fit(X, y)
    np.testing.assert_array_equal(X, before)
    assert est.score(X, y) > 0.4


# ------------------------------------------------------------ sparse X
def _sparse_regression_data(fmt, dtype=np.float64):
    rng = np.random.default_rng(4)
    import scipy.sparse as sparse
    X = sparse.random(300, 25, density=0.15, random_state=5, format=fmt, dtype=dtype)
    y = X @ rng.normal(size=25) + 0.1 * rng.normal(size=300) + 3.0
    return X, y, rng.uniform(0.0, 2.0, 300)


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize(
    "ours, theirs, atol",
    [
        (quorbin.LinearRegression(), sk.LinearRegression(), 1e-10),
        (quorbin.LinearRegression(solver="svd"), sk.LinearRegression(), 1e-10),
        (quorbin.Ridge(alpha=2.0, positive=True),
         sk.Ridge(alpha=2.0, positive=True, tol=1e-14, max_iter=100_000), 1e-6),
        (quorbin.Ridge(alpha=2.0), sk.Ridge(alpha=2.0), 1e-10),
        (quorbin.Ridge(alpha=2.0, fit_intercept=False), sk.Ridge(alpha=2.0, fit_intercept=False),
         1e-10),
        (quorbin.Lasso(alpha=0.005, tol=1e-12), sk.Lasso(alpha=0.005, tol=1e-12), 1e-7),
        (quorbin.ElasticNet(alpha=0.005, l1_ratio=0.4, tol=1e-12),
         sk.ElasticNet(alpha=0.005, l1_ratio=0.4, tol=1e-12), 1e-7),
        (quorbin.Lasso(alpha=0.005, tol=1e-12, positive=True),
         sk.Lasso(alpha=0.005, tol=1e-12, positive=True), 1e-7),
        (quorbin.Lasso(alpha=0.005, tol=1e-12, solver="fista", max_iter=100_000),
         sk.Lasso(alpha=0.005, tol=1e-12), 1e-6),
        (quorbin.ElasticNet(alpha=0.005, tol=1e-12, precompute=True),
         sk.ElasticNet(alpha=0.005, tol=1e-12), 1e-7),
    ],
    ids=lambda v: repr(v) if not isinstance(v, float) else "",
)
def test_sparse_x_fits_the_dense_model(ours, theirs, atol, fmt, weighted):
    # scikit-learn's model on the same X held dense: an exact solver on
    # the sparse moments gives it to rounding.
    X, y, w = _sparse_regression_data(fmt)
    w = w if weighted else None
    ours = clone(ours).fit(X, y, sample_weight=w)
    theirs = clone(theirs).fit(X.toarray(), y, sample_weight=w)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, atol=atol)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, atol=atol)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X.toarray()), atol=10 * atol)
    # A dense query on the sparse fit, and the other layout of the query.
    np.testing.assert_allclose(ours.predict(X.toarray()), ours.predict(X), atol=1e-12)
    np.testing.assert_allclose(ours.predict(X.tocsc() if fmt == "csr" else X.tocsr()),
                               ours.predict(X), atol=1e-12)


@pytest.mark.parametrize("selection", ["cyclic", "random"])
def test_sparse_lasso_on_wide_data_and_warm_start(selection):
    import scipy.sparse as sparse
    rng = np.random.default_rng(2)
    X = sparse.random(60, 400, density=0.05, random_state=7, format="csr")
    y = X[:, :10] @ rng.normal(size=10) + 0.01 * rng.normal(size=60)
    w = rng.uniform(0.5, 1.5, 60)
    ours = quorbin.Lasso(alpha=1e-3, tol=1e-12, max_iter=100_000, selection=selection,
                         random_state=0).fit(X, y, sample_weight=w)
    theirs = sk.Lasso(alpha=1e-3, tol=1e-12, max_iter=100_000).fit(X.toarray(), y,
                                                                    sample_weight=w)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, atol=1e-6)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, atol=1e-6)
    # A warm start from the optimum stops at once.
    again = quorbin.Lasso(alpha=1e-3, tol=1e-10, warm_start=True).fit(X, y, sample_weight=w)
    first = again.n_iter_
    again.fit(X, y, sample_weight=w)
    assert again.n_iter_ <= first


def test_sparse_x_in_other_formats_and_dtypes():
    import scipy.sparse as sparse
    X, y, _ = _sparse_regression_data("csr")
    dense = sk.Ridge(alpha=1.0).fit(X.toarray(), y)
    # COO, float32 and the sparse-array classes are accepted.
    coo = X.tocoo()
    for X_in in (coo, X.astype(np.float32), sparse.csr_array(X)):
        ours = quorbin.Ridge(alpha=1.0).fit(X_in, y)
        rtol = 1e-5 if X_in.dtype == np.float32 else 1e-10
        np.testing.assert_allclose(ours.coef_, dense.coef_, rtol=rtol, atol=rtol)


def test_sparse_x_duplicate_entries_in_one_row_are_summed():
    import scipy.sparse as sparse
    X, y, _ = _sparse_regression_data("csr")
    # The same entries each stored twice at half their value: a
    # non-canonical matrix scikit-learn reads as their sum.
    n = X.shape[0]
    data, indices, indptr = [], [], [0]
    for i in range(n):
        row = slice(X.indptr[i], X.indptr[i + 1])
        data += list(X.data[row] / 2) * 2
        indices += list(X.indices[row]) * 2
        indptr.append(len(data))
    twice = sparse.csr_matrix((np.array(data), np.array(indices), np.array(indptr)),
                              shape=X.shape)
    assert not twice.has_canonical_format
    before = twice.data.copy()
    ours = quorbin.Lasso(alpha=0.01, tol=1e-12).fit(twice, y)
    ref = quorbin.Lasso(alpha=0.01, tol=1e-12).fit(X, y)
    np.testing.assert_allclose(ours.coef_, ref.coef_, atol=1e-12)
    np.testing.assert_array_equal(twice.data, before)


@pytest.mark.parametrize("field, value", [("indices", 25), ("indices", -1), ("indptr", None)])
def test_malformed_sparse_x_is_refused_and_leaves_the_model(field, value):
    import scipy.sparse as sparse
    X, y, _ = _sparse_regression_data("csr")
    model = quorbin.Ridge(alpha=1.0).fit(X.toarray(), y)
    coef = model.coef_.copy()
    bad = sparse.csr_matrix(X, copy=True)
    if field == "indices":
        bad.indices[7] = value
    else:
        bad.indptr[5] = bad.indptr[6] + 1
    # Refused before SciPy or our kernels read through it, and the model
    # is untouched.
    with pytest.raises(ValueError):
        model.fit(bad, y)
    np.testing.assert_array_equal(model.coef_, coef)
    # The native reader checks on its own as well.
    with pytest.raises(ValueError, match="malformed sparse matrix"):
        quorbin._bridge.weighted_ridge(bad, y, None, True, 1.0)


def test_sparse_ridge_refuses_scikit_learns_refused_solvers():
    X, y, _ = _sparse_regression_data("csr")
    with pytest.raises(ValueError, match="does not support fitting the intercept on sparse"):
        quorbin.Ridge(solver="svd").fit(X, y)
    model = quorbin.Ridge(solver="svd", fit_intercept=False).fit(X, y)
    assert model.solver_ == "svd"
    assert quorbin.Ridge().fit(X, y).solver_ == sk.Ridge().fit(X, y).solver_ == "sparse_cg"
    assert quorbin.Ridge().fit(X.toarray(), y).solver_ == "cholesky"
    with pytest.raises(ValueError, match="qr"):
        quorbin.LinearRegression(solver="qr").fit(X, y)
    with pytest.raises(TypeError, match="dense data is required"):
        quorbin.LinearRegression(positive=True).fit(X, y)


# ------------------------------------------------------ several targets
@pytest.mark.parametrize(
    "ours, theirs",
    [
        (quorbin.LinearRegression(), sk.LinearRegression()),
        (quorbin.LinearRegression(fit_intercept=False), sk.LinearRegression(fit_intercept=False)),
        (quorbin.Ridge(alpha=np.array([1.0, 0.1, 3.0])), sk.Ridge(alpha=np.array([1.0, 0.1, 3.0]))),
        (quorbin.Ridge(alpha=0.5), sk.Ridge(alpha=0.5)),
        (quorbin.Lasso(alpha=0.1, tol=1e-10), sk.Lasso(alpha=0.1, tol=1e-10)),
        (quorbin.ElasticNet(alpha=0.01, tol=1e-10), sk.ElasticNet(alpha=0.01, tol=1e-10)),
    ],
    ids=lambda v: repr(v),
)
@pytest.mark.parametrize("targets", [3, 1], ids=["three-targets", "one-column"])
def test_several_targets_are_scikit_learns_models(diabetes, ours, theirs, targets):
    X, y = diabetes
    Y = np.c_[y, 0.5 * y + 100 * X[:, 0], X @ np.arange(10.0)][:, :targets]
    if targets == 1 and isinstance(ours.alpha if hasattr(ours, "alpha") else 0, np.ndarray):
        pytest.skip("one penalty per target")
    ours, theirs = clone(ours).fit(X, Y), clone(theirs).fit(X, Y)
    assert ours.coef_.shape == theirs.coef_.shape
    assert np.shape(ours.intercept_) == np.shape(theirs.intercept_)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=1e-7, atol=1e-7)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-7, atol=1e-7)
    assert ours.predict(X).shape == theirs.predict(X).shape
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-7, atol=1e-6)
    if hasattr(theirs, "n_iter_") and theirs.n_iter_ is not None:
        assert np.shape(ours.n_iter_) == np.shape(theirs.n_iter_)


def test_penalty_count_must_match_the_targets(diabetes):
    X, y = diabetes
    model = quorbin.Ridge(alpha=np.array([1.0, 2.0])).fit(X, np.c_[y, y])
    coef = model.coef_.copy()
    with pytest.raises(ValueError, match="Number of targets and number of penalties"):
        model.fit(X, np.c_[y, y, y])
    np.testing.assert_array_equal(model.coef_, coef)


@pytest.mark.parametrize("ours, theirs", [
    (quorbin.LinearRegression(), sk.LinearRegression()), (quorbin.Ridge(), sk.Ridge()),
    (quorbin.Lasso(alpha=0.1), sk.Lasso(alpha=0.1)),
    (quorbin.ElasticNet(alpha=0.1), sk.ElasticNet(alpha=0.1))], ids=repr)
def test_float32_x_gives_float32_coefficients(diabetes, ours, theirs):
    X, y = diabetes
    ours = clone(ours).fit(X.astype(np.float32), y)
    theirs = clone(theirs).fit(X.astype(np.float32), y)
    assert ours.coef_.dtype == theirs.coef_.dtype == np.float32
    assert np.asarray(ours.intercept_).dtype == np.float32
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=1e-3, atol=1e-2)
    assert ours.predict(X.astype(np.float32)).dtype == np.float32
