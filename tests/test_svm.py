"""SVMClassification: sweep-based SMO, its termination, calibration, kernel
prediction and the random Fourier feature map."""
import math
import os
import subprocess
import sys
import time

import numpy as np
import pytest
from scipy.optimize import minimize
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import c_quorbin_core as q
from interrupts import interrupt_main_after

TWO_X = np.asfortranarray([[0.0], [1.0]])
TWO_Y = np.array([-1.0, 1.0])


def _fitted(*args, X, y, **kw):
    model = q.SVMClassification(*args, **kw)
    model.fit(X, y)
    return model


@pytest.fixture(scope="module")
def cancer():
    """Standardised breast_cancer, labels mapped to -1/+1, one fixed split."""
    X, y = load_breast_cancer(return_X_y=True)
    y = np.where(y > 0, 1.0, -1.0)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
    scaler = StandardScaler().fit(Xtr)
    return (np.asfortranarray(scaler.transform(Xtr)), np.asfortranarray(scaler.transform(Xte)),
            ytr, yte)


# ------------------------------------------------- independent literal SMO

def literal_smo(K, y, C, tol, max_passes, max_sweeps=500, history=None):
    """The sweep loop written out plainly with full kernel sums at every step.

    Returns (alphas, bias, sweeps, how it ended); `history`, when a list,
    receives the (alphas, bias) pair after every sweep."""
    n = len(y)
    a, b = np.zeros(n), 0.0
    ec, act = -y.astype(float), np.ones(n)
    passes, limit = 0, max(max_passes, 100)

    def f(i):
        return b + np.dot(a * y, K[:, i])

    for sweep in range(1, max_sweeps + 1):
        before = (a.copy(), b, ec.copy(), act.copy(), passes)
        changed, visited = 0, False
        for k in range(n):
            if act[k] == 0:
                continue
            visited = True
            Ek = f(k) - y[k]
            r = y[k] * Ek
            if (r < -tol and a[k] < C) or (r > tol and a[k] > 0):
                j, best = None, 0.0
                for l in range(n):
                    if l != k and act[l] != 0 and abs(Ek - ec[l]) > best:
                        j, best = l, abs(Ek - ec[l])
                if j is None:
                    j = (k + 1) % n
                Ej = f(j) - y[j]
                ak, aj = a[k], a[j]
                if y[k] != y[j]:
                    L, H = max(0, aj - ak), min(C, C + aj - ak)
                else:
                    L, H = max(0, ak + aj - C), min(C, ak + aj)
                if abs(L - H) < 1e-5:
                    continue
                eta = 2 * K[k, j] - K[k, k] - K[j, j]
                if eta >= 0:
                    continue
                a[j] = min(max(aj + y[j] * (Ej - Ek) / eta, L), H)
                if abs(a[j] - aj) < 1e-5:
                    continue
                a[k] = ak + y[k] * y[j] * (aj - a[j])
                b1 = b - Ek + y[k] * (ak - a[k]) * K[k, k] + y[j] * (aj - a[j]) * K[k, j]
                b2 = b - Ej + y[k] * (ak - a[k]) * K[k, j] + y[j] * (aj - a[j]) * K[j, j]
                b = b1 if 0 < a[k] < C else (b2 if 0 < a[j] < C else (b1 + b2) / 2)
                ec[k], ec[j] = f(k) - y[k], f(j) - y[j]
                changed += 1
            margin = y * (b + K @ (a * y))
            act[(act != 0) & ((margin >= 1 - tol) | (margin <= tol - 1))] = 0
            if changed == 0:
                passes += 1
                if passes % 10 == 0:
                    act[:] = 1
            else:
                passes = 0
        if history is not None:
            history.append((a.copy(), b))
        if passes >= limit:
            return a, b, sweep, "converged"
        if not visited:
            return a, b, sweep, "no active samples"
        after = (a, b, ec, act, passes)
        if all(np.array_equal(u, v) for u, v in zip(before, after)):
            return a, b, sweep, "stalled"
    return a, b, max_sweeps, "sweep limit"


def kernel_matrix(X, kernel, gamma, coef0=0.0, degree=3):
    G = X @ X.T
    if kernel == "linear":
        return G
    if kernel == "poly":
        return (G + coef0) ** degree
    d = np.diag(G)
    return np.exp((2 * G - d[:, None] - d[None, :]) * gamma)


