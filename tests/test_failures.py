"""Failures and interruptions: every refused or interrupted call ends in a
clear Python exception, quickly, and leaves the estimator exactly as it was."""
import signal
import time

import numpy as np
import pytest

import c_quorbin_core as q
from conftest import fortran
from estimator_table import clean_data, sane

NONFINITE = "^Input contains NaN or infinity$"

LINEAR_MODES = [q.LinearDecompositionMode.LU, q.LinearDecompositionMode.QR,
                q.LinearDecompositionMode.SVD]
# Estimators that refuse NaN or infinity in X or y before any work.
REFUSING = {
    **{f"LinearRegression-{mode.name}": (lambda mode=mode: q.LinearRegression(mode), "real")
       for mode in LINEAR_MODES},
    "RidgeRegression": (lambda: q.RidgeRegression(1.0), "real"),
    "LassoRegression": (lambda: sane("LassoRegression"), "real"),
    "ElasticnetRegression": (lambda: sane("ElasticnetRegression"), "real"),
    "LogisticRegression-LBFGS": (lambda: q.LogisticRegression(q.LBFGS), "binary01"),
    "LogisticRegression-NEWTON": (lambda: q.LogisticRegression(q.NEWTON), "binary01"),
}
CORRUPTIONS = {
    "nan in X": lambda X, y: (X.__setitem__((2, 1), np.nan), y),
    "inf in X": lambda X, y: (X.__setitem__((0, 0), np.inf), y),
    "-inf in X": lambda X, y: (X.__setitem__((5, 2), -np.inf), y),
    "nan in y": lambda X, y: (X, y.__setitem__(3, np.nan)),
    "inf in y": lambda X, y: (X, y.__setitem__(0, np.inf)),
}


def data_for(kind, n=24, m=3, seed=0):
    name = "LogisticRegression" if kind == "binary01" else "RidgeRegression"
    X, y = clean_data(name, n=n, m=m, seed=seed)
    return X.copy(order="F"), y.copy()


def outputs(model, X):
    out = [np.asarray(model.predict(X))]
    if hasattr(model, "predict_proba"):
        out.append(model.predict_proba(X))
    return out, model.get_weights(), model.get_bias()


def assert_same(before, after):
    (out0, w0, b0), (out1, w1, b1) = before, after
    assert w0 == w1 and b0 == b1
    for a, b in zip(out0, out1):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("corruption", CORRUPTIONS)
@pytest.mark.parametrize("name", REFUSING)
def test_non_finite_input_is_refused_and_the_model_kept(name, corruption):
    make, kind = REFUSING[name]
    model = make()
    X, y = data_for(kind)
    model.fit(X, y)
    before = outputs(model, X)
    bad_X, bad_y = X.copy(order="F"), y.copy()
    CORRUPTIONS[corruption](bad_X, bad_y)
    with pytest.raises(ValueError, match=NONFINITE):
        model.fit(bad_X, bad_y)
    assert_same(before, outputs(model, X))
    # A fresh object refuses as well and stays unfitted.
    fresh = make()
    with pytest.raises(ValueError, match=NONFINITE):
        fresh.fit(bad_X, bad_y)
    assert fresh.get_weights() == [] and fresh.get_bias() == 0.0


# ------------------------------------------------------------------ PCA refits


@pytest.mark.parametrize("refit", [
    pytest.param(lambda X: np.where(np.arange(X.size).reshape(X.shape) == 7, np.nan, X), id="nan"),
    pytest.param(lambda X: X * 1e200, id="overflowing covariance"),
    pytest.param(lambda X: np.column_stack([X, X])[:1], id="other feature count, one row"),
    pytest.param(lambda X: np.column_stack([X[:, :1], np.full(len(X), np.inf)]),
                 id="other feature count, inf"),
    pytest.param(lambda X: X[:, :1], id="fewer features than components"),
])
def test_failing_pca_refit_leaves_transforms_bit_identical(rng, refit):
    X = fortran(rng.standard_normal((30, 3)))
    model = q.PCA(2)
    model.fit(X)
    mean, comps, T = model.get_mean(), model.get_components(), model.transform(X)
    with pytest.raises((ValueError, RuntimeError)):
        model.fit(fortran(refit(X)))
    assert model.get_mean() == mean and model.get_components() == comps
    np.testing.assert_array_equal(model.transform(X), T)
    with pytest.raises(ValueError, match="got 6, fitted on 3"):
        model.transform(np.zeros((2, 6)))


# ------------------------------------------------------- allocations beyond memory


@pytest.mark.parametrize("make", [
    pytest.param(lambda: q.LinearRegression(), id="LinearRegression"),
    pytest.param(lambda: q.LinearRegression(q.LinearDecompositionMode.SVD), id="LinearRegression-SVD"),
    pytest.param(lambda: q.RidgeRegression(1.0), id="RidgeRegression"),
    pytest.param(lambda: q.LassoRegression(0.1, 10, 1e-6, q.LassoSolverMode.ADMM),
                 id="LassoRegression-ADMM"),
    pytest.param(lambda: q.PCA(1), id="PCA"),
])
def test_square_of_the_feature_count_beyond_memory_is_a_memory_error(make):
    # 3 x 300,000 is 7 MB of input, but an m x m matrix of it is 720 GB.
    X = np.ones((3, 300_000), order="F")
    model = make()
    with pytest.raises(MemoryError, match="GiB"):
        if isinstance(model, q.PCA):
            model.fit(X)
        else:
            model.fit(X, np.ones(3))


# ------------------------------------------------------------------ interrupts


# Each makes a model whose fit runs max_iter iterations whatever the data: a
# NaN tolerance never stops the penalized solvers, a zero one the minimisers.
INTERRUPTIBLE = {
    "Lasso-FISTA": (lambda: q.LassoRegression(0.1, 10**6, float("nan")), "real"),
    "Lasso-ADMM": (lambda: q.LassoRegression(0.1, 10**6, float("nan"), q.LassoSolverMode.ADMM),
                   "real"),
    "Elasticnet-FISTA": (lambda: q.ElasticnetRegression(0.1, 0.1, 10**6, float("nan")), "real"),
    "Elasticnet-ADMM": (lambda: q.ElasticnetRegression(0.1, 0.1, 10**6, float("nan"), q.ADMM),
                        "real"),
    "Logistic-LBFGS": (lambda: q.LogisticRegression(q.LBFGS, 1e-3, 0.0, 10**4), "binary01"),
    "Logistic-NEWTON": (lambda: q.LogisticRegression(q.NEWTON, 1e-3, 0.0, 10**4), "binary01"),
}


@pytest.fixture
def arm_interrupt():
    """Arms SIGALRM to run, 50 ms later, a handler that raises
    KeyboardInterrupt as Ctrl-C would; restores the handler afterwards."""
    def handler(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    yield lambda: signal.setitimer(signal.ITIMER_REAL, 0.05)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("name", INTERRUPTIBLE)
def test_long_fit_ends_on_interrupt_and_keeps_the_previous_model(name, arm_interrupt):
    make, kind = INTERRUPTIBLE[name]
    model = make()
    X0, y0 = data_for(kind, n=6, m=2)
    model.fit(X0, y0)  # small: ends on its own
    before = outputs(model, X0)
    # The same number of iterations on large data takes minutes.
    X, y = data_for(kind, n=3000, m=150, seed=4)
    arm_interrupt()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        model.fit(X, y)
    assert time.monotonic() - start < 5
    assert_same(before, outputs(model, X0))
