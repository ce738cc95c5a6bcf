import numpy as np
import pytest


def fortran(X):
    """X as the estimators read it: feature-major (Fortran order) float64."""
    return np.asfortranarray(np.asarray(X, dtype=float))


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def pytest_terminal_summary(terminalreporter):
    import sys

    fuzz = sys.modules.get("test_fuzz")
    if fuzz is not None and fuzz.CALLS:
        counts = ", ".join(f"{name} {count}" for name, count in sorted(fuzz.CALLS.items()))
        terminalreporter.write_line(f"generated calls per class: {counts}")