def _sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def calibrated_reference(scores, y):
    """Class +1 probability map of the default logistic calibrator, fitted
    independently with SciPy on the training decision values."""
    t = (y > 0).astype(float)

    def objective(theta):
        s = _sigmoid(theta[0] * scores + theta[1])
        loss = np.sum((t - 1) * np.log(1.000000000000001 - s) - t * np.log(s + 1e-15))
        grad = np.array([scores @ (s - t), np.sum(s - t)]) + theta
        return loss + 0.5 * theta @ theta, grad

    theta = minimize(objective, np.zeros(2), jac=True, method="BFGS",
                     options={"gtol": 1e-10}).x
    return lambda z: _sigmoid(theta[0] * np.asarray(z) + theta[1])


# ---------------------------------------------------- construction, getters

def test_constructor_defaults_and_getters():
    model = q.SVMClassification(2.0, 0.01, 7, "poly")
    assert isinstance(model, q.ClassificationBase) and isinstance(model, q.EstimatorBase)
    assert (model.getC(), model.getTol(), model.getMaxPasses(), model.getKernel()) == \
        (2.0, 0.01, 7, "poly")
    # gamma_scale defaults to True, which stores 0 until fit computes gamma.
    assert (model.getGamma(), model.getCoef0(), model.getDegree(), model.getApproxKernel()) == \
        (0.0, 0.0, 3, False)
    assert model.check_initialize() is False
    kw = q.SVMClassification(C=1.0, tol=0.1, max_passes=5, kernel="rbf", gamma_scale=False,
                             gamma=0.25, coef0=1.5, degree=2, approx_kernel=True)
    assert (kw.getGamma(), kw.getCoef0(), kw.getDegree(), kw.getApproxKernel()) == \
        (0.25, 1.5, 2, True)
    with pytest.raises(TypeError):
        q.SVMClassification(1.0, 0.1, 5)  # kernel is required


# ------------------------------------------------------ the worked example

