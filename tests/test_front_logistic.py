"""LogisticRegression's scikit-learn parameters: the penalties, solvers,
one-vs-rest fits, warm starts and progress output, each against
scikit-learn's own LogisticRegression on its bundled data sets."""
import inspect
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import sklearn.linear_model as sk
from numpy.testing import assert_allclose, assert_array_equal
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris, load_wine
from sklearn.exceptions import ConvergenceWarning
from sklearn.preprocessing import StandardScaler

import quorbin


def _scaled(loader):
    X, y = loader(return_X_y=True)
    return StandardScaler().fit_transform(X), y


@pytest.fixture(scope="module")
def cancer():
    return _scaled(load_breast_cancer)


@pytest.fixture(scope="module")
def iris():
    return _scaled(load_iris)


def _thinned(loader, seed=0):
    """A bundled data set, standardised, with about 60% of its entries set
    to zero: sparse data of a real problem."""
    X, y = _scaled(loader)
    rng = np.random.default_rng(seed)
    return np.where(rng.random(X.shape) < 0.6, 0.0, X), y


def _quiet_fit(est, X, y, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        warnings.simplefilter("ignore", ConvergenceWarning)
        return est.fit(X, y, **kwargs)


def test_signature_is_scikit_learns():
    ours = inspect.signature(quorbin.LogisticRegression.__init__).parameters
    theirs = inspect.signature(sk.LogisticRegression.__init__).parameters
    assert list(ours) == list(theirs)
    for name, parameter in theirs.items():
        assert ours[name].default == parameter.default, name
        assert ours[name].kind == parameter.kind, name


# The same model as scikit-learn's "saga" run to a tight tolerance: the
# L1 and elastic-net penalties (proximal Newton here), binary and
# multinomial.
SAGA_CASES = [
    ("cancer", dict(penalty="l1", C=0.1)),
    ("cancer", dict(penalty="elasticnet", l1_ratio=0.5, C=0.5)),
    ("cancer", dict(penalty="l1", C=0.1, fit_intercept=False)),
    ("iris", dict(penalty="l1", C=0.5)),
    ("iris", dict(penalty="elasticnet", l1_ratio=0.3, C=1.0)),
]


@pytest.mark.parametrize("data, params", SAGA_CASES)
def test_l1_and_elasticnet_fit_scikit_learns_saga_model(data, params, request):
    X, y = request.getfixturevalue(data)
    theirs = sk.LogisticRegression(solver="saga", tol=1e-12, max_iter=200_000, **params)
    _quiet_fit(theirs, X, y)
    ours = quorbin.LogisticRegression(solver="saga", tol=1e-10, max_iter=1000, **params)
    ours.fit(X, y)
    assert ours.coef_.shape == theirs.coef_.shape
    scale = np.abs(theirs.coef_).max()
    assert_allclose(ours.coef_, theirs.coef_, rtol=1e-4, atol=1e-4 * scale)
    assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-4, atol=1e-4 * scale)
    # The same coefficients are exactly zero.
    assert_array_equal(ours.coef_ == 0.0, np.abs(theirs.coef_) < 1e-8)
    assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-5)


def test_l1_is_the_same_model_for_liblinear_and_saga(cancer):
    X, y = cancer
    fits = [quorbin.LogisticRegression(penalty="l1", solver=s, C=0.2, tol=1e-10).fit(X, y)
            for s in ("liblinear", "saga")]
    assert_array_equal(fits[0].coef_, fits[1].coef_)
    # liblinear penalises its intercept; with a large intercept_scaling its
    # model approaches ours.
    gaps = []
    for scaling in (10.0, 100.0):
        ref = sk.LogisticRegression(penalty="l1", solver="liblinear", C=0.2, tol=1e-8,
                                    intercept_scaling=scaling, max_iter=1000).fit(X, y)
        gaps.append(np.abs(fits[0].coef_ - ref.coef_).max())
    assert gaps[1] < 0.2 * gaps[0] and gaps[1] < 5e-3


