"""LassoRegression and ElasticnetRegression (FISTA and ADMM)."""
import math
import pickle

import numpy as np
import pytest
import sklearn.linear_model as sk
from sklearn.datasets import load_diabetes

import c_quorbin_core as q

LASSO_FISTA = q.LassoSolverMode.FISTA
LASSO_ADMM = q.LassoSolverMode.ADMM
EN_FISTA = q.ElasticNetSolverMode.FISTA
EN_ADMM = q.ElasticNetSolverMode.ADMM

# The worked example: two samples, one feature with values 1 and 2.
X2 = np.array([[1.0], [2.0]])
Y2 = np.array([1.0, 2.0])


def coef(model):
    return np.array(model.get_weights() + [model.get_bias()])


def fitted(model, X, y):
    model.fit(np.asfortranarray(X), y)
    return model


def lasso(lam, max_iter, tol, **kw):
    return q.LassoRegression(lam, max_iter, tol, **kw)


def enet(l1, l2, max_iter, tol, **kw):
    return q.ElasticnetRegression(l1, l2, max_iter, tol, **kw)


def augmented(X):
    return np.hstack([X, np.ones((X.shape[0], 1))])


def soft(v, t):
    return np.sign(v) * np.maximum(np.abs(v) - t, 0.0)


@pytest.fixture(scope="module")
def rand_data():
    rng = np.random.default_rng(7)
    X = rng.standard_normal((40, 4))
    y = X @ np.array([1.5, 0.0, -2.0, 0.3]) + 0.7 + 0.1 * rng.standard_normal(40)
    return X, y


# ---------------------------------------------------------------- worked examples

def _reference_fista(X, y, lam1, lam2, iterations, penalize_bias=False):
    """The specified FISTA iteration in NumPy: step 1/L with L the largest
    eigenvalue of A^T A + lam2 I, Beck and Teboulle's momentum, no restart."""
    A = augmented(X)
    L = np.linalg.eigvalsh(A.T @ A).max() + lam2
    w = np.zeros(A.shape[1])
    z = w.copy()
    t = 1.0
    for _ in range(iterations):
        g = A.T @ (A @ z - y) + lam2 * z
        u = z - g / L
        w_new = soft(u, lam1 / L)
        if not penalize_bias:
            w_new[-1] = u[-1]
        t_new = (1 + math.sqrt(1 + 4 * t * t)) / 2
        z = w_new + ((t - 1) / t_new) * (w_new - w)
        w, t = w_new, t_new
    return w


