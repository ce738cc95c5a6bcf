"""LogisticRegression and the two minimisers (L-BFGS, Newton-CG) that fit it."""
import subprocess

import numpy as np
import pytest
from scipy.optimize import brentq, minimize
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression as SkLogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import c_quorbin_core as q

LBFGS = q.LogisticRegressionSolverType.LBFGS
NEWTON = q.LogisticRegressionSolverType.NEWTON
CD = q.LogisticRegressionSolverType.CD
SOLVERS = [LBFGS, NEWTON, CD]
WARNING = "Warning: Line search did not converge after 50 iterations.\n"



def _sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def _objective(theta, Xa, y, lam):
    """The fitted function, written independently with NumPy."""
    s = _sigmoid(Xa @ theta)
    loss = np.sum((y - 1) * np.log(1.000000000000001 - s) - y * np.log(s + 1e-15))
    return loss + 0.5 * lam * theta @ theta, Xa.T @ (s - y) + lam * theta


@pytest.fixture(scope="module")
def cancer():
    X, y = load_breast_cancer(return_X_y=True)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
    scaler = StandardScaler().fit(Xtr)
    return (np.asfortranarray(scaler.transform(Xtr)), np.asfortranarray(scaler.transform(Xte)),
            ytr.astype(float), yte.astype(float))


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(7)
    X = rng.standard_normal((120, 4))
    y = (rng.random(120) < _sigmoid(X @ np.array([1.5, -2.0, 0.5, 0.0]) + 0.3)).astype(float)
    return np.asfortranarray(X), y


# ---------------------------------------------------------------- the model

def test_registration_and_defaults():
    model = q.LogisticRegression()
    assert not isinstance(model, q.ClassificationBase)
    assert not isinstance(model, q.EstimatorBase)
    assert model.get_weights() == [] and model.get_bias() == 0.0
    # lambda is a reserved word: positional or through a keyword dictionary.
    q.LogisticRegression(NEWTON, 0.5, tol=1e-8, maxIter=5, ls_alpha_init=1.0, ls_rho=0.5,
                         ls_c=1e-4, history_size=3, lbfgs_k=2)
    q.LogisticRegression(**{"solver": CD, "lambda": 2.0})


@pytest.mark.parametrize("solver", [LBFGS, NEWTON])
@pytest.mark.parametrize("label,n,lam", [(1.0, 4, 1.0), (0.0, 10, 3.0), (0.75, 6, 0.5)])
def test_intercept_only(solver, label, n, lam):
    # All features zero: the bias solves n (sigmoid(b) - label) + lambda b = 0.
    # For four samples labelled 1 with lambda 1 the root is 1.042597.
    model = q.LogisticRegression(solver, lam, tol=1e-10)
    model.fit(np.zeros((n, 2)), np.full(n, label))
    expected = brentq(lambda b: n * (_sigmoid(b) - label) + lam * b, -50, 50, xtol=1e-14)
    if (label, n, lam) == (1.0, 4, 1.0):
        assert expected == pytest.approx(1.042597, abs=5e-7)
    assert model.get_bias() == pytest.approx(expected, abs=1e-8)
    assert model.get_weights() == [0.0, 0.0]


@pytest.mark.parametrize("solver", [LBFGS, NEWTON])
@pytest.mark.parametrize("lam", [1.0, 0.01])
def test_matches_reference_minimiser(small, solver, lam):
    X, y = small
    model = q.LogisticRegression(solver, lam, tol=1e-9, maxIter=500)
    model.fit(X, y)
    Xa = np.column_stack([X, np.ones(len(y))])
    ref = minimize(_objective, np.zeros(5), args=(Xa, y, lam), jac=True, method="BFGS",
                   options={"gtol": 1e-10, "maxiter": 1000}).x
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], ref, atol=1e-6)


def test_cd_equals_lbfgs_and_lbfgs_k_changes_nothing(small):
    X, y = small
    results = []
    for solver, k in [(LBFGS, 1), (CD, 1), (LBFGS, 7), (CD, -3)]:
        model = q.LogisticRegression(solver, 1.0, lbfgs_k=k)
        model.fit(X, y)
        results.append((model.get_weights(), model.get_bias()))
    assert all(r == results[0] for r in results)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("max_iter", [0, -5])
