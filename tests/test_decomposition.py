"""PCA: covariance eigenvectors, projections, the refitting predict and refusals."""
import numpy as np
import pytest
from sklearn.datasets import load_digits, load_wine
from sklearn.decomposition import PCA as SkPCA

import c_quorbin_core as q
from conftest import fortran


def fitted(k, X):
    model = q.PCA(k)
    model.fit(X)
    return model


def components(model, m):
    """The kept components as a (k, m) array, row c being component c."""
    return np.array(model.get_components()).reshape(-1, m)


def assert_same_up_to_sign(A, B, atol):
    """Each row of A equals the same row of B or its negation."""
    assert A.shape == B.shape
    signs = np.sign(np.sum(A * B, axis=1))
    signs[signs == 0] = 1.0
    np.testing.assert_allclose(A, B * signs[:, None], atol=atol)


@pytest.fixture
def data(rng):
    # Distinct variances per direction so that every eigenvector is well defined.
    n, m = 60, 5
    Z = rng.standard_normal((n, m)) * np.array([5.0, 3.0, 2.0, 1.0, 0.5])
    Q, _ = np.linalg.qr(rng.standard_normal((m, m)))
    return fortran(Z @ Q.T + np.array([1.0, -2.0, 3.0, 0.5, 10.0]))


def test_python_surface():
    assert q.PCA.__init__.__doc__.strip() == "__init__(self: c_quorbin_core.PCA, arg0: int) -> None"
    assert q.PCA.transform.__doc__.strip() == (
        "transform(self: c_quorbin_core.PCA, arg0: numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]")
    assert q.PCA.get_components.__doc__.strip() == (
        "get_components(self: c_quorbin_core.PCA) -> list[float]")
    assert q.PCA.check_initialize.__doc__.strip() == (
        "check_initialize(self: c_quorbin_core.PCA) -> bool")
    assert not hasattr(q.PCA, "fit_predict")
    model = q.PCA(3)
    assert isinstance(model, q.UnsupervisedEstimatorBase) and isinstance(model, q.EstimatorBase)
    assert model.get_n_components() == 3
    assert model.get_mean() == [] and model.get_components() == []
    assert model.check_initialize() is False
    with pytest.raises(TypeError):
        q.PCA(n_components=3)
    with pytest.raises(TypeError):
        q.PCA()


@pytest.mark.parametrize("k", [1, 3, 5])
def test_matches_numpy_eigendecomposition(data, k):
    n, m = data.shape
    model = fitted(k, data)
    assert model.check_initialize() is True
    np.testing.assert_allclose(model.get_mean(), data.mean(axis=0), rtol=1e-13, atol=1e-13)
    # Kept vectors: those of the k largest eigenvalues, in ascending order.
    _, V = np.linalg.eigh(np.cov(data, rowvar=False))
    assert_same_up_to_sign(components(model, m), V[:, m - k:].T, atol=1e-10)


def test_k_equal_m_orders_by_ascending_eigenvalue(data):
    m = data.shape[1]
    C = components(fitted(m, data), m)
    np.testing.assert_allclose(C @ C.T, np.eye(m), atol=1e-12)
    # Variance along each component: its eigenvalue, strictly increasing here.
    variances = np.einsum("cf,fg,cg->c", C, np.cov(data, rowvar=False), C)
    np.testing.assert_allclose(variances, np.linalg.eigvalsh(np.cov(data, rowvar=False)),
                               rtol=1e-10)
    assert np.all(np.diff(variances) > 0)


def test_transform_rows_are_samples(data):
    n, m = data.shape
    model = fitted(3, data)
    T = model.transform(data)
    assert T.shape == (n, 3) and T.flags.c_contiguous
    # NumPy's projection with our means and components: row i is sample i.
    expected = (data - np.array(model.get_mean())) @ components(model, m).T
    np.testing.assert_allclose(T, expected, atol=1e-12)
    # Projections of the training data have zero mean per component and
    # the eigenvalues as variances.
    np.testing.assert_allclose(T.mean(axis=0), 0.0, atol=1e-12)
    np.testing.assert_allclose(T.var(axis=0, ddof=1),
                               np.linalg.eigvalsh(np.cov(data, rowvar=False))[-3:], rtol=1e-10)
    # New data use the stored means, not their own.
    shifted = fortran(data[:7] + 1.0)
    np.testing.assert_allclose(model.transform(shifted),
                               T[:7] + components(model, m).sum(axis=1), atol=1e-12)