# Without an L1 term every solver name reaches the L2 (or unpenalised)
# optimum scikit-learn's L-BFGS finds at a tight tolerance.
SOLVERS = ["lbfgs", "liblinear", "newton-cg", "newton-cholesky", "sag", "saga"]


@pytest.mark.parametrize("solver, params", [(s, dict(C=0.3)) for s in SOLVERS]
                         + [(s, dict(penalty=None)) for s in SOLVERS if s != "liblinear"]
                         + [("saga", dict(penalty="elasticnet", l1_ratio=0.0))])
def test_smooth_penalties_reach_scikit_learns_optimum(solver, params):
    X, y = load_diabetes(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    y = y > np.median(y)
    ours = quorbin.LogisticRegression(solver=solver, tol=1e-10, max_iter=1000, **params)
    ours.fit(X, y)
    theirs = sk.LogisticRegression(solver="newton-cholesky", tol=1e-12, max_iter=1000,
                                   **{k: v for k, v in params.items() if k != "l1_ratio"}
                                   if params.get("penalty") != "elasticnet" else {})
    theirs.fit(X, y)
    # L-BFGS stops once an iteration no longer lowers the objective.
    assert_allclose(ours.coef_, theirs.coef_, rtol=2e-5, atol=1e-6)
    assert_allclose(ours.intercept_, theirs.intercept_, rtol=2e-5, atol=1e-6)


def test_infinite_c_is_no_penalty():
    X, y = load_diabetes(return_X_y=True)
    y = y > 140
    X = StandardScaler().fit_transform(X)
    a = quorbin.LogisticRegression(C=np.inf, tol=1e-10).fit(X, y)
    b = quorbin.LogisticRegression(penalty=None, tol=1e-10).fit(X, y)
    assert_array_equal(a.coef_, b.coef_)


# One binary model per class: multi_class="ovr" with every solver family,
# and "liblinear" (one-vs-rest by default for more than two classes).
@pytest.mark.parametrize("params", [
    dict(multi_class="ovr"),
    dict(multi_class="ovr", solver="newton-cg", class_weight="balanced"),
    dict(multi_class="ovr", solver="saga", penalty="l1", C=0.5),
])
def test_one_vs_rest_is_scikit_learns(params):
    X, y = load_wine(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    theirs_params = dict(params)
    if theirs_params.get("penalty") != "l1":
        theirs_params["solver"] = "lbfgs"
    theirs = _quiet_fit(sk.LogisticRegression(tol=1e-12, max_iter=200_000, **theirs_params),
                        X, y)
    with pytest.warns(FutureWarning, match="multi_class"):
        ours = quorbin.LogisticRegression(tol=1e-10, max_iter=1000, **params).fit(X, y)
    assert ours.n_iter_.shape == (3,)
    scale = np.abs(theirs.coef_).max()
    assert_allclose(ours.coef_, theirs.coef_, rtol=1e-4, atol=1e-4 * scale)
    assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-5)
    assert_array_equal(ours.predict(X), theirs.predict(X))


def test_liblinear_multiclass_is_one_vs_rest(iris):
    X, y = iris
    with pytest.warns(FutureWarning, match="liblinear"):
        ours = quorbin.LogisticRegression(solver="liblinear", tol=1e-10).fit(X, y)
    with pytest.warns(FutureWarning, match="multi_class"):
        ovr = quorbin.LogisticRegression(multi_class="ovr", solver="newton-cg",
                                         tol=1e-10).fit(X, y)
    assert_array_equal(ours.coef_, ovr.coef_)
    assert_array_equal(ours.n_iter_, ovr.n_iter_)  # one count per class, as scikit-learn's
    with pytest.warns(FutureWarning):
        theirs = sk.LogisticRegression(solver="liblinear").fit(X, y)
    # liblinear penalises its intercept: the same quality, not the same model.
    assert abs(ours.score(X, y) - theirs.score(X, y)) <= 0.03
    assert_allclose(ours.predict_proba(X).sum(axis=1), 1.0)


def test_binary_multinomial_is_scikit_learns_symmetric_model(cancer):
    X, y = cancer
    with pytest.warns(FutureWarning, match="binary"):
        theirs = sk.LogisticRegression(multi_class="multinomial", tol=1e-10,
                                       solver="newton-cg").fit(X, y)
    with pytest.warns(FutureWarning, match="binary"):
        ours = quorbin.LogisticRegression(multi_class="multinomial", tol=1e-10,
                                          solver="newton-cg").fit(X, y)
    assert_allclose(ours.coef_, theirs.coef_, rtol=1e-5, atol=1e-7)
    assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-5, atol=1e-7)
    assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-8)