def test_no_iterations_give_zero_model(small, solver, max_iter):
    X, y = small
    model = q.LogisticRegression(solver, 1.0, maxIter=max_iter)
    model.fit(X, y)
    assert model.get_weights() == [0.0] * 4 and model.get_bias() == 0.0
    # A decision value of exactly 0 is class 1 with probabilities 0.5 / 0.5.
    np.testing.assert_array_equal(model.predict(X), np.ones(len(y)))
    np.testing.assert_array_equal(model.predict_proba(X), np.full((len(y), 2), 0.5))


@pytest.mark.parametrize("solver", SOLVERS)
def test_proba_rows_are_per_sample(cancer, solver):
    Xtr, Xte, ytr, _ = cancer
    model = q.LogisticRegression(solver)
    model.fit(Xtr, ytr)
    proba = model.predict_proba(Xte)
    assert proba.shape == (Xte.shape[0], 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    z = Xte @ np.array(model.get_weights()) + model.get_bias()
    np.testing.assert_allclose(proba[:, 1], _sigmoid(z), rtol=1e-10, atol=1e-15)
    np.testing.assert_array_equal(model.predict(Xte), (z >= 0).astype(float))


@pytest.mark.parametrize("solver,sk_solver", [(LBFGS, "lbfgs"), (NEWTON, "newton-cg")])
@pytest.mark.parametrize("lam", [1.0, 10.0])
def test_close_to_scikit_learn(cancer, solver, sk_solver, lam):
    Xtr, Xte, ytr, yte = cancer
    model = q.LogisticRegression(solver, lam, tol=1e-8, maxIter=1000)
    model.fit(Xtr, ytr)
    proba = model.predict_proba(Xte)
    # The same function: C = 1 / lambda on the summed loss, and the intercept
    # penalised like a weight (a column of ones with no separate intercept).
    ones = lambda X: np.column_stack([X, np.ones(len(X))])  # noqa: E731
    sk = SkLogisticRegression(C=1.0 / lam, solver=sk_solver, fit_intercept=False, tol=1e-8,
                              max_iter=10000).fit(ones(Xtr), ytr)
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], sk.coef_[0],
                               atol=1e-5)
    np.testing.assert_allclose(proba, sk.predict_proba(ones(Xte)), atol=1e-6)
    np.testing.assert_array_equal(model.predict(Xte), sk.predict(ones(Xte)))
    # scikit-learn's usual model (unpenalised intercept) is as accurate.
    usual = SkLogisticRegression(C=1.0 / lam, solver=sk_solver, max_iter=10000).fit(Xtr, ytr)
    acc_ours = np.mean(model.predict(Xte) == yte)
    assert acc_ours > 0.95 and abs(acc_ours - usual.score(Xte, yte)) <= 2 / len(yte)


def test_nan_decision_value_is_class_zero(small):
    X, y = small
    model = q.LogisticRegression()
    model.fit(X, y)
    Xn = np.asfortranarray(np.vstack([X[:2], [np.nan, 0.0, 0.0, 0.0]]))
    assert model.predict(Xn)[2] == 0.0


def test_labels_enter_as_numbers(small):
    # Soft labels are used as given, so the fit still solves gradient = 0.
    X, y = small
    soft = 0.2 + 0.6 * y
    model = q.LogisticRegression(LBFGS, 1.0, tol=1e-9, maxIter=500)
    model.fit(X, soft)
    Xa = np.column_stack([X, np.ones(len(y))])
    _, grad = _objective(np.array(model.get_weights() + [model.get_bias()]), Xa, soft, 1.0)
    assert np.linalg.norm(grad) < 1e-7


@pytest.mark.parametrize("solver", [LBFGS, NEWTON])
def test_no_samples_gives_zero_model(solver):
    model = q.LogisticRegression(solver)
    model.fit(np.zeros((0, 3), order="F"), np.zeros(0))
    assert model.get_weights() == [0.0] * 3 and model.get_bias() == 0.0


def test_prediction_errors_leave_model_usable(small):
    X, y = small
    model = q.LogisticRegression()
    for call in (model.predict, model.predict_proba):
        with pytest.raises(ValueError, match="not fitted"):
            call(X)
    model.fit(X, y)
    expected = model.predict(X)
    for call in (model.predict, model.predict_proba):
        with pytest.raises(ValueError, match="Feature dimension"):
            call(X[:, :3])
        with pytest.raises(ValueError, match="Feature dimension"):
            call(np.zeros((3, 5)))
    with pytest.raises(RuntimeError, match="predict: X must be a 2-dimensional array"):
        model.predict(X[:, 0])
    np.testing.assert_array_equal(model.predict(X), expected)