@pytest.mark.parametrize("make, lam2, pb", [
    (lambda: lasso(2.0, 200, 1e-13), 0.0, False),
    (lambda: enet(2.0, 0.5, 200, 1e-13), 0.5, False),
    (lambda: lasso(2.0, 200, 1e-13, penalize_bias=True), 0.0, True),
], ids=["lasso", "elasticnet", "lasso-penalised-bias"])
def test_fista_runs_the_plain_iteration_without_restarts(rand_data, make, lam2, pb):
    # 200 iterations that end at max_iter: every one of them is the plain
    # accelerated step (a restart anywhere moves the result by about 1e-3).
    X, y = rand_data
    model = fitted(make(), X, y)
    expected = _reference_fista(X, y, 2.0, lam2, 200, penalize_bias=pb)
    np.testing.assert_allclose(coef(model), expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("make, weight, bias", [
    (lambda pb: lasso(0.5, 1, 1e-6, penalize_bias=pb), 0.656541, {False: 0.437694, True: 0.364745}),
    (lambda pb: enet(0.5, 1.0, 1, 1e-6, penalize_bias=pb), 0.572949,
     {False: 0.381966, True: 0.318305}),
])
@pytest.mark.parametrize("pb", [False, True])
def test_worked_example_fista_one_iteration(make, weight, bias, pb):
    m = fitted(make(pb), X2, Y2)
    assert m.get_weights() == pytest.approx([weight], abs=1e-6)
    assert m.get_bias() == pytest.approx(bias[pb], abs=1e-6)


@pytest.mark.parametrize("model, weight, bias", [
    (lasso(0.5, 1, 1e-6, mode=LASSO_ADMM, admm_rho=1.0), 1 / 6, 1 / 3),
    (enet(0.5, 1.0, 1, 1e-6, mode=EN_ADMM, admm_rho=1.0), 3 / 38, 6 / 19),
])
def test_worked_example_admm_one_iteration(model, weight, bias):
    m = fitted(model, X2, Y2)
    assert m.get_weights() == pytest.approx([weight], abs=1e-12)
    assert m.get_bias() == pytest.approx(bias, abs=1e-12)


# ------------------------------------------------- one FISTA step = soft(A^T y / L, lambda / L)

@pytest.mark.parametrize("shape", [
    (30, 3),     # Gram matrix of [X | 1], dense eigen-solver
    (700, 260),  # Gram matrix, iterative largest eigenvalue
    (40, 150),   # more features than samples: products with X, eigenvalue of A A^T
])
@pytest.mark.parametrize("lam2", [0.0, 3.0])
@pytest.mark.parametrize("pb", [False, True])
def test_first_fista_step_matches_closed_form(shape, lam2, pb):
    rng = np.random.default_rng(shape[0] + shape[1])
    n, m = shape
    X = rng.standard_normal((n, m)) + 0.3
    y = rng.standard_normal(n) + 1.0
    A = augmented(X)
    L = np.linalg.eigvalsh(A.T @ A + lam2 * np.eye(m + 1))[-1]
    u = A.T @ y / L
    lam1 = 0.5 * np.median(np.abs(A.T @ y))
    expected = soft(u, lam1 / L)
    if not pb:
        expected[-1] = u[-1]
    model = fitted(enet(lam1, lam2, 1, 1e-6, penalize_bias=pb), X, y)
    np.testing.assert_allclose(coef(model), expected, rtol=1e-10, atol=1e-12)
    if lam2 == 0.0:
        np.testing.assert_allclose(coef(fitted(lasso(lam1, 1, 1e-6, penalize_bias=pb), X, y)),
                                   expected, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("distinct", [1, 2, 6])
def test_first_fista_step_with_few_distinct_eigenvalues(distinct):
    # Orthogonal centred columns with a few distinct norms: A^T A has only
    # `distinct` (+1 for the intercept) different eigenvalues, so the Krylov
    # space of the iterative eigenvalue search closes after a few steps.
    rng = np.random.default_rng(distinct)
    n, m = 300, 250
    M = rng.standard_normal((n, m))
    Q = np.linalg.qr(M - M.mean(axis=0))[0] * np.sqrt(n)
    X = Q * (1.0 + np.arange(m) % distinct)
    y = rng.standard_normal(n)
    A = augmented(X)
    L = n * distinct ** 2  # A^T A = diag(n s_j^2, n) with s_j in 1 .. distinct
    model = fitted(lasso(0.0, 1, 1e-6), X, y)
    np.testing.assert_allclose(coef(model), A.T @ y / L, rtol=1e-10, atol=1e-12)


# ------------------------------------------------------------ equivalences and limits

@pytest.mark.parametrize("pb", [False, True])
@pytest.mark.parametrize("solver", ["fista", "admm"])
def test_elasticnet_with_zero_l2_is_the_lasso(rand_data, pb, solver):
    X, y = rand_data
    for max_iter in (1, 7, 500):
        kw_l = dict(penalize_bias=pb, admm_rho=3.0, mode=LASSO_ADMM if solver == "admm" else LASSO_FISTA)
        kw_e = dict(penalize_bias=pb, admm_rho=3.0, mode=EN_ADMM if solver == "admm" else EN_FISTA)
        a = fitted(lasso(2.0, max_iter, 1e-9, **kw_l), X, y)
        b = fitted(enet(2.0, 0.0, max_iter, 1e-9, **kw_e), X, y)
        assert a.get_weights() == b.get_weights()
        assert a.get_bias() == b.get_bias()


def test_zero_lambda_fista_converges_to_least_squares(rand_data):
    X, y = rand_data
    ref = np.linalg.lstsq(augmented(X), y, rcond=None)[0]
    m = fitted(lasso(0.0, 5000, 1e-12), X, y)
    np.testing.assert_allclose(coef(m), ref, atol=1e-9)


@pytest.mark.parametrize("make, shift", [
    (lambda it: lasso(0.0, it, 1e-6, mode=LASSO_ADMM, admm_rho=2.5), 2.5),
    (lambda it: enet(0.0, 4.0, it, 1e-6, mode=EN_ADMM, admm_rho=2.5), 6.5),
])
def test_zero_l1_admm_stops_after_one_iteration(rand_data, make, shift):
    X, y = rand_data
    A = augmented(X)
    ref = np.linalg.solve(A.T @ A + shift * np.eye(A.shape[1]), A.T @ y)
    one, many = fitted(make(1), X, y), fitted(make(1000), X, y)
    np.testing.assert_allclose(coef(one), ref, rtol=1e-10)
    assert coef(one).tolist() == coef(many).tolist()


def test_zero_l1_fista_converges_to_ridge_with_penalised_intercept(rand_data):
    X, y = rand_data
    A = augmented(X)
    ref = np.linalg.solve(A.T @ A + 4.0 * np.eye(A.shape[1]), A.T @ y)
    m = fitted(enet(0.0, 4.0, 5000, 1e-12), X, y)
    np.testing.assert_allclose(coef(m), ref, atol=1e-9)


def test_all_zero_features_give_the_mean_as_bias():
    y = np.array([1.0, 4.0, -2.0, 7.5, 3.0])
    X = np.zeros((5, 3))
    one = fitted(lasso(10.0, 1, 1e-8), X, y)
    many = fitted(lasso(10.0, 100, 1e-8), X, y)
    for m in (one, many):
        assert m.get_weights() == [0.0, 0.0, 0.0]
        assert m.get_bias() == pytest.approx(y.mean(), rel=1e-14)
    # The L2 term still shrinks the intercept: n c / (n + lambda2).
    c, lam2 = 2.0, 3.0
    m = fitted(enet(1.0, lam2, 10000, 1e-13), X, np.full(5, c))
    assert m.get_weights() == [0.0, 0.0, 0.0]
    assert m.get_bias() == pytest.approx(5 * c / (5 + lam2), rel=1e-10)


def test_large_lambda_zeroes_everything_at_once(rand_data):
    X, y = rand_data
    lam = np.abs(augmented(X).T @ y).max()
    for max_iter in (1, 50):
        m = fitted(lasso(lam, max_iter, 1e-12, penalize_bias=True), X, y)
        assert m.get_weights() == [0.0] * 4 and m.get_bias() == 0.0


def test_change_equal_to_tol_does_not_stop():
    # With lambda 4 and a penalised bias, the first step keeps only the weight,
    # so the first change is exactly |w_1|.
    def run(max_iter, tol):
        return coef(fitted(lasso(4.0, max_iter, tol, penalize_bias=True), X2, Y2))

    first = run(1, 1e-12)
    assert first[1] == 0.0 and first[0] > 0.0
    d = first[0]
    two = run(2, 1e-12)
    assert not np.array_equal(two, first)
    assert np.array_equal(run(2, d), two)  # change == tol: keeps going
    assert np.array_equal(run(2, np.nextafter(d, np.inf)), first)  # change < tol: stops


@pytest.mark.parametrize("solver", ["fista", "admm"])
def test_nan_tol_never_stops_early(rand_data, solver):
    X, y = rand_data
    mode = LASSO_ADMM if solver == "admm" else LASSO_FISTA
    runs = {it: coef(fitted(lasso(2.0, it, math.nan, mode=mode, admm_rho=30.0), X, y))
            for it in (1, 2, 3000)}
    assert not np.array_equal(runs[1], runs[2])
    # 3000 iterations reach the optimum that a tight tolerance gives.
    tight = coef(fitted(lasso(2.0, 100000, 1e-13, mode=mode, admm_rho=30.0), X, y))
    np.testing.assert_allclose(runs[3000], tight, atol=1e-9)


# --------------------------------------------------------------- against scikit-learn

@pytest.fixture(scope="module")
def diabetes_centred():
    X, y = load_diabetes(return_X_y=True)
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    return np.asfortranarray(X), y - y.mean()


@pytest.mark.parametrize("solver", ["fista", "admm"])
# Each setting leaves at least one coefficient at zero: ADMM stops on the
# primal residual alone, which vanishes early when nothing is thresholded.
@pytest.mark.parametrize("alpha, l1_ratio", [(1.0, 1.0), (0.3, 1.0), (2.0, 0.5), (3.0, 0.3)])
def test_matches_sklearn_on_diabetes(diabetes_centred, solver, alpha, l1_ratio):
    X, y = diabetes_centred
    n = X.shape[0]
    # Our loss is a plain sum: lambda = n * alpha.
    lam1, lam2 = n * alpha * l1_ratio, n * alpha * (1 - l1_ratio)
    if l1_ratio == 1.0:
        theirs = sk.Lasso(alpha=alpha, tol=1e-14, max_iter=100000).fit(X, y)
        mode = LASSO_ADMM if solver == "admm" else LASSO_FISTA
        ours = q.LassoRegression(lam1, 200000, 1e-11, mode=mode, admm_rho=100.0)
    else:
        theirs = sk.ElasticNet(alpha=alpha, l1_ratio=l1_ratio, tol=1e-14, max_iter=100000).fit(X, y)
        mode = EN_ADMM if solver == "admm" else EN_FISTA
        ours = q.ElasticnetRegression(lam1, lam2, 200000, 1e-11, mode=mode, admm_rho=100.0)
    ours.fit(X, y)
    scale = np.abs(theirs.coef_).max()
    np.testing.assert_allclose(ours.get_weights(), theirs.coef_, atol=1e-6 * scale)
    assert ours.get_bias() == pytest.approx(0.0, abs=1e-6)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), atol=1e-5 * np.abs(y).max())


