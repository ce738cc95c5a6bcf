"""One table of every estimator class for the cross-cutting tests (generated
input, threads, memory): how to build a usable object and clean data for it."""
import numpy as np

import c_quorbin_core as q

# Label kind of each supervised estimator; None marks an unsupervised one.
LABELS = {
    "LinearRegression": "real", "RidgeRegression": "real", "LassoRegression": "real",
    "ElasticnetRegression": "real", "LogisticRegression": "binary01",
    "SVMClassification": "pm1", "DecisionTreeClassification": "classes",
    "RandomForestClassification": "classes", "PCA": None, "KMeans": None,
}
# Constructor arguments that make a usable, deterministic object (a required
# argument, or a setting the clean fit depends on); the rest keep defaults.
SANE_ARGS = {
    "RidgeRegression": (1.0,),
    "LassoRegression": (0.1, 1000, 1e-8),
    "ElasticnetRegression": (0.1, 0.1, 1000, 1e-8),
    "PCA": (2,),
    "SVMClassification": (1.0, 1e-3, 100, "rbf"),
    # The tree has no seed setting here: with max_features 0 every node tries
    # all features. The seeded forest draws two features per node, and its
    # seed makes those draws reproducible.
    "DecisionTreeClassification": (6, 2, 32, q.Gini, q.Histogram, 1, 64, 0.0, 0),
    "RandomForestClassification": (10, 6, 1, 2, 0.0, 64, 32, q.Gini, q.Histogram, 2, 1, 42),
    "KMeans": (3, 100, 1e-6),
}


def available():
    return [name for name in LABELS if hasattr(q, name)]


def sane(name):
    return getattr(q, name)(*SANE_ARGS.get(name, ()))


def clean_data(name, n=24, m=3, seed=0):
    """Well-posed data for `name`: X in Fortran order and y (None if unsupervised)."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m))
    kind = LABELS[name]
    score = X[:, 0] + 0.5 * X[:, 1]
    if kind == "real":
        y = score + 0.1 * rng.standard_normal(n)
    elif kind == "binary01":
        y = (score > 0).astype(float)
    elif kind == "pm1":
        y = np.where(score > 0, 1.0, -1.0)
    elif kind == "classes":
        y = np.digitize(score, [-0.7, 0.7]).astype(float)
    else:
        y = None
    return np.asfortranarray(X), y


def fit_and_outputs(name, obj, X, y):
    """Fits obj and returns its outputs on X (predictions, probabilities, ...)."""
    if y is None:
        obj.fit(X)
    else:
        obj.fit(X, y)
    outputs = []
    for method in ("predict", "predict_proba", "predict_score", "transform"):
        if hasattr(obj, method) and not (name == "PCA" and method == "predict"):
            fn = getattr(obj, method)
            try:
                outputs.append(np.asarray(fn(X)))
            except TypeError:  # list-based signature
                n, m = X.shape
                outputs.append(np.asarray(fn(X.ravel(order="F").tolist(), n, m)))
    return outputs


def assert_usable(name, obj):
    """obj fits clean data and every output has one row per sample (or, for a
    flat list, a whole number of values per sample)."""
    X, y = clean_data(name, seed=1)
    outputs = fit_and_outputs(name, obj, X, y)
    n = X.shape[0]
    assert outputs
    for out in outputs:
        assert out.size > 0 and out.shape[0] % n == 0 and np.all(np.isfinite(out))