@pytest.mark.parametrize("params", [dict(), dict(penalty="l1", solver="saga", C=0.5),
                                    dict(multi_class="ovr")])
def test_warm_start_continues_from_the_previous_fit(iris, params):
    X, y = iris
    est = quorbin.LogisticRegression(warm_start=True, tol=1e-8, max_iter=1000, **params)
    _quiet_fit(est, X, y)
    first = est.coef_.copy()
    _quiet_fit(est, X, y)
    # Started at the optimum, (almost) no iteration is needed: L-BFGS may
    # have stopped on a stalled objective above tol and take a step or two.
    assert np.all(est.n_iter_ <= 2)
    assert_allclose(est.coef_, first, atol=1e-7)
    # A few iterations at a time get where one long fit gets.
    cold = _quiet_fit(quorbin.LogisticRegression(tol=1e-8, max_iter=1000, **params), X, y)
    step = quorbin.LogisticRegression(warm_start=True, tol=1e-8, max_iter=3, **params)
    for _ in range(200):
        _quiet_fit(step, X, y)
        if np.all(step.n_iter_ <= 1):
            break
    assert_allclose(step.coef_, cold.coef_, atol=1e-5)
    # Coefficients of another shape are not a starting point.
    _quiet_fit(est, X, y == 2)
    ref = _quiet_fit(quorbin.LogisticRegression(tol=1e-8, max_iter=1000, **params), X, y == 2)
    assert_allclose(est.coef_, ref.coef_, atol=1e-6)


def test_liblinear_ignores_warm_start(cancer):
    X, y = cancer
    est = quorbin.LogisticRegression(solver="liblinear", warm_start=True).fit(X, y)
    est.fit(X, y)
    assert est.n_iter_[0] > 0


def test_verbose_prints_one_line_per_iteration(cancer, capsys):
    X, y = cancer
    quorbin.LogisticRegression(verbose=0).fit(X, y)
    assert capsys.readouterr().out == ""
    for params in (dict(), dict(solver="newton-cg"), dict(penalty="l1", solver="saga")):
        est = quorbin.LogisticRegression(verbose=1, **params).fit(X, y)
        lines = capsys.readouterr().out.splitlines()
        assert len(lines) == est.n_iter_[0] > 0
        values = [float(line.split("objective ")[1].split(",")[0]) for line in lines]
        assert values == sorted(values, reverse=True)


def _outcome(est, X, y):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            est.fit(X, y)
            error = None
        except Exception as exc:  # noqa: BLE001 - compared below
            error = (type(exc), str(exc))
    kinds = sorted({(w.category.__name__, str(w.message)) for w in caught
                    if w.category is not ConvergenceWarning})
    return error, kinds


# Refusals and warnings: the same error type and message, and the same
# warnings, as scikit-learn's for the same parameters.
@pytest.mark.parametrize("params", [
    dict(penalty="l1"),
    dict(penalty="l1", solver="newton-cg"),
    dict(penalty="elasticnet", solver="liblinear", l1_ratio=0.5),
    dict(penalty="elasticnet", solver="saga"),
    dict(dual=True),
    dict(dual=True, solver="liblinear", penalty="l1"),
    dict(penalty=None, solver="liblinear"),
    dict(multi_class="multinomial", solver="liblinear"),
    dict(penalty=None, C=2.0),
    dict(l1_ratio=0.5),
    dict(multi_class="auto"),
    dict(multi_class="ovr"),
    dict(penalty="l3"),
    dict(l1_ratio=1.5),
    dict(intercept_scaling=0.0),
    dict(multi_class="deprecated-not"),
    dict(solver="sgd"),
    dict(C=0.0),
    dict(verbose=-1),
    dict(n_jobs=1.5),
])
def test_refusals_and_warnings_are_scikit_learns(iris, params):
    X, y = iris
    ours = quorbin.LogisticRegression(**params)
    theirs = sk.LogisticRegression(**params)
    before = dict(ours.__dict__)
    our_error, our_warnings = _outcome(ours, X, y)
    their_error, their_warnings = _outcome(theirs, X, y)
    # (A parameter's options are listed from a set, in no fixed order.)
    assert (our_error is None) == (their_error is None)
    if our_error is not None:
        assert our_error[0] is their_error[0]
        assert our_error[1].split(" must be ")[0] == their_error[1].split(" must be ")[0]
    assert our_warnings == their_warnings
    if our_error is not None:
        assert ours.__dict__ == before  # left as it was