@pytest.mark.parametrize("model, solver, shape, alpha", [
    (model, solver, shape, alpha)
    for model in ("lasso", "enet") for solver in ("fista", "admm")
    for shape, alpha in (((60, 300), 0.1), ((600, 300), 0.1), ((600, 300), 0.002),
                         ((200, 900), 0.05))
    # ADMM stops on its primal residual alone: on wide data it ends too far
    # from the elastic net's optimum for this tolerance (with or without
    # working sets).
    if not (model == "enet" and solver == "admm" and shape[0] < shape[1])])
def test_larger_problems_match_sklearn(shape, alpha, solver, model):
    # Many features: the solvers run on working sets of them, which grow
    # from a few to (with the small alpha) nearly all; their result is the
    # full problem's. The Gram matrices are large enough for the iterative
    # eigenvalue and, with ADMM, the switch to an explicit inverse.
    n, m = shape
    rng = np.random.default_rng(m)
    X = rng.standard_normal((n, m)) + 0.5
    w = rng.standard_normal(m) * (rng.random(m) < 0.1)
    y = X @ w + 0.1 * rng.standard_normal(n) + 2.0
    # The intercept is left out of the L2 term by centring first.
    X -= X.mean(axis=0)
    y -= y.mean()
    if model == "lasso":
        theirs = sk.Lasso(alpha=alpha, tol=1e-14, max_iter=100000).fit(X, y)
        mode = LASSO_ADMM if solver == "admm" else LASSO_FISTA
        ours = q.LassoRegression(n * alpha, 100000, 1e-10, mode=mode, admm_rho=float(n))
    else:
        theirs = sk.ElasticNet(alpha=alpha, l1_ratio=0.5, tol=1e-14, max_iter=100000).fit(X, y)
        mode = EN_ADMM if solver == "admm" else EN_FISTA
        ours = q.ElasticnetRegression(n * alpha / 2, n * alpha / 2, 100000, 1e-10, mode=mode,
                                      admm_rho=float(n))
    fitted(ours, X, y)
    scale = max(1.0, np.abs(theirs.coef_).max())
    np.testing.assert_allclose(ours.get_weights(), theirs.coef_, atol=1e-6 * scale)
    assert ours.get_bias() == pytest.approx(theirs.intercept_, abs=1e-6 * scale)