def test_many_rows_give_numpys_model_and_projection_at_any_thread_count(rng):
    # 6000 x 64: enough rows for the covariance to be summed over row ranges
    # side by side and for the transform to run as many blocks in parallel.
    # The ranges are fixed and each transformed value is one dot product, so
    # one thread gives the same bits as all of them.
    from quorbin import _native
    X = fortran(rng.standard_normal((6000, 64)) * np.linspace(0.5, 3.0, 64) + 4.0)
    model = fitted(5, X)
    eig = np.linalg.eigvalsh(np.cov(X, rowvar=False))
    np.testing.assert_allclose(_native.pca_explained_variance(model), eig[-5:], rtol=1e-12)
    assert _native.pca_total_variance(model) == pytest.approx(eig.sum(), rel=1e-12)
    T = model.transform(X)
    expected = (X - np.array(model.get_mean())) @ components(model, 64).T
    np.testing.assert_allclose(T, expected, rtol=0, atol=1e-12 * np.abs(expected).max())
    try:
        _native.set_tbb_thread_limit(1)
        alone = fitted(5, X)
        alone_T = model.transform(X)
    finally:
        _native.set_tbb_thread_limit(None)
    assert alone.get_components() == model.get_components()
    np.testing.assert_array_equal(alone_T, T)


@pytest.mark.parametrize("n", [200, 2000], ids=["one-sum", "row-ranges"])
def test_large_offset_is_centred_accurately(rng, n):
    # Unit-scale structure far from the origin: centring before the products
    # keeps the coordinates accurate.
    Z = rng.standard_normal((n, 3)) * np.array([3.0, 1.0, 0.2])
    X = fortran(Z + 1e8)
    model = fitted(3, X)
    T = model.transform(X)
    expected = (Z - Z.mean(axis=0)) @ components(model, 3).T
    np.testing.assert_allclose(T, expected, atol=1e-6)


@pytest.mark.parametrize("k", [1, 2])
def test_dominant_direction(rng, k):
    direction = np.array([3.0, 4.0, 0.0]) / 5.0
    second = np.array([0.0, 0.0, 1.0])
    t = rng.standard_normal(500)
    X = fortran(np.outer(10.0 * t, direction) + np.outer(rng.standard_normal(500), second)
                + 0.01 * rng.standard_normal((500, 3)))
    C = components(fitted(k, X), 3)
    assert abs(C[-1] @ direction) == pytest.approx(1.0, abs=1e-5)
    if k == 2:
        assert abs(C[0] @ second) == pytest.approx(1.0, abs=1e-4)


def test_fit_transform_equals_fit_then_transform(data):
    a = q.PCA(2)
    T = a.fit_transform(data)
    b = fitted(2, data)
    np.testing.assert_array_equal(a.get_components(), b.get_components())
    np.testing.assert_allclose(T, b.transform(data), atol=1e-13)
    assert T.shape == (data.shape[0], 2)


def test_predict_refits_and_returns_component_zero(data, rng):
    other = fortran(rng.standard_normal((25, 5)) * np.arange(1.0, 6.0))
    model = fitted(2, data)
    out = model.predict(other)
    reference = fitted(2, other)
    assert out.shape == (25,)
    np.testing.assert_allclose(model.get_mean(), other.mean(axis=0), atol=1e-13)
    np.testing.assert_array_equal(model.get_components(), reference.get_components())
    np.testing.assert_allclose(out, reference.transform(other)[:, 0], atol=1e-13)
    # Later transforms use the model fitted on `other`.
    np.testing.assert_allclose(model.transform(data), reference.transform(data), atol=1e-12)


def test_no_components(data):
    n, m = data.shape
    model = fitted(0, data)
    assert model.check_initialize() is True
    assert model.get_components() == []
    assert len(model.get_mean()) == m
    assert model.transform(data).shape == (n, 0)
    assert model.fit_transform(data).shape == (n, 0)
    # No component 0 to report: the refitting predict refuses.
    with pytest.raises(RuntimeError, match="fit_predict: Invalid output size"):
        model.predict(data)
    # No features at all.
    empty = fitted(0, np.zeros((4, 0), order="F"))
    assert empty.get_mean() == [] and empty.transform(np.zeros((4, 0))).shape == (4, 0)


@pytest.mark.parametrize("bad_value", [np.nan, np.inf])
def test_eigensolver_failure_leaves_the_model(data, bad_value):
    bad = data.copy(order="F")
    bad[3, 1] = bad_value
    model = q.PCA(2)
    with pytest.raises(RuntimeError, match="^Eigen decomposition failed$"):
        model.fit(bad)
    # A failed first fit leaves the object unfitted.
    assert model.check_initialize() is False
    assert model.get_mean() == [] and model.get_components() == []
    with pytest.raises(ValueError, match="must be fitted before transform"):
        model.transform(data)
    # A fitted model keeps every bit of its state.
    good = fitted(2, data)
    mean, comps, T = good.get_mean(), good.get_components(), good.transform(data)
    with pytest.raises(RuntimeError, match="^Eigen decomposition failed$"):
        good.fit(bad)
    assert good.get_mean() == mean and good.get_components() == comps
    np.testing.assert_array_equal(good.transform(data), T)


