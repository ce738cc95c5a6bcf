import importlib.util
import pathlib

import numpy as np
import pytest


def fortran(X):
    """X as the estimators read it: feature-major (Fortran order) float64."""
    return np.asfortranarray(np.asarray(X, dtype=float))


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture(scope="session")
def native():
    """The native test programs of tests/native, built by CMake with the
    extension, one per instruction-set level; their directory is recorded
    beside the installed package. A test runs the program of the level the
    package has loaded (QUORBIN_SIMD, or the CPU's highest)."""
    from quorbin import _native

    spec = importlib.util.find_spec("quorbin")
    record = pathlib.Path(spec.submodule_search_locations[0]) / "_native_tests.path"
    directory = pathlib.Path(record.read_text().strip())
    level = _native.simd_level()

    def program(name):
        exe = directory / f"{name}_{level}"
        assert exe.is_file(), f"{exe} was not built (configure with QUORBIN_NATIVE_TESTS=ON)"
        return exe

    return program


def pytest_terminal_summary(terminalreporter):
    import sys

    fuzz = sys.modules.get("test_fuzz")
    if fuzz is not None and fuzz.CALLS:
        counts = ", ".join(f"{name} {count}" for name, count in sorted(fuzz.CALLS.items()))
        terminalreporter.write_line(f"generated calls per class: {counts}")