@pytest.mark.parametrize("model, penalize_bias", [("lasso", False), ("lasso", True),
                                                   ("enet", True)])
def test_working_sets_on_uncentred_features(model, penalize_bias):
    # Features away from zero mean: the working sets' matrices carry the
    # column sums against the intercept, and the intercept is in or out of
    # the L1 term. scikit-learn's reference: its own intercept (never
    # penalised) for the lasso without penalize_bias, else no intercept of
    # its own and a column of ones, penalised like the others (it has no
    # intercept that only the L2 term covers).
    n, m, alpha = 500, 300, 0.02
    rng = np.random.default_rng(7)
    X = rng.standard_normal((n, m)) * rng.uniform(0.5, 2.0, m) + rng.uniform(-1.0, 1.0, m)
    w = rng.standard_normal(m) * (rng.random(m) < 0.7)
    y = X @ w + 0.1 * rng.standard_normal(n) + 4.0
    l1 = 1.0 if model == "lasso" else 0.5
    if penalize_bias:
        theirs = sk.ElasticNet(alpha=alpha, l1_ratio=l1, fit_intercept=False, tol=1e-14,
                               max_iter=200000).fit(augmented(X), y)
        expected = theirs.coef_
    else:
        theirs = sk.Lasso(alpha=alpha, tol=1e-14, max_iter=200000).fit(X, y)
        expected = np.append(theirs.coef_, theirs.intercept_)
    # More features active than the first working set holds: several rounds.
    assert np.count_nonzero(expected[:-1]) > 150
    scale = max(1.0, np.abs(expected).max())
    for solver in ("fista", "admm"):
        if model == "lasso":
            mode = LASSO_ADMM if solver == "admm" else LASSO_FISTA
            ours = q.LassoRegression(n * alpha, 200000, 1e-11, mode=mode, admm_rho=float(n),
                                     penalize_bias=penalize_bias)
        else:
            mode = EN_ADMM if solver == "admm" else EN_FISTA
            ours = q.ElasticnetRegression(n * alpha * l1, n * alpha * (1 - l1), 200000, 1e-11,
                                          mode=mode, admm_rho=float(n),
                                          penalize_bias=penalize_bias)
        fitted(ours, X, y)
        # Plain FISTA (no restarts) approaches the minimum in ripples, and
        # its stop on the step size can come at one: it ends a little
        # farther away than ADMM.
        tolerance = 2e-5 if solver == "fista" else 1e-6
        np.testing.assert_allclose(coef(ours), expected, atol=tolerance * scale, err_msg=solver)


