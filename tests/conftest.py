import numpy as np
import pytest


def fortran(X):
    """X as the estimators read it: feature-major (Fortran order) float64."""
    return np.asfortranarray(np.asarray(X, dtype=float))


@pytest.fixture
def rng():
    return np.random.default_rng(12345)
