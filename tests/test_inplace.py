"""Contiguous input read in place: for every estimator, a fit reading a
Fortran-ordered array in place, and one reading a C-ordered array (whose raw
memory is taken feature-major), give the model that a fit from a copy of the
same memory gives; and no input array is ever written, read-only ones
included."""
import numpy as np
import pytest

from estimator_table import available, clean_data, sane

# Fitted state compared between layouts, where the class has it.
GETTERS = ("get_weights", "get_bias", "get_centroids", "get_components", "get_mean",
           "get_alphas", "feature_importances")
OUTPUTS = ("predict", "predict_proba", "predict_score", "transform")


def data_for(name):
    if name == "KMeans":
        # Three far-apart tight blobs: every seeding finds them, so the fit
        # is the same whatever the seeding draws.
        rng = np.random.default_rng(3)
        centres = np.array([[0.0, 0.0, 0.0], [1000.0, 0.0, -500.0], [0.0, 800.0, 300.0]])
        X = np.repeat(centres, 40, axis=0) + rng.standard_normal((120, 3))
        return np.asfortranarray(X), None
    return clean_data(name, n=120, m=3, seed=7)


def copy_path(F):
    """A strided view showing F that is neither C- nor Fortran-contiguous, so
    the adapter copies it (in Fortran order) and the fit reads F's values
    from that copy."""
    n, m = F.shape
    tall = np.zeros((2 * n, m), order="F")
    tall[::2] = F
    view = tall[::2]
    assert not view.flags.c_contiguous and not view.flags.f_contiguous
    return view


def c_path(F):
    """A C-ordered array whose raw memory is F's feature-major memory."""
    n, m = F.shape
    C = np.ascontiguousarray(F.ravel(order="F").reshape(n, m))
    assert C.flags.c_contiguous and not C.flags.f_contiguous
    return C


def canonical_labels(labels):
    """Cluster labels renumbered by first appearance (fits may number clusters
    differently)."""
    order = {}
    return np.array([order.setdefault(v, len(order)) for v in np.asarray(labels).tolist()])


def model_of(name, X, y, query):
    obj = sane(name)
    if y is None:
        obj.fit(X)
    else:
        obj.fit(X, y)
    state = {}
    for getter in GETTERS:
        if hasattr(obj, getter):
            state[getter] = np.asarray(getattr(obj, getter)(), dtype=float)
    for method in OUTPUTS:
        if hasattr(obj, method) and not (name == "PCA" and method == "predict"):
            fn = getattr(obj, method)
            try:
                out = fn(query)
            except TypeError:  # list-based signature: feature-major values
                n, m = query.shape
                out = fn(np.asarray(query).ravel(order="F").tolist(), n, m)
            state[method] = np.asarray(out, dtype=float)
    if name == "KMeans":
        state["predict"] = canonical_labels(state["predict"])
        state["get_centroids"] = np.sort(state["get_centroids"].ravel())
        if "transform" in state:  # distances to the clusters, in cluster order
            state["transform"] = np.sort(state["transform"], axis=1)
    if name == "PCA":  # an eigenvector's sign is not part of the model
        state = {k: np.abs(v) for k, v in state.items()}
    return state


def assert_same_model(got, expected):
    assert got.keys() == expected.keys()
    for key in expected:
        np.testing.assert_allclose(got[key], expected[key], rtol=1e-9, atol=1e-11, err_msg=key)


def frozen(a):
    a = a.copy(order="K")
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("read_only", [False, True], ids=["writeable", "read-only"])
@pytest.mark.parametrize("layout", ["fortran", "c"])
@pytest.mark.parametrize("name", available())
def test_in_place_fit_matches_fit_from_a_copy_and_leaves_input_untouched(name, layout,
                                                                         read_only):
    F, y = data_for(name)
    query = np.asfortranarray(F[::-1] * 0.9)  # a fresh array, so outputs compare values
    expected = model_of(name, copy_path(F), y, query)

    X = F.copy(order="F") if layout == "fortran" else c_path(F)
    yy = None if y is None else y.copy()
    if read_only:
        X = frozen(X)
        yy = None if yy is None else frozen(yy)
    X_before, y_before = X.copy(order="K"), None if yy is None else yy.copy()

    assert_same_model(model_of(name, X, yy, query), expected)
    model_of(name, X, yy, X)  # outputs on the training array read it in place too

    np.testing.assert_array_equal(X, X_before)
    assert X.flags.c_contiguous == X_before.flags.c_contiguous
    if yy is not None:
        np.testing.assert_array_equal(yy, y_before)