def test_accepted_options_without_effect_keep_the_model(cancer):
    X, y = cancer
    base = quorbin.LogisticRegression(solver="liblinear", tol=1e-10).fit(X, y)
    for params in (dict(dual=True), dict(intercept_scaling=100.0), dict(random_state=3),
                   dict(n_jobs=2)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            est = quorbin.LogisticRegression(solver="liblinear", tol=1e-10, **params).fit(X, y)
        assert_array_equal(est.coef_, base.coef_)


def _l1_optimality(est, X, y, C):
    """The largest violation of the optimality conditions of scikit-learn's
    C * sum_i loss_i + ||W||_1 at a fit, computed with NumPy/SciPy, and the
    largest intercept gradient."""
    from scipy.special import expit, softmax

    Z = X @ est.coef_.T + est.intercept_
    if est.classes_.size == 2:
        R = (expit(Z[:, 0]) - (y == est.classes_[1]))[:, None]
    else:
        R = softmax(Z, axis=1) - (y[:, None] == est.classes_[None, :])
    G = C * R.T @ X
    W = est.coef_
    worst = np.where(W == 0.0, np.maximum(np.abs(G) - 1.0, 0.0), np.abs(G + np.sign(W)))
    return worst.max(), np.abs(C * R.sum(axis=0)).max()


# Problems too big for the whole Hessian as one matrix: 30 classes of 71
# parameters (the per-class blocks), and 2,100 features (the diagonal).
@pytest.mark.parametrize("n, m, classes", [(300, 70, 30), (150, 2100, 2)])
def test_l1_optimality_with_a_partial_hessian(n, m, classes):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, m))
    y = rng.integers(0, classes, n) if classes > 2 else (X[:, :5].sum(1) > 0).astype(int)
    C, tol = 0.5, 1e-8
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        est = quorbin.LogisticRegression(penalty="l1", solver="saga", C=C, tol=tol,
                                         max_iter=5000).fit(X, y)
    # tol bounds the violation of the objective divided by C * n.
    worst, intercept = _l1_optimality(est, X, y, C)
    assert worst <= tol * C * n and intercept <= tol * C * n
    assert 0 < np.count_nonzero(est.coef_) < est.coef_.size