def test_unknown_solver_and_failed_fit_keep_previous_model(small):
    X, y = small
    with pytest.raises(RuntimeError, match=r"^Unknown solver type\.$"):
        q.LogisticRegression(q.LogisticRegressionSolverType(5)).fit(X, y)
    model = q.LogisticRegression()
    model.fit(X, y)
    before = (model.get_weights(), model.get_bias())
    with pytest.raises(ValueError):
        model.fit(X, y[:10])
    assert (model.get_weights(), model.get_bias()) == before


def test_newton_warning_line_on_stderr(small, capfd):
    # With ls_c above 1 no step of a convex function passes the Armijo test,
    # so every line search gives up after 50 trials with one warning line.
    X, y = small
    model = q.LogisticRegression(NEWTON, 1.0, maxIter=3, ls_c=10.0)
    model.fit(X, y)
    captured = capfd.readouterr()
    assert captured.err == WARNING * 3 and captured.out == ""
    # Each iteration moved by 2^-50 of its direction: tiny but finite.
    assert all(0 < abs(w) < 1e-10 for w in model.get_weights())
    q.LogisticRegression(LBFGS, 1.0, maxIter=3, ls_c=10.0).fit(X, y)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("solver", [LBFGS, NEWTON])
@pytest.mark.parametrize("settings", [
    dict(history_size=0), dict(history_size=-1), dict(ls_rho=1.0, ls_c=10.0),
    dict(ls_rho=2.0), dict(ls_rho=0.0), dict(ls_rho=-0.5), dict(ls_alpha_init=float("nan")),
    dict(ls_alpha_init=float("inf")), dict(ls_rho=float("nan")),
])
def test_odd_settings_end(small, capfd, solver, settings):
    X, y = small
    model = q.LogisticRegression(solver, 1.0, **dict(dict(maxIter=20), **settings))
    model.fit(X, y)
    assert len(model.get_weights()) == 4
    capfd.readouterr()


@pytest.mark.parametrize("solver", [LBFGS, NEWTON])
def test_nan_tol_runs_like_zero_tol(small, solver):
    # A NaN tolerance must not end the fit before its first step.
    X, y = small
    fits = []
    for tol in (float("nan"), 0.0):
        model = q.LogisticRegression(solver, 1.0, tol=tol, maxIter=15)
        model.fit(X, y)
        fits.append((model.get_weights(), model.get_bias()))
    assert fits[0] == fits[1] and fits[0][1] != 0.0


@pytest.mark.parametrize("history", [0, -1])
def test_lbfgs_without_bounded_history_still_converges(small, history):
    X, y = small
    ref = q.LogisticRegression(LBFGS, 1.0, tol=1e-9, maxIter=1000)
    ref.fit(X, y)
    model = q.LogisticRegression(LBFGS, 1.0, tol=1e-9, maxIter=5000, history_size=history)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), ref.get_weights(), atol=1e-7)


# ------------------------------------- the objective and the minimisers, natively

@pytest.fixture(scope="module")
def driver(native):
    """Runs one minimiser on a test objective; returns its outcome."""
    exe = native("optim_driver")

    def run(solver, A, b, x0, kind="quadratic", maxIter=100, tol=1e-10, history_size=10,
            ls_alpha_init=1.0, ls_rho=0.5, ls_c=1e-4, cg_max_iter=50, cg_tol=1e-10, eta=0.1):
        A = np.atleast_2d(np.asarray(A, dtype=float))
        fields = [solver, kind, maxIter, repr(float(tol)), history_size,
                  repr(float(ls_alpha_init)),
                  repr(float(ls_rho)), repr(float(ls_c)), cg_max_iter, repr(float(cg_tol)),
                  repr(float(eta)), len(b)]
        numbers = [repr(float(v)) for v in [*A.ravel(), *b, *x0]]
        proc = subprocess.run([str(exe)], input=" ".join(map(str, fields + numbers)),
                              capture_output=True, text=True, check=True, timeout=60)
        out = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
        return dict(x=np.array(out["x"].split(), dtype=float), f=float(out["f"]),
                    fg=int(out["fg_calls"]), hv=int(out["hv_calls"]),
                    history=int(out["history"]), stderr=proc.stderr)

    return run


@pytest.fixture(scope="module")
def spd():
    rng = np.random.default_rng(3)
    M = rng.standard_normal((6, 6))
    return M @ M.T + 0.5 * np.eye(6), rng.standard_normal(6)