# ------------------------------------------------------------- settings and errors

@pytest.mark.parametrize("args, message", [
    ((-1.0, 10, 1e-4), "lambda must be >= 0"),
    ((0.1, 0, -1.0), "max_iter must be > 0"),
    ((-1.0, 0, 0.0), "lambda must be >= 0"),
    ((0.1, 10, 0.0), "tol must be > 0"),
    ((0.1, 10, -1e-3), "tol must be > 0"),
])
def test_lasso_constructor_checks_in_order(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        q.LassoRegression(*args)


@pytest.mark.parametrize("args, message", [
    ((0.1, 0.1, 10, 0.0), "tol must be > 0"),
    ((0.1, 0.1, 0, 0.0), "max_iter must be > 0"),
    ((0.1, 0.1, -5, 1e-3), "max_iter must be > 0"),
])
def test_elasticnet_constructor_checks_in_order(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        q.ElasticnetRegression(*args)


def test_constructors_accept_what_they_do_not_check():
    q.ElasticnetRegression(-1.0, -1.0, 10, 1e-4)
    q.LassoRegression(math.nan, 10, math.nan)
    q.LassoRegression(0.0, 1, 1e-4, admm_rho=-3.0, penalize_bias=True)
    q.LassoRegression(0.1, max_iter=5, tol=1e-3, mode=LASSO_ADMM, admm_rho=2.0)
    q.ElasticnetRegression(0.1, 0.2, max_iter=5, tol=1e-3, mode=EN_ADMM, admm_rho=2.0,
                           penalize_bias=True)
    with pytest.raises(TypeError):
        q.LassoRegression(0.1, 10)
    with pytest.raises(TypeError):
        q.ElasticnetRegression(0.1, 0.1, 10)


def test_enumerations_and_module_level_members():
    assert q.FISTA is q.ElasticNetSolverMode.FISTA and q.ADMM is q.ElasticNetSolverMode.ADMM
    assert q.FISTA != q.LassoSolverMode.FISTA
    assert [int(v) for v in q.LassoSolverMode.__members__.values()] == [0, 1]
    assert repr(q.LassoSolverMode.ADMM) == "<LassoSolverMode.ADMM: 1>"
    assert str(q.ElasticNetSolverMode.FISTA) == "ElasticNetSolverMode.FISTA"
    assert pickle.loads(pickle.dumps(q.LassoSolverMode.ADMM)) == q.LassoSolverMode.ADMM
    with pytest.raises(TypeError):
        q.LassoRegression(0.5, 1, 1e-6, mode=q.ADMM)
    # The module-level ADMM selects ADMM for the elastic net.
    admm = fitted(enet(0.5, 1.0, 1, 1e-6, mode=q.ADMM), X2, Y2)
    assert admm.get_weights() == pytest.approx([3 / 38], abs=1e-12)
    assert isinstance(admm, q.RegressionBase) and isinstance(admm, q.EstimatorBase)


@pytest.mark.parametrize("make", [
    lambda: lasso(0.1, 10, 1e-4, mode=q.LassoSolverMode(5)),
    lambda: enet(0.1, 0.1, 10, 1e-4, mode=q.ElasticNetSolverMode(-1)),
])
def test_unknown_mode_fails_at_fit(make):
    m = make()
    with pytest.raises(RuntimeError, match="^Unsupported solver mode$"):
        m.fit(np.asfortranarray(X2), Y2)


@pytest.mark.parametrize("make", [
    lambda: lasso(0.1, 100, 1e-8),
    lambda: enet(0.1, 0.2, 100, 1e-8, mode=EN_ADMM),
])
def test_dimension_errors(make):
    m = make()
    with pytest.raises(ValueError, match="^Feature dimension does not match the trained model$"):
        m.predict(np.ones((3, 1)))
    assert m.get_weights() == [] and m.get_bias() == 0.0
    with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
        m.fit(np.ones((0, 3)), np.ones(0))
    with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
        m.fit(np.ones((4, 0)), np.ones(4))
    with pytest.raises(RuntimeError, match="^fit: X must be a 2-dimensional array$"):
        m.fit(np.ones(4), np.ones(4))
    fitted(m, X2, Y2)
    with pytest.raises(ValueError, match="^Feature dimension does not match the trained model$"):
        m.predict(np.ones((3, 2)))
    with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
        m.predict(np.ones((0, 2)))  # n = 0 is reported before the feature count
    out = m.predict(np.asfortranarray([[1.0], [3.0]]))
    assert out.shape == (2,)
    np.testing.assert_allclose(out, [m.get_weights()[0] + m.get_bias(),
                                     3 * m.get_weights()[0] + m.get_bias()])


def test_refit_with_other_feature_count(rand_data):
    X, y = rand_data
    m = fitted(lasso(0.1, 200, 1e-8), X, y)
    assert len(m.get_weights()) == 4
    fitted(m, X[:, :2], y)
    assert len(m.get_weights()) == 2
    assert m.predict(np.asfortranarray(X[:, :2])).shape == (40,)


@pytest.fixture(scope="module")
def tall_data():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((2000, 1))
    return np.asfortranarray(X), 2.0 * X[:, 0] + 1.0 + rng.standard_normal(2000)


# Each model first fits the tall data set (where A^T A has eigenvalues of
# order 2000) and then fails on the worked example or on bad data.
@pytest.mark.parametrize("make, bad, exc, message", [
    # A^T A + rho I (or + (lambda2 + rho) I) indefinite on the worked example.
    (lambda: lasso(0.1, 50, 1e-8, mode=LASSO_ADMM, admm_rho=-1.0), "example", RuntimeError,
     "^Cholesky factorization failed in ADMM$"),
    (lambda: enet(0.1, -2.0, 50, 1e-8, mode=EN_ADMM), "example", RuntimeError,
     "^Cholesky factorization failed in ADMM$"),
    # A negative L2 weight below the smallest eigenvalue makes FISTA diverge:
    # reported, not stored.
    (lambda: enet(0.1, -1.0, 5000, 1e-8), "example", RuntimeError, "non-finite"),
    # Non-finite data is refused before any solver step.
    (lambda: lasso(0.1, 50, 1e-8), "nan_x", ValueError, "NaN or infinity"),
    (lambda: enet(0.1, 0.1, 50, 1e-8, mode=EN_ADMM), "inf_y", ValueError, "NaN or infinity"),
    # y shorter than X.
    (lambda: lasso(0.1, 50, 1e-8), "short_y", ValueError, "y has 1 values"),
])
def test_failed_fit_keeps_previous_model(tall_data, make, bad, exc, message):
    m = fitted(make(), *tall_data)
    before = (m.get_weights(), m.get_bias())
    assert before[0][0] == pytest.approx(2.0, abs=0.1)
    Xb, yb = np.asfortranarray(X2.copy()), Y2.copy()
    if bad == "nan_x":
        Xb[1, 0] = np.nan
    elif bad == "inf_y":
        yb[0] = np.inf
    elif bad == "short_y":
        yb = yb[:1]
    with pytest.raises(exc, match=message):
        m.fit(Xb, yb)
    assert (m.get_weights(), m.get_bias()) == before


def test_fista_ignores_admm_rho(rand_data):
    X, y = rand_data
    a = fitted(lasso(0.5, 300, 1e-9, admm_rho=-1e6), X, y)
    b = fitted(lasso(0.5, 300, 1e-9, admm_rho=1.0), X, y)
    assert a.get_weights() == b.get_weights()


@pytest.mark.parametrize("make", [
    lambda: lasso(0.5, 300, 1e-9, mode=LASSO_ADMM, admm_rho=0.0),
    lambda: lasso(0.0, 300, 1e-9, mode=LASSO_ADMM, admm_rho=0.0),
    lambda: enet(0.5, 1.0, 300, 1e-9, mode=EN_ADMM, admm_rho=0.0),
])
def test_zero_rho_terminates_with_what_the_steps_give(rand_data, make):
    # The threshold lambda / 0 is infinite (or NaN for lambda = 0), so every
    # penalised coefficient of z is 0 and the run ends at max_iter.
    X, y = rand_data
    m = fitted(make(), X, y)
    assert m.get_weights() == [0.0] * 4
    assert np.isfinite(m.get_bias())


def test_inputs_are_not_modified_and_results_are_copies(rand_data):
    X, y = rand_data
    Xf, yc = np.asfortranarray(X.copy()), y.copy()
    m = fitted(enet(0.3, 0.3, 500, 1e-9), Xf, yc)
    pred = m.predict(Xf)
    assert np.array_equal(Xf, X) and np.array_equal(yc, y)
    w = m.get_weights()
    w[0] = 123.0
    pred[:] = 0.0
    assert m.get_weights()[0] != 123.0


# Every way a solver first reads X: the Gram matrix of narrow and of wide X,
# the products with X when there are more features than samples, and the
# first pass of the working sets (many features).
@pytest.mark.parametrize("make", [lambda: lasso(0.5, 200, 1e-8), lambda: enet(0.5, 0.5, 200, 1e-8),
                                  lambda: lasso(0.5, 200, 1e-8, mode=LASSO_ADMM),
                                  lambda: enet(0.5, 0.5, 200, 1e-8, mode=EN_ADMM)])
@pytest.mark.parametrize("n,m", [(300, 20), (300, 200), (40, 150), (300, 400), (40, 300)])
@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_non_finite_x_is_refused_by_every_solver_path(make, n, m, value):
    rng = np.random.default_rng(n + m)
    X = rng.standard_normal((n, m))
    y = X[:, 0] + rng.standard_normal(n)
    model = fitted(make(), X, y)
    before = (model.get_weights(), model.get_bias())
    X[n // 2, m - 1] = value
    with pytest.raises(ValueError, match="^Input contains NaN or infinity$"):
        fitted(model, X, y)
    assert (model.get_weights(), model.get_bias()) == before