@pytest.mark.parametrize("max_passes,sweeps", [(-3, 51), (0, 51), (100, 51), (200, 101)])
def test_two_sample_example(max_passes, sweeps):
    model = _fitted(1.0, 0.001, max_passes, "linear", X=TWO_X, y=TWO_Y)
    assert model.check_initialize() is True
    # One update in the first sweep, then 2 idle visits per sweep up to the limit.
    assert model.get_n_sweeps() == sweeps and model.get_stop_reason() == "converged"
    assert model.get_alphas() == [1.0, 1.0]
    assert model.get_bias() == -0.5 and model.get_weights() == [1.0]
    np.testing.assert_array_equal(model.predict_score(TWO_X), [-0.5, 0.5])
    np.testing.assert_array_equal(model.predict(TWO_X), [-1.0, 1.0])
    proba = model.predict_proba(TWO_X)
    assert proba.shape == (2, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    q_ref = calibrated_reference(np.array([-0.5, 0.5]), TWO_Y)(np.array([-0.5, 0.5]))
    np.testing.assert_allclose(proba[:, 1], q_ref, rtol=1e-6)  # P(+1) second
    assert proba[0, 0] > 0.5 and proba[1, 1] > 0.5


def test_exact_zero_score_predicts_plus_one():
    model = _fitted(1.0, 0.001, 100, "linear", X=TWO_X, y=TWO_Y)
    query = np.asfortranarray([[0.5], [0.25]])
    np.testing.assert_array_equal(model.predict_score(query), [0.0, -0.25])
    np.testing.assert_array_equal(model.predict(query), [1.0, -1.0])


# ---------------------------------------------------------- kernel names

@pytest.mark.parametrize("name", ["Linear", "RBF", "rbf ", " poly", "poly\0", "sigmoid", ""])
def test_kernel_name_must_match_exactly(name):
    model = q.SVMClassification(1.0, 0.001, 100, name)
    with pytest.raises(ValueError, match="^Unsupported kernel type$"):
        model.fit(TWO_X, TWO_Y)
    assert model.check_initialize() is True
    # Nothing half-fitted is used for predictions.
    with pytest.raises(ValueError, match="not fitted"):
        model.predict(TWO_X)


# --------------------------------------------------------------- gamma

@pytest.mark.parametrize("kind", ["random", "offset", "constant", "constant_fraction"])
def test_gamma_scale(kind, rng):
    X = {
        "random": rng.standard_normal((40, 3)) * [1.0, 3.0, 0.2],
        "offset": 1e6 + rng.standard_normal((40, 3)),
        "constant": np.full((40, 3), 4.0),
        "constant_fraction": np.full((40, 3), 0.1),
    }[kind]
    y = np.where(np.arange(40) % 2 == 0, 1.0, -1.0)
    model = q.SVMClassification(1.0, 0.001, 100, "rbf")
    assert model.getGamma() == 0.0
    model.fit(np.asfortranarray(X), y)
    expected = 1.0 / 3 if kind.startswith("constant") else 1.0 / (3 * X.var())
    assert model.getGamma() == pytest.approx(expected, rel=1e-9)
    fixed = _fitted(1.0, 0.001, 100, "rbf", False, 0.7, X=np.asfortranarray(X), y=y)
    assert fixed.getGamma() == 0.7


# --------------------------------------------------------- termination

def test_fit_ends_when_no_sample_is_active():
    # C = 10: the first update gives alphas (2, 2), both margins are exactly 1
    # and both samples leave the active set before idle visits could reset it.
    model = _fitted(10.0, 0.001, 100, "linear", X=TWO_X, y=TWO_Y)
    assert model.get_stop_reason() == "no active samples" and model.get_n_sweeps() == 2
    # Already optimal: the dual solver is not needed, and SVC finds the same.
    K = kernel_matrix(TWO_X, "linear", 0.0)
    assert kkt_violation(K, TWO_Y, np.array(model.get_alphas()), 10.0) == 0.0
    ref = SVC(C=10.0, kernel="linear").fit(TWO_X, TWO_Y)
    np.testing.assert_allclose(np.abs(ref.dual_coef_[0]), [2.0, 2.0], rtol=1e-6)
    assert model.get_alphas() == [2.0, 2.0] and model.get_bias() == -1.0
    np.testing.assert_array_equal(model.predict_score(TWO_X), [-1.0, 1.0])
    proba = model.predict_proba(TWO_X)  # calibrated after the completed sweeps
    np.testing.assert_allclose(proba[:, 1],
                               calibrated_reference(np.array([-1.0, 1.0]), TWO_Y)([-1.0, 1.0]),
                               rtol=1e-6)


SOLVER = "converged by the dual solver"


def dual_objective(K, coef):
    """1/2 c^T K c - sum |c| for c = alpha * y."""
    return 0.5 * coef @ K @ coef - np.abs(coef).sum()


def kkt_violation(K, y, alphas, C):
    """max over I_up of -y G minus min over I_low of -y G, G = Q alpha - 1."""
    v = -y * (y * (K @ (alphas * y)) - 1.0)
    up = ((y > 0) & (alphas < C)) | ((y < 0) & (alphas > 0))
    low = ((y > 0) & (alphas > 0)) | ((y < 0) & (alphas < C))
    return max(0.0, v[up].max() - v[low].min())


@pytest.mark.parametrize("kernel", ["linear", "poly", "rbf"])
@pytest.mark.parametrize("approx", [False, True])
def test_constant_data_is_finished_by_the_dual_solver(kernel, approx):
    # Identical samples: every pair has eta = 0, so every sweep visit skips
    # and the sweeps stall at zero alphas; the dual solver then reaches the
    # optimum, every alpha at C (the kernel part of the objective vanishes).
    X = np.asfortranarray(np.full((6, 2), 3.0))
    y = np.array([1, -1, 1, 1, -1, -1.0])
    model = _fitted(1.0, 0.001, 100, kernel, approx_kernel=approx, X=X, y=y)
    assert model.get_stop_reason() == SOLVER and model.get_n_sweeps() == 1
    ref = SVC(C=1.0, kernel="linear", tol=0.001).fit(X, y)
    np.testing.assert_allclose(model.get_alphas(), np.ones(6), rtol=0, atol=1e-12)
    np.testing.assert_allclose(np.abs(ref.dual_coef_[0]), 1.0)
    proba = model.predict_proba(X)
    assert np.all(np.isfinite(proba)) and np.allclose(proba.sum(axis=1), 1.0)


@pytest.mark.parametrize("kernel,C,rows", [
    ("linear", 1.0, slice(None)),      # stalls after 2 sweeps
    ("linear", 100.0, slice(None)),
    ("poly", 0.01, slice(0, 150)),     # stalls
])
def test_stalled_sweeps_are_finished_by_the_dual_solver(cancer, kernel, C, rows):
    Xtr, Xte, ytr, yte = cancer
    X, y = np.asfortranarray(Xtr[rows]), ytr[rows]
    K = kernel_matrix(X, kernel, 0.0)
    # The sweeps alone stall far from the optimum here.
    a0, _, _, how = literal_smo(K, y, C, 0.001, 100)
    assert how == "stalled"
    model = _fitted(C, 0.001, 100, kernel, X=X, y=y)
    assert model.get_stop_reason() == SOLVER
    ref = SVC(C=C, kernel=kernel, gamma=1.0, coef0=0.0, degree=3, tol=0.001).fit(X, y)
    alphas = np.array(model.get_alphas())
    ours = dual_objective(K, alphas * y)
    theirs = dual_objective(K[np.ix_(ref.support_, ref.support_)], ref.dual_coef_[0])
    assert dual_objective(K, a0 * y) > theirs + 1e-3 * abs(theirs)
    assert abs(ours - theirs) <= 1e-3 * abs(theirs)
    assert kkt_violation(K, y, alphas, C) < 0.001
    np.testing.assert_allclose(np.sum(alphas * y), 0.0, atol=1e-9)
    Xq = np.asfortranarray(Xte)
    assert np.mean(model.predict(Xq) == ref.predict(Xte)) >= 0.99
    acc_ours, acc_ref = np.mean(model.predict(Xq) == yte), np.mean(ref.predict(Xte) == yte)
    assert abs(acc_ours - acc_ref) <= 0.005 + 1e-12


def test_fit_ends_when_sweeps_cycle():
    # Two alphas alternate between neighbouring doubles through steps below
    # the minimum change: the sweeps repeat with period 2 for ever.
    X = np.asfortranarray([[-9.913237010477845], [1.3633894730957405], [5.584765733930103]])
    y = np.array([1.0, -1.0, -1.0])
    model = _fitted(100.0, 0.5, 100, "poly", X=X, y=y)
    assert model.get_stop_reason() == "cycling"
    assert model.get_n_sweeps() < 200
    history = []
    literal_smo(kernel_matrix(X, "poly", 0.0), y, 100.0, 0.5, 100, max_sweeps=60,
                history=history)
    last, prev, prev2 = history[-1], history[-2], history[-3]
    assert np.array_equal(last[0], prev2[0]) and not np.array_equal(last[0], prev[0])
    np.testing.assert_allclose(model.get_alphas(), last[0], rtol=1e-12)
    # The cycle sits within tol of optimality, so the sweeps' result stands.
    assert kkt_violation(kernel_matrix(X, "poly", 0.0), y, np.array(model.get_alphas()),
                         100.0) <= 0.5
    assert np.all(np.isfinite(model.predict_proba(X)))


@pytest.mark.parametrize("kernel,C,rows", [
    ("linear", 0.01, slice(0, 150)),   # converges
    ("rbf", 1.0, slice(0, 150)),      # converges
    ("rbf", 1.0, slice(150, 300)),
])
def test_matches_literal_full_sum_loop(cancer, kernel, C, rows):
    Xtr, _, ytr, _ = cancer
    X, y = np.asfortranarray(Xtr[rows]), ytr[rows]
    model = _fitted(C, 0.001, 100, kernel, X=X, y=y)
    a, b, sweeps, how = literal_smo(kernel_matrix(X, kernel, model.getGamma()), y, C, 0.001,
                                    100)
    assert (model.get_stop_reason(), model.get_n_sweeps()) == (how, sweeps)
    np.testing.assert_allclose(model.get_alphas(), a, rtol=0, atol=1e-9)
    assert model.get_bias() == pytest.approx(b, abs=1e-9)


# ------------------------------------------------ decision values, calibration

@pytest.mark.parametrize("kernel,coef0,degree", [("rbf", 0.0, 3), ("poly", 1.0, 2),
                                                 ("poly", 0.5, 3), ("linear", 0.0, 3)])
def test_decision_values_match_kernel_sums(rng, kernel, coef0, degree):
    X = rng.standard_normal((80, 4))
    y = np.where(X[:, 0] * X[:, 1] + 0.3 * X[:, 2] > 0, 1.0, -1.0)
    model = _fitted(0.5, 0.001, 100, kernel, coef0=coef0, degree=degree,
                    X=np.asfortranarray(X), y=y)
    alphas = np.array(model.get_alphas())
    assert np.count_nonzero(alphas) > 2
    Q = rng.standard_normal((1000, 4))  # several prediction blocks' worth
    if kernel == "rbf":
        Kq = np.exp(-model.getGamma() * ((Q[:, None, :] - X[None, :, :]) ** 2).sum(-1))
    else:
        Kq = (Q @ X.T + (coef0 if kernel == "poly" else 0.0)) ** (degree if kernel == "poly"
                                                                  else 1)
    expected = model.get_bias() + Kq @ (alphas * y)
    np.testing.assert_allclose(model.predict_score(np.asfortranarray(Q)), expected, rtol=1e-9,
                               atol=1e-9)
    np.testing.assert_array_equal(model.predict(np.asfortranarray(Q)),
                                  np.where(expected < 0, -1.0, 1.0))
    if kernel == "linear":
        np.testing.assert_allclose(model.get_weights(), X.T @ (alphas * y), rtol=1e-12,
                                   atol=1e-12)


@pytest.mark.parametrize("kernel,approx", [("rbf", False), ("linear", False), ("rbf", True)])
def test_probabilities_are_calibrated_with_minus_one_first(cancer, kernel, approx):
    Xtr, Xte, ytr, _ = cancer
    C = {"linear": 0.01}.get(kernel, 1.0)
    model = _fitted(C, 0.001, 100, kernel, approx_kernel=approx, X=Xtr, y=ytr)
    proba = model.predict_proba(Xte)
    assert proba.shape == (Xte.shape[0], 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    calibrate = calibrated_reference(model.predict_score(Xtr), ytr)
    np.testing.assert_allclose(proba[:, 1], calibrate(model.predict_score(Xte)), rtol=1e-5,
                               atol=1e-7)
    # Column 0 is P(-1): it falls as the decision value grows.
    order = np.argsort(model.predict_score(Xte))
    assert np.all(np.diff(proba[order, 0]) <= 1e-15)


@pytest.mark.parametrize("kernel,C,approx,sk_kernel", [
    ("linear", 0.01, False, "linear"),
    ("poly", 0.01, False, "poly"),
    ("rbf", 0.3, False, "rbf"),
    ("linear", 10.0, True, "rbf"),
])
def test_accuracy_close_to_scikit_learn(cancer, kernel, C, approx, sk_kernel):
    # The sweep heuristic stalls early on this data for larger C with "linear"
    # and "poly", and its path is sensitive to rounding with "rbf" at C = 1;
    # these are settings where it reaches a usable model on any platform.
    # With random features the machine is linear in the mapped features, the
    # model that approximates the exact Gaussian-kernel machine. (An "rbf"
    # table over the mapped features trains alphas for one model and predicts
    # with the linear one; its accuracy follows the rounding of the sweep path
    # and fell to 0.90 on an AVX2 machine.)
    Xtr, Xte, ytr, yte = cancer
    model = _fitted(C, 0.001, 100, kernel, approx_kernel=approx, X=Xtr, y=ytr)
    gamma = 1.0 if sk_kernel == "poly" else model.getGamma()  # ours has no poly scale
    ref = SVC(C=C, kernel=sk_kernel, gamma=gamma, coef0=0.0, degree=3).fit(Xtr, ytr)
    ours = np.mean(model.predict(Xte) == yte)
    theirs = np.mean(ref.predict(Xte) == yte)
    assert ours >= theirs - 0.05


# ------------------------------------------------------- random features

def test_random_feature_worked_values():
    model = _fitted(1.0, 0.001, 100, "linear", False, 0.5, approx_kernel=True, X=TWO_X,
                    y=TWO_Y)
    w, o = model.get_rff_weights(), model.get_rff_offsets()
    assert len(w) == 100 and len(o) == 100
    np.testing.assert_allclose(w[:3], [-0.550234494420, 0.515433069691, 0.473860855666],
                               rtol=5e-12)
    np.testing.assert_allclose(o[:2], [0.767101234575, 2.23868536272], rtol=5e-12)
    assert all(0.0 <= v < 2 * math.pi for v in o)


def test_random_features_are_reproducible_and_bounded(cancer):
    Xtr, Xte, ytr, _ = cancer
    first = _fitted(1.0, 0.001, 100, "rbf", approx_kernel=True, X=Xtr, y=ytr)
    w, o, a = first.get_rff_weights(), first.get_rff_offsets(), first.get_alphas()
    p = first.predict_proba(Xte)
    first.fit(Xtr, ytr)
    other = _fitted(1.0, 0.001, 100, "rbf", approx_kernel=True, X=Xtr, y=ytr)
    for model in (first, other):
        assert model.get_rff_weights() == w and model.get_rff_offsets() == o
        assert model.get_alphas() == a
        np.testing.assert_array_equal(model.predict_proba(Xte), p)

    # The map as written: sqrt(2/D) cos(x . w_d + o_d), within +-sqrt(0.02).
    Z = first.compute_approx_features(Xte)
    W = np.array(w).reshape(100, Xte.shape[1])
    np.testing.assert_allclose(Z, np.sqrt(0.02) * np.cos(Xte @ W.T + np.array(o)), rtol=0,
                               atol=1e-12)
    assert Z.shape == (Xte.shape[0], 100) and np.abs(Z).max() <= math.sqrt(0.02)
    # Frequencies scale with sqrt(2 gamma), gamma = 1 / (m var X), on the same draws.
    unit = _fitted(1.0, 0.001, 100, "rbf", False, 0.5, approx_kernel=True, X=Xtr, y=ytr)
    assert first.getGamma() == pytest.approx(1.0 / (Xtr.shape[1] * Xtr.var()), rel=1e-12)
    np.testing.assert_allclose(np.array(w) / np.array(unit.get_rff_weights()),
                               math.sqrt(2 * first.getGamma()), rtol=1e-12)
    assert unit.get_rff_offsets() == o


@pytest.mark.parametrize("kernel", ["linear", "poly", "rbf"])
def test_random_feature_scores_are_linear_in_the_map(cancer, kernel):
    Xtr, Xte, ytr, _ = cancer
    model = _fitted(1.0, 0.001, 100, kernel, approx_kernel=True, X=Xtr, y=ytr)
    w = np.array(model.get_weights())
    assert w.shape == (100,)
    np.testing.assert_allclose(w, model.compute_approx_features(Xtr).T @
                               (np.array(model.get_alphas()) * ytr), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(model.predict_score(Xte),
                               model.compute_approx_features(Xte) @ w + model.get_bias(),
                               rtol=1e-10, atol=1e-12)


# ------------------------------------------------------------ bad input

@pytest.mark.parametrize("method", ["predict", "predict_proba", "predict_score"])
def test_queries_are_checked(method, rng):
    model = q.SVMClassification(1.0, 0.001, 100, "rbf", approx_kernel=True)
    call = getattr(model, method)
    with pytest.raises(ValueError, match="not fitted"):
        call(TWO_X)
    X = np.asfortranarray(rng.standard_normal((30, 3)))
    y = np.where(X[:, 0] > 0, 1.0, -1.0)
    model.fit(X, y)
    expected = call(X)
    # The raw feature count is checked, not the 100 mapped features.
    for bad in (X[:, :2], np.hstack([X, X]), rng.standard_normal((4, 100))):
        with pytest.raises(ValueError, match="features"):
            call(np.asfortranarray(bad))
    with pytest.raises(ValueError, match="NaN or infinity"):
        call(np.asfortranarray(np.where(X > 1.5, np.inf, X)))
    assert call(np.zeros((0, 3))).shape[0] == 0
    np.testing.assert_array_equal(call(X), expected)


def test_predict_score_message_for_wrong_dimensions():
    model = _fitted(1.0, 0.001, 100, "linear", X=TWO_X, y=TWO_Y)
    for bad in (np.zeros(3), np.zeros((2, 1, 1))):
        with pytest.raises(RuntimeError, match="^X must be 2-dimensional$"):
            model.predict_score(bad)
        with pytest.raises(RuntimeError, match="^predict: X must be a 2-dimensional array$"):
            model.predict(bad)


@pytest.mark.parametrize("X,y,message", [
    (np.zeros((0, 2)), np.zeros(0), "no samples"),
    (np.zeros((3, 0)), np.array([1.0, -1.0, 1.0]), "no features"),
    (np.eye(3), np.array([0.0, 1.0, 1.0]), "-1 or \\+1"),
    (np.eye(3), np.array([1.0, -1.0, np.nan]), "-1 or \\+1"),
    (np.array([[0.0], [np.nan], [1.0]]), np.array([1.0, -1.0, 1.0]), "NaN or infinity"),
])
def test_bad_fit_input_keeps_the_model(X, y, message):
    model = _fitted(1.0, 0.001, 100, "linear", X=TWO_X, y=TWO_Y)
    with pytest.raises(ValueError, match=message):
        model.fit(np.asfortranarray(X), y)
    np.testing.assert_array_equal(model.predict_score(TWO_X), [-0.5, 0.5])
    assert model.get_n_sweeps() == 51


@pytest.mark.parametrize("kernel,gamma", [("rbf", -1.0), ("rbf", np.nan), ("linear", -0.5)])
def test_unusable_gamma_is_refused(kernel, gamma):
    model = q.SVMClassification(1.0, 0.001, 100, kernel, False, gamma,
                                approx_kernel=kernel == "linear")
    with pytest.raises(ValueError, match="gamma"):
        model.fit(TWO_X, TWO_Y)
    assert model.check_initialize() is False


def test_kernel_overflow_is_refused():
    X = np.asfortranarray([[1e3, 0.0], [0.0, 1e3], [1e3, 1e3]])
    model = q.SVMClassification(1.0, 0.001, 100, "poly", degree=200)
    with pytest.raises(ValueError, match="non-finite"):
        model.fit(X, np.array([1.0, -1.0, 1.0]))
    with pytest.raises(ValueError, match="not fitted"):
        model.predict(X)


@pytest.mark.skipif(os.environ.get("QUORBIN_SANITIZED") == "1",
                    reason="AddressSanitizer reserves terabytes of address space for its "
                           "shadow memory, so no address-space limit can be set")
def test_large_rbf_fit_builds_no_quadratic_table():
    # 40,000 x 1 would need a 12.8 GB kernel table; rows come from the
    # bounded cache instead. Run under an address-space limit far below the
    # table so that asking for it fails loudly instead of eating the machine.
    script = """
import resource, numpy as np
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
import c_quorbin_core as q
X = np.asfortranarray(np.linspace(-1.0, 1.0, 40000)[:, None])
model = q.SVMClassification(1.0, 0.001, 100, "rbf")
model.fit(X, np.ones(40000))
assert model.predict(X[:5]).tolist() == [1.0] * 5
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout.split()[-1]) < 1_500_000  # KiB of peak resident memory


def _xor_data(n, m, seed=0):
    """Labels from the sign of x0 * x1 plus noise: no linear or quickly
    settled kernel separation, so the sweeps run long."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    y = np.where(X[:, 0] * X[:, min(1, m - 1)] + 0.3 * rng.normal(size=n) > 0, 1.0, -1.0)
    return np.asfortranarray(X), y


# n x m, kernel, max_passes: the kernel rows from the row cache (no table at
# these sizes), one feature (every row a fresh O(n) computation), and a pass
# limit that keeps the idle count from ever ending the sweeps.
@pytest.mark.parametrize("n,m,kernel,max_passes,approx", [
    (30000, 20, "rbf", 100, False),
    (20000, 1, "rbf", 100, False),
    (30000, 20, "linear", 10**6, False),
    (50000, 20, "linear", 100, True),
])
def test_interrupted_sweeps_raise_keyboard_interrupt_and_keep_the_model(n, m, kernel,
                                                                        max_passes, approx):
    model = q.SVMClassification(1.0, 1e-3, max_passes, kernel, approx_kernel=approx)
    X0, y0 = _xor_data(40, m, seed=1)
    model.fit(X0, y0)
    before = (list(model.predict_score(X0)), model.get_n_sweeps(), model.get_stop_reason())
    X, y = _xor_data(n, m)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        with interrupt_main_after(0.3):
            model.fit(X, y)
    # Uninterrupted, these fits take from tens of seconds to minutes.
    assert time.monotonic() - start < 5
    assert (list(model.predict_score(X0)), model.get_n_sweeps(),
            model.get_stop_reason()) == before