@pytest.mark.parametrize("solver", ["lbfgs", "newton"])
def test_minimiser_finds_quadratic_minimum(driver, spd, solver):
    A, b = spd
    res = driver(solver, A, b, np.zeros(6))
    np.testing.assert_allclose(res["x"], np.linalg.solve(A, b), rtol=1e-8, atol=1e-9)
    assert res["f"] == pytest.approx(-0.5 * b @ np.linalg.solve(A, b), rel=1e-12)


@pytest.mark.parametrize("solver", ["lbfgs", "newton"])
@pytest.mark.parametrize("max_iter", [0, -1])
def test_minimiser_max_iter_zero(driver, spd, solver, max_iter):
    A, b = spd
    x0 = np.arange(6.0)
    res = driver(solver, A, b, x0, maxIter=max_iter)
    assert res["fg"] == 1 and res["hv"] == 0
    np.testing.assert_array_equal(res["x"], x0)


@pytest.mark.parametrize("solver", ["lbfgs", "newton"])
def test_minimiser_stops_at_once_below_tol(driver, solver):
    A = 2.0 * np.eye(3)
    b = np.array([2.0, -4.0, 6.0])
    x0 = b / 2 + np.array([1e-9, 0.0, 0.0])  # gradient norm 2e-9
    res = driver(solver, A, b, x0, tol=1e-8)
    assert res["fg"] == 1 and res["hv"] == 0
    np.testing.assert_array_equal(res["x"], x0)


def test_lbfgs_first_step_is_backtracked_steepest_descent(driver):
    # f = |x|^2 - b.x from 0: the trial x = b is rejected (f stays 0), the
    # halved step x = b/2 is the minimum and is accepted.
    b = np.array([1.0, -2.0, 3.0])
    res = driver("lbfgs", 2.0 * np.eye(3), b, np.zeros(3), maxIter=1)
    assert res["fg"] == 3
    np.testing.assert_array_equal(res["x"], b / 2)


def test_newton_identity_multiple_converges_in_one_iteration(driver):
    b = np.array([3.0, -1.5, 0.75, 6.0])
    res = driver("newton", 3.0 * np.eye(4), b, np.zeros(4))
    assert res["fg"] == 2 and res["hv"] == 1
    np.testing.assert_allclose(res["x"], b / 3.0, rtol=1e-15)


@pytest.mark.parametrize("history,expected", [(10, 10), (1, 1), (0, 0), (-1, 15)])
def test_lbfgs_history_bound(driver, history, expected):
    d = np.logspace(0, 4, 30)  # ill-conditioned: no convergence in 15 steps
    res = driver("lbfgs", np.diag(d), np.ones(30), np.zeros(30), maxIter=15,
                 history_size=history)
    assert res["history"] == expected


@pytest.mark.parametrize("settings,trials", [
    (dict(), 34),                           # 2^-34 is the first step below 1e-10
    (dict(ls_rho=0.9), 219),
    (dict(ls_rho=0.0), 1),
    (dict(ls_rho=1.0), 50),                 # a step that cannot shrink
    (dict(ls_rho=3.0), 50),
    (dict(ls_rho=float("nan")), 50),
    (dict(ls_alpha_init=float("nan")), 1000),
])
def test_lbfgs_line_search_always_ends(driver, spd, settings, trials):
    # ls_c above 1: no step of a convex function passes the Armijo test.
    A, b = spd
    res = driver("lbfgs", A, b, np.zeros(6), maxIter=1, ls_c=10.0, **settings)
    assert res["fg"] == 1 + trials and res["stderr"] == ""


@pytest.mark.parametrize("kind,ls_c", [("nan", 1e-4), ("quadratic", 10.0)])
def test_newton_warning_after_fifty_evaluations(driver, spd, kind, ls_c):
    A, b = spd
    res = driver("newton", A, b, np.zeros(6), kind=kind, maxIter=3, ls_c=ls_c)
    assert res["stderr"] == WARNING * 3
    assert res["fg"] == 1 + 3 * 50


def test_newton_zero_curvature_falls_back_to_gradient(driver):
    # A Hessian-vector product of zero makes the inner solve divide by zero;
    # the step falls back to -g, which here reaches the minimum b/2.
    b = np.array([1.0, -2.0, 0.0])
    res = driver("newton", 2.0 * np.eye(3), b, np.zeros(3), kind="flat_hv")
    np.testing.assert_allclose(res["x"], b / 2, rtol=1e-12)
    assert res["stderr"] == ""


