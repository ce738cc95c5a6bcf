"""LogisticRegression and its two minimisers."""
import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer
from sklearn.preprocessing import StandardScaler

import c_quorbin_core as q

SOLVERS = [q.LogisticRegressionSolverType.LBFGS, q.LogisticRegressionSolverType.NEWTON,
           q.LogisticRegressionSolverType.CD]


def _sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


@pytest.fixture(scope="module")
def cancer():
    X, y = load_breast_cancer(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    return np.asfortranarray(X), y.astype(float)


@pytest.mark.parametrize("solver", SOLVERS)
def test_intercept_only_worked_example(solver):
    # All features zero, every label 1: the bias solves 4 (1 - sigmoid(b)) = b.
    model = q.LogisticRegression(solver, 1.0, tol=1e-10)
    model.fit(np.zeros((4, 2)), np.ones(4))
    assert model.get_bias() == pytest.approx(1.042597, abs=5e-7)
    assert model.get_weights() == [0.0, 0.0]


@pytest.mark.parametrize("solver", SOLVERS)
def test_proba_rows_are_per_sample(cancer, solver):
    X, y = cancer
    model = q.LogisticRegression(solver)
    model.fit(X, y)
    proba = model.predict_proba(X)
    assert proba.shape == (X.shape[0], 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    z = X @ np.array(model.get_weights()) + model.get_bias()
    np.testing.assert_allclose(proba[:, 1], _sigmoid(z), rtol=1e-10, atol=1e-15)
    np.testing.assert_array_equal(model.predict(X), (z >= 0).astype(float))
