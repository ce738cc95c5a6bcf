"""quorbin.decomposition.PCA against scikit-learn's PCA."""
import numpy as np
import pytest
import sklearn.decomposition as sk
from sklearn.datasets import load_diabetes, load_digits, load_iris

import quorbin


@pytest.mark.parametrize(
    "loader, k",
    [(load_iris, None), (load_iris, 2), (load_digits, 10), (load_diabetes, 4)],
    ids=["iris-all", "iris-2", "digits-10", "diabetes-4"],
)
def test_pca_matches_scikit_learn(loader, k):
    X, _ = loader(return_X_y=True)
    ours = quorbin.PCA(n_components=k).fit(X)
    theirs = sk.PCA(n_components=k, svd_solver="full").fit(X)
    assert ours.n_components_ == theirs.n_components_
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_,
                               rtol=1e-8, atol=1e-10 * theirs.explained_variance_[0])
    np.testing.assert_allclose(ours.explained_variance_ratio_,
                               theirs.explained_variance_ratio_, rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(ours.singular_values_, theirs.singular_values_, rtol=1e-7)
    np.testing.assert_allclose(ours.mean_, theirs.mean_, rtol=1e-12, atol=1e-14 * np.abs(X).max())
    # Both follow the same sign rule, so the components agree with their sign
    # (wherever the spectrum separates them).
    distinct = np.r_[True, np.diff(theirs.explained_variance_) < -1e-6 * theirs.explained_variance_[0]]
    distinct &= np.r_[distinct[1:], True]
    np.testing.assert_allclose(ours.components_[distinct], theirs.components_[distinct],
                               atol=1e-6)
    np.testing.assert_allclose(ours.transform(X)[:, distinct],
                               theirs.transform(X)[:, distinct], atol=1e-6 * np.abs(X).max())


def test_sign_convention_and_order():
    X, _ = load_iris(return_X_y=True)
    pca = quorbin.PCA().fit(X)
    assert np.all(np.diff(pca.explained_variance_) <= 0)
    peaks = pca.components_[np.arange(4), np.abs(pca.components_).argmax(axis=1)]
    assert np.all(peaks > 0)
    # Orthonormal rows.
    np.testing.assert_allclose(pca.components_ @ pca.components_.T, np.eye(4), atol=1e-12)
    # The same model from flipped data has the same components.
    flipped = quorbin.PCA().fit(-X)
    np.testing.assert_allclose(np.abs(flipped.components_), np.abs(pca.components_), atol=1e-10)
    assert np.all(flipped.components_[np.arange(4), np.abs(flipped.components_).argmax(axis=1)] > 0)


def test_fit_transform_and_inverse_transform():
    X, _ = load_iris(return_X_y=True)
    a = quorbin.PCA(3)
    Z = a.fit_transform(X)
    np.testing.assert_allclose(Z, a.transform(X), atol=1e-12)
    np.testing.assert_allclose(Z.mean(axis=0), 0, atol=1e-12)
    np.testing.assert_allclose(Z.var(axis=0, ddof=1), a.explained_variance_, rtol=1e-10)
    full = quorbin.PCA().fit(X)
    np.testing.assert_allclose(full.inverse_transform(full.transform(X)), X, atol=1e-10)
    back = a.inverse_transform(Z)
    ref = sk.PCA(3).fit(X)
    np.testing.assert_allclose(back, ref.inverse_transform(ref.transform(X)), atol=1e-8)
    with pytest.raises(ValueError, match="3 components"):
        a.inverse_transform(Z[:, :2])


@pytest.mark.parametrize(
    "X, k, message",
    [(np.ones((1, 4)), None, "1 sample"), (np.random.default_rng(0).random((5, 3)), 4,
                                           "n_components=4 must be between 0 and")],
)
def test_pca_refuses_impossible_settings(X, k, message):
    with pytest.raises(ValueError, match=message):
        quorbin.PCA(k).fit(X)


def test_transform_of_fortran_input_is_numpys_projection_and_refuses_nan_anywhere():
    # 6000 x 64 runs as many row blocks; the same values in every layout, and
    # a NaN in the last block is refused with scikit-learn's message.
    rng = np.random.default_rng(5)
    X = rng.standard_normal((6000, 64)) * np.linspace(0.5, 3.0, 64) + 4.0
    pca = quorbin.PCA(n_components=5).fit(X)
    expected = (X - pca.mean_) @ pca.components_.T
    F = np.asfortranarray(X)
    got = pca.transform(F)
    assert got.shape == (6000, 5) and got.flags.c_contiguous
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12 * np.abs(expected).max())
    np.testing.assert_allclose(pca.transform(np.ascontiguousarray(X)), got, rtol=0,
                               atol=1e-12 * np.abs(expected).max())
    np.testing.assert_allclose(pca.fit_transform(F), got, rtol=0,
                               atol=1e-12 * np.abs(expected).max())
    bad = F.copy(order="F")
    bad[5999, 63] = np.nan
    with pytest.raises(ValueError, match="Input X contains NaN"):
        pca.transform(bad)
