"""Quorbin: fast machine learning with scikit-learn's interface.

Every estimator is importable from its scikit-learn namespace
(``quorbin.linear_model.Ridge``) and from the top level (``quorbin.Ridge``).
"""

__version__ = "0.1.0"

from . import _threads  # noqa: E402,F401  (lets threadpoolctl see and limit the oneTBB pool)
from importlib.util import find_spec as _find_spec

from ._config import show_config
from .cluster import KMeans
from .decomposition import PCA
from .ensemble import RandomForestClassifier
from .linear_model import ElasticNet, Lasso, LinearRegression, LogisticRegression, Ridge
from .tree import DecisionTreeClassifier

__all__ = [
    "DecisionTreeClassifier",
    "ElasticNet",
    "KMeans",
    "Lasso",
    "LinearRegression",
    "LogisticRegression",
    "PCA",
    "RandomForestClassifier",
    "Ridge",
    "show_config",
]

# The support vector classifier lives in its own module; a build without it
# still offers the rest of the package.
if _find_spec(".svm", __name__) is not None:
    from .svm import SVC  # noqa: F401

    __all__.append("SVC")