@pytest.mark.parametrize("k, X, message", [
    (6, np.ones((10, 5)), r"n_components \(6\) must not exceed the number of features \(5\)"),
    (1, np.zeros((10, 0)), r"n_components \(1\) must not exceed the number of features \(0\)"),
    (-1, np.ones((10, 5)), "n_components must be >= 0"),
    (2, np.ones((1, 5)), "at least 2 samples"),
    (0, np.ones((0, 5)), "at least 2 samples"),
])
def test_refused_fits_leave_the_model_unchanged(data, k, X, message):
    model = q.PCA(k)
    with pytest.raises(ValueError, match=message):
        model.fit(fortran(X))
    assert model.check_initialize() is False and model.get_mean() == []
    # A fitted model keeps its state when a later fit is refused.
    previous = fitted(k, data) if 0 <= k <= data.shape[1] else None
    if previous is not None:
        mean, comps = previous.get_mean(), previous.get_components()
        with pytest.raises(ValueError, match=message):
            previous.fit(fortran(X))
        assert previous.get_mean() == mean and previous.get_components() == comps


def test_transform_refusals(data):
    model = q.PCA(2)
    with pytest.raises(ValueError, match="must be fitted before transform"):
        model.transform(data)
    model.fit(data)
    with pytest.raises(ValueError, match="got 4, fitted on 5"):
        model.transform(data[:, :4])
    with pytest.raises(ValueError, match="got 6, fitted on 5"):
        model.transform(np.ones((3, 6)))
    assert model.transform(data[:0]).size == 0


@pytest.mark.parametrize("method, name", [
    ("fit", "fit"), ("transform", "transform"), ("predict", "fit_predict"),
    ("fit_transform", "fit_transform"),
])
def test_non_2d_input(data, method, name):
    model = fitted(2, data)
    mean = model.get_mean()
    with pytest.raises(RuntimeError, match=f"^{name}: X must be a 2-dimensional array$"):
        getattr(model, method)(np.ones(5))
    assert model.get_mean() == mean


def test_inputs_unchanged_and_results_independent(data):
    X0 = data.copy()
    model = fitted(2, data)
    T = model.fit_transform(data)
    np.testing.assert_array_equal(data, X0)
    T[:] = 0.0
    assert np.abs(model.transform(data)).max() > 0.1


@pytest.mark.parametrize("loader, k", [(load_digits, 10), (load_wine, 5)])
def test_agrees_with_scikit_learn(loader, k):
    X, _ = loader(return_X_y=True)
    X = X.astype(float)
    if loader is load_wine:
        X = (X - X.mean(axis=0)) / X.std(axis=0)
    ours = fitted(k, fortran(X))
    # The covariance solver: the full SVD of digits is slow on a busy machine.
    theirs = SkPCA(k, svd_solver="covariance_eigh").fit(X)
    # Ours ascending, scikit-learn's descending.
    C = components(ours, X.shape[1])[::-1]
    assert_same_up_to_sign(C, theirs.components_, atol=1e-8)
    np.testing.assert_allclose(ours.get_mean(), theirs.mean_, atol=1e-12)
    T = ours.transform(fortran(X))[:, ::-1]
    ref = theirs.transform(X)
    signs = np.sign(np.sum(T * ref, axis=0))
    np.testing.assert_allclose(T * signs, ref, atol=1e-7 * np.abs(ref).max())


def as_read(A):
    """The matrix the estimator sees for array A: a contiguous array's values
    in memory order read feature-major; any other view as the matrix it
    shows (copied in Fortran order)."""
    n, m = A.shape
    if A.flags.c_contiguous and not A.flags.f_contiguous:
        return fortran(A.ravel(order="K").reshape(m, n).T)
    return fortran(A)


@pytest.mark.parametrize("view", [
    lambda A: np.ascontiguousarray(A),  # C order: read column by column
    lambda A: A[::2],                   # strided rows
    lambda A: A[:, ::-1],               # reversed columns
])
def test_memory_orders_read_like_the_copying_entry_points(data, view):
    V = view(data)
    seen = as_read(V)
    a, b = q.PCA(2), q.PCA(2)
    Ta = a.fit_transform(V)
    Tb = b.fit_transform(seen)
    np.testing.assert_array_equal(a.get_mean(), b.get_mean())
    np.testing.assert_array_equal(a.get_components(), b.get_components())
    np.testing.assert_allclose(Ta, Tb, atol=1e-13)
    np.testing.assert_allclose(a.transform(V), b.transform(seen), atol=1e-13)
    np.testing.assert_allclose(a.predict(V), Tb[:, 0], atol=1e-13)