def test_liblinear_weighs_classes_by_label():
    # liblinear's class weights follow the labels' classes even in its
    # one-vs-rest fits: the same as those weights given per sample.
    from sklearn.utils.class_weight import compute_sample_weight

    X, y = load_wine(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    # Three classes of 87, 71 and 20 samples.
    y = np.where(y == 2, 0, y)
    y[:20] = 2
    with pytest.warns(FutureWarning):
        ours = quorbin.LogisticRegression(solver="liblinear", class_weight="balanced",
                                          tol=1e-10).fit(X, y)
    with pytest.warns(FutureWarning):
        theirs = sk.LogisticRegression(multi_class="ovr", tol=1e-10, max_iter=10_000).fit(
            X, y, sample_weight=compute_sample_weight("balanced", y))
    assert_allclose(ours.coef_, theirs.coef_, rtol=1e-5, atol=1e-6)


# Sparse X: the same model as on the dense X and as scikit-learn's on the
# same sparse matrix, for every native path (L-BFGS, Newton-CG, proximal
# Newton with its whole Hessian), binomial and multinomial, one-vs-rest,
# weighted, without intercept, CSR and CSC, float32. `reference` names
# scikit-learn's solver where ours differs in model (liblinear penalises its
# intercept).
SPARSE_CASES = [
    ("cancer", sp.csr_matrix, np.float64, dict(), False, None),
    ("cancer", sp.csc_array, np.float64, dict(solver="newton-cg", C=0.3), True, None),
    ("cancer", sp.csr_array, np.float32, dict(solver="newton-cholesky", fit_intercept=False),
     False, None),
    ("iris", sp.csr_matrix, np.float64, dict(class_weight="balanced"), True, None),
    ("iris", sp.csc_matrix, np.float64, dict(solver="newton-cg", multi_class="ovr"), False,
     None),
    ("cancer", sp.csr_matrix, np.float64, dict(penalty="l1", solver="saga", C=0.1), True, None),
    ("iris", sp.csc_array, np.float32,
     dict(penalty="elasticnet", l1_ratio=0.5, solver="saga"), False, None),
    ("iris", sp.csr_matrix, np.float64, dict(penalty="l1", solver="liblinear", C=0.5), True,
     dict(solver="saga", multi_class="ovr")),
]


@pytest.mark.parametrize("data, container, dtype, params, weighted, reference", SPARSE_CASES)
def test_sparse_x_fits_the_dense_and_scikit_learns_model(data, container, dtype, params,
                                                         weighted, reference):
    X, y = _thinned(load_breast_cancer if data == "cancer" else load_iris)
    X = X.astype(dtype)
    Xs = container(X)
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(y)) if weighted else None
    settings = dict(tol=1e-10, max_iter=10_000, **params)
    ours = _quiet_fit(quorbin.LogisticRegression(**settings), Xs, y, sample_weight=w)
    dense = _quiet_fit(quorbin.LogisticRegression(**settings), X, y, sample_weight=w)
    theirs = _quiet_fit(sk.LogisticRegression(**{**settings, **(reference or {})}), Xs, y,
                        sample_weight=w)
    # float32 coefficients for float32 X, but from "lbfgs" and "liblinear".
    single = dtype == np.float32 and params.get("solver", "lbfgs") not in ("lbfgs", "liblinear")
    expected = np.float32 if single else np.float64
    assert ours.coef_.dtype == dense.coef_.dtype == expected
    assert ours.decision_function(Xs).dtype == ours.predict_proba(Xs).dtype == expected
    scale = np.abs(theirs.coef_).max()
    assert_allclose(ours.coef_, dense.coef_, rtol=1e-6, atol=1e-6 * scale)
    assert_allclose(ours.coef_, theirs.coef_, rtol=1e-4, atol=1e-4 * scale)
    assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-4, atol=1e-4 * scale)
    # The sparse predictions of one model are its dense ones.
    for method in ("decision_function", "predict_proba"):
        assert_allclose(getattr(ours, method)(Xs), getattr(ours, method)(X), rtol=1e-6,
                        atol=1e-6)
    assert_allclose(ours.predict_proba(Xs), theirs.predict_proba(Xs), atol=1e-5)
    assert_array_equal(ours.predict(Xs), ours.predict(X))
    assert ours.score(Xs, y) == ours.score(X, y)


# A partial Hessian of a sparse X (the proximal solver's per-class blocks and
# its diagonal) reaches the optimum as the dense one does.
@pytest.mark.parametrize("n, m, classes", [(300, 70, 30), (150, 2100, 2)])
def test_sparse_l1_optimality_with_a_partial_hessian(n, m, classes):
    rng = np.random.default_rng(0)
    X = np.where(rng.random((n, m)) < 0.7, 0.0, rng.standard_normal((n, m)))
    y = rng.integers(0, classes, n) if classes > 2 else (X[:, :5].sum(1) > 0).astype(int)
    C, tol = 0.5, 1e-8
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        est = quorbin.LogisticRegression(penalty="l1", solver="saga", C=C, tol=tol,
                                         max_iter=5000).fit(sp.csr_matrix(X), y)
    worst, intercept = _l1_optimality(est, X, y, C)
    assert worst <= tol * C * n and intercept <= tol * C * n
    assert 0 < np.count_nonzero(est.coef_) < est.coef_.size


