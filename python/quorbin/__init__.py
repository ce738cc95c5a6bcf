"""Quorbin: fast machine learning with scikit-learn's interface."""

__version__ = "0.1.0"

from . import _threads  # noqa: E402,F401  (lets threadpoolctl see and limit the oneTBB pool)