def test_newton_inner_tolerance_floor(driver, spd):
    # cg_max_iter 0: every inner solve returns zeros, so every step is -g.
    A, b = spd
    res = driver("newton", A, b, np.zeros(6), cg_max_iter=0, maxIter=5000)
    assert res["hv"] == 0
    # Steepest descent ends where the Armijo test can no longer see a
    # decrease of f: x is then accurate to about sqrt(machine epsilon).
    np.testing.assert_allclose(res["x"], np.linalg.solve(A, b), atol=1e-7)


@pytest.fixture(scope="module")
def objective(native):
    exe = native("objective_driver")

    def run(X, y, lam, theta, theta2, v):
        n, m = X.shape[0], X.shape[1] + 1
        numbers = [n, m, repr(float(lam))] + [repr(float(t)) for t in
                                               [*X.ravel(order="F"), *y, *theta, *theta2, *v]]
        proc = subprocess.run([str(exe)], input=" ".join(map(str, numbers)),
                              capture_output=True, text=True, check=True, timeout=60)
        out, errors = {}, []
        for line in proc.stdout.splitlines():
            key, _, rest = line.partition(" ")
            if key == "error":
                errors.append(rest)
            else:
                out[key] = np.array(rest.split(), dtype=float)
        return out, errors

    return run


@pytest.mark.parametrize("n,m,labels", [(50, 3, "binary"), (30, 0, "binary"), (40, 2, "soft"),
                                        (0, 2, "binary"), (5000, 3, "binary"),
                                        (1500, 150, "soft")])
def test_objective_value_gradient_and_hessian_products(objective, n, m, labels):
    rng = np.random.default_rng(n + m)
    X = 2.0 * rng.standard_normal((n, m))
    y = (rng.random(n) < 0.5).astype(float) if labels == "binary" else rng.random(n)
    theta, theta2, v = (rng.standard_normal(m + 1) for _ in range(3))
    lam = 0.7
    out, errors = objective(X, y, lam, theta, theta2, v)
    Xa = np.column_stack([X, np.ones(n)])
    f, g = _objective(theta, Xa, y, lam)
    assert out["f"][0] == pytest.approx(f, rel=1e-12, abs=1e-12)
    np.testing.assert_allclose(out["g"], g, rtol=1e-11, atol=1e-11)
    for key, point in [("hv", theta), ("hv2", theta2), ("hv3", theta)]:
        s = _sigmoid(Xa @ point)
        expected = Xa.T @ (s * (1 - s) * (Xa @ v)) + lam * v
        np.testing.assert_allclose(out[key], expected, rtol=1e-11, atol=1e-11)
    # Along theta + alpha v, as the line search evaluates it.
    for key, alpha in [("line1", 1.0), ("line2", 0.5), ("line3", 0.125)]:
        f_line, g_line = _objective(theta + alpha * v, Xa, y, lam)
        assert out[key][0] == pytest.approx(f_line, rel=1e-12, abs=1e-12)
    np.testing.assert_allclose(out["lineg"], g_line, rtol=1e-11, atol=1e-11)
    # The same from a point without feature weights (trials after the first
    # are found without reading X), then the Hessian where that line ended.
    x0 = np.zeros(m + 1)
    x0[-1] = theta[-1]
    for key, alpha in [("zline1", 1.0), ("zline2", 0.5), ("zline3", 0.125)]:
        f_line, g_line = _objective(x0 + alpha * v, Xa, y, lam)
        assert out[key][0] == pytest.approx(f_line, rel=1e-12, abs=1e-12)
    np.testing.assert_allclose(out["zlineg"], g_line, rtol=1e-11, atol=1e-11)
    s = _sigmoid(Xa @ (x0 + 0.125 * v))
    np.testing.assert_allclose(out["hv4"], Xa.T @ (s * (1 - s) * (Xa @ v)) + lam * v,
                               rtol=1e-11, atol=1e-11)
    assert errors[:3] == ["theta size does not match number of features",
                          "theta or v size does not match number of features",
                          "theta or v size does not match number of features"]
    if n > 0 and m > 0:  # a wrong column count, a wrong row count, a short y
        assert errors[3:] == ["X_config size does not match n * m",
                              "X_config size does not match n * m", "y size does not match n"]