def _malformed(kind):
    X = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0],
                                [0.0, 6.0, 7.0]]))
    if kind == "index past the last column":
        X.indices[1] = 7
    elif kind == "negative index":
        X.indices[0] = -2
    elif kind == "decreasing indptr":
        X.indptr[2] = 1
    elif kind == "indptr past the entries":
        X.indptr[-1] = 40
    elif kind == "coo row past the last row":
        X = X.tocoo()
        X.row[2] = 9
    return X


@pytest.mark.parametrize("kind", ["index past the last column", "negative index",
                                  "decreasing indptr", "indptr past the entries",
                                  "coo row past the last row"])
def test_malformed_sparse_x_is_refused(kind):
    y = np.array([0, 1, 0, 1])
    X = _malformed(kind)
    est = quorbin.LogisticRegression()
    with pytest.raises(ValueError):
        est.fit(X, y)
    assert not hasattr(est, "coef_")
    fitted = quorbin.LogisticRegression().fit(np.eye(4, 3), y)
    coef = fitted.coef_.copy()
    for method in ("fit", "predict", "predict_proba", "decision_function"):
        args = (X, y) if method == "fit" else (X,)
        with pytest.raises(ValueError):
            getattr(fitted, method)(*args)
    assert_array_equal(fitted.coef_, coef)


def test_sparsify_and_densify_keep_the_predictions(iris):
    X, y = iris
    est = quorbin.LogisticRegression(penalty="l1", solver="saga", C=0.2).fit(X, y)
    expected = est.decision_function(X)
    est.sparsify()
    assert sp.issparse(est.coef_)
    assert_allclose(est.decision_function(X), expected)
    assert_allclose(est.decision_function(sp.coo_matrix(X)), expected)
    assert_array_equal(est.predict(X), np.argmax(expected, axis=1))
    assert_allclose(est.predict_proba(sp.csr_matrix(X)).argmax(axis=1),
                    np.argmax(expected, axis=1))
    est.densify()
    assert isinstance(est.coef_, np.ndarray)
    assert_allclose(est.decision_function(X), expected)


@pytest.mark.parametrize("params", [dict(), dict(solver="newton-cg"),
                                    dict(penalty="l1", solver="saga", C=0.2)])
def test_sparse_fit_is_the_same_on_every_thread_count(params):
    # Big enough for the parallel passes: 16 blocks of rows.
    rng = np.random.default_rng(3)
    X = sp.random(4000, 200, density=0.1, format="csr", random_state=3)
    y = (X @ rng.standard_normal(200) > 0).astype(int) + (X[:, 0].toarray().ravel() > 0.5)
    fits = [quorbin.LogisticRegression(n_jobs=jobs, max_iter=30, **params) for jobs in (1, 2)]
    for est in fits:
        _quiet_fit(est, X, y)
    assert_array_equal(fits[0].coef_, fits[1].coef_)
    assert_array_equal(fits[0].intercept_, fits[1].intercept_)
    assert_array_equal(fits[0].predict_proba(X), fits[1].predict_proba(X))


# A fit stopped by max_iter warns with the sentence scikit-learn's solver of
# that name warns with (filters written for theirs apply to ours).
@pytest.mark.parametrize("solver, message", [
    ("lbfgs", "lbfgs failed to converge"),
    ("newton-cg", "newton-cg failed to converge.* Increase the number of iterations"),
    ("newton-cholesky", "Newton solver did not converge after [0-9]* iterations"),
    ("liblinear", "Liblinear failed to converge, increase the number of iterations"),
    ("sag", "The max_iter was reached which means the coef_ did not converge"),
    ("saga", "The max_iter was reached which means the coef_ did not converge"),
])
def test_convergence_warning_is_scikit_learns_for_the_solver(cancer, solver, message):
    X, y = cancer
    with pytest.warns(ConvergenceWarning, match=message):
        est = quorbin.LogisticRegression(solver=solver, max_iter=1, tol=1e-15).fit(X, y)
    assert_array_equal(est.n_iter_, [1])
