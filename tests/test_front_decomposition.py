"""quorbin.decomposition.PCA against scikit-learn's PCA."""
import base64
import pickle
import re
import zlib

import numpy as np
import pytest
import sklearn.decomposition as sk
from sklearn.datasets import load_diabetes, load_digits, load_iris, load_wine
from sklearn.utils._param_validation import InvalidParameterError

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
    for order in "FC":
        bad = F.copy(order=order)
        bad[5999, 63] = np.nan
        with pytest.raises(ValueError, match="Input X contains NaN"):
            pca.transform(bad)


def test_c_ordered_transform_centres_before_projecting():
    # Far from the origin, X P^T - mean P^T would lose the coordinates to
    # cancellation; centring each block first keeps them.
    rng = np.random.default_rng(6)
    X = rng.standard_normal((3000, 40)) + 1e7
    pca = quorbin.PCA(n_components=3).fit(X)
    expected = (X - pca.mean_) @ pca.components_.T
    got = pca.transform(np.ascontiguousarray(X))
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9 * np.abs(expected).max())


# ------------------------------------------------------------------ solvers
def _separated(variances, rel=1e-6):
    """Mask of the components whose variance is apart from its neighbours'
    (the only ones a decomposition defines, up to sign)."""
    gap = rel * variances[0]
    apart = np.r_[True, np.diff(variances) < -gap]
    return apart & np.r_[apart[1:], True] & (variances > gap)


@pytest.mark.parametrize("solver", ["auto", "full", "covariance_eigh", "arpack"])
@pytest.mark.parametrize(
    "loader, k", [(load_iris, 3), (load_wine, 5), (load_digits, 20)],
    ids=["iris", "wine", "digits"])
def test_exact_solvers_equal_scikit_learn(solver, loader, k):
    X, _ = loader(return_X_y=True)
    ours = quorbin.PCA(k, svd_solver=solver, random_state=0).fit(X)
    theirs = sk.PCA(k, svd_solver=solver, random_state=0).fit(X)
    top = theirs.explained_variance_[0]
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_,
                               rtol=1e-8, atol=1e-12 * top)
    np.testing.assert_allclose(ours.explained_variance_ratio_, theirs.explained_variance_ratio_,
                               rtol=1e-8, atol=1e-14)
    np.testing.assert_allclose(ours.singular_values_, theirs.singular_values_, rtol=1e-8)
    np.testing.assert_allclose(ours.noise_variance_, theirs.noise_variance_, rtol=1e-8)
    keep = _separated(theirs.explained_variance_)
    np.testing.assert_allclose(ours.components_[keep], theirs.components_[keep], atol=1e-8)
    assert ours._fit_svd_solver == theirs._fit_svd_solver


@pytest.mark.parametrize(
    "loader, n_components, solver",
    [(load_iris, "mle", "full"), (load_wine, "mle", "auto"), (load_digits, "mle", "full"),
     (load_iris, 0.95, "full"), (load_digits, 0.8, "covariance_eigh"),
     (load_wine, 0.999, "auto"), (load_digits, None, "arpack"), (load_diabetes, 0.5, "auto")])
def test_n_components_forms_choose_scikit_learns_dimension(loader, n_components, solver):
    X, _ = loader(return_X_y=True)
    ours = quorbin.PCA(n_components, svd_solver=solver).fit(X)
    theirs = sk.PCA(n_components, svd_solver=solver).fit(X)
    assert ours.n_components_ == theirs.n_components_
    assert ours.components_.shape == theirs.components_.shape
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_,
                               rtol=1e-8, atol=1e-12 * theirs.explained_variance_[0])
    np.testing.assert_allclose(ours.noise_variance_, theirs.noise_variance_, rtol=1e-7,
                               atol=1e-12 * theirs.explained_variance_[0])
    assert ours.transform(X[:5]).shape == (5, theirs.n_components_)


def test_noise_variance_of_a_wide_covariance_fit_averages_over_every_feature():
    # Fewer samples than features: the covariance solver's spectrum has one
    # value per feature, the SVD's one per sample.
    X, _ = load_digits(return_X_y=True)
    X = X[:40]
    for solver in ("covariance_eigh", "full"):
        ours = quorbin.PCA(5, svd_solver=solver).fit(X)
        theirs = sk.PCA(5, svd_solver=solver).fit(X)
        np.testing.assert_allclose(ours.noise_variance_, theirs.noise_variance_, rtol=1e-8)


# --------------------------------------------------------------- randomized
@pytest.mark.parametrize(
    "k, rows, params",
    [(10, None, {}),
     (10, None, {"power_iteration_normalizer": "QR"}),
     (10, None, {"power_iteration_normalizer": "none", "iterated_power": 2}),
     (10, None, {"power_iteration_normalizer": "LU", "iterated_power": 1, "n_oversamples": 3}),
     (5, None, {"iterated_power": 0}),
     (8, 40, {}),          # fewer samples than features: the transposed problem
     (30, None, {"n_oversamples": 100})],  # the sketch spans every direction
    ids=["auto", "QR", "none-2", "LU-1", "no-power", "wide", "full-sketch"])
def test_randomized_follows_scikit_learns_draws_on_digits(k, rows, params):
    X, _ = load_digits(return_X_y=True)
    X = X[:rows]
    ours = quorbin.PCA(k, svd_solver="randomized", random_state=7, **params).fit(X)
    theirs = sk.PCA(k, svd_solver="randomized", random_state=7, **params).fit(X)
    # The same Gaussian test matrix and the same steps in double precision:
    # the same model up to rounding.
    np.testing.assert_allclose(ours.explained_variance_ratio_,
                               theirs.explained_variance_ratio_, rtol=1e-9)
    np.testing.assert_allclose(ours.noise_variance_, theirs.noise_variance_, rtol=1e-9)
    keep = _separated(theirs.explained_variance_, rel=1e-4)
    np.testing.assert_allclose(ours.components_[keep], theirs.components_[keep], atol=1e-7)
    np.testing.assert_allclose(ours.fit_transform(X)[:, keep], theirs.fit_transform(X)[:, keep],
                               atol=1e-7 * np.abs(X).max())
    # X is read in its own memory order: Fortran order gives the same model.
    fortran = quorbin.PCA(k, svd_solver="randomized", random_state=7, **params)
    fortran.fit(np.asfortranarray(X))
    np.testing.assert_allclose(fortran.explained_variance_ratio_, ours.explained_variance_ratio_,
                               rtol=1e-10)
    np.testing.assert_allclose(fortran.components_[keep], ours.components_[keep], atol=1e-9)


def test_randomized_is_close_to_the_exact_spectrum_and_differs_by_seed():
    X, _ = load_digits(return_X_y=True)
    exact = sk.PCA(10, svd_solver="full").fit(X)
    ratios = []
    for seed in (0, 1):
        ours = quorbin.PCA(10, svd_solver="randomized", random_state=seed).fit(X)
        # Seven LU-normalised power iterations on digits: the leading ratios
        # are exact to about 1e-6 of their value.
        np.testing.assert_allclose(ours.explained_variance_ratio_,
                                   exact.explained_variance_ratio_, rtol=1e-4)
        ratios.append(ours.explained_variance_ratio_)
    assert not np.array_equal(ratios[0], ratios[1])
    # An int seed repeats the fit; a Generator is accepted.
    again = quorbin.PCA(10, svd_solver="randomized", random_state=0).fit(X)
    np.testing.assert_array_equal(again.explained_variance_ratio_, ratios[0])
    gen = quorbin.PCA(10, svd_solver="randomized",
                      random_state=np.random.default_rng(3)).fit(X)
    np.testing.assert_allclose(gen.explained_variance_ratio_, exact.explained_variance_ratio_,
                               rtol=1e-4)


# ------------------------------------------------------------------ whiten
@pytest.mark.parametrize("solver", ["full", "covariance_eigh", "randomized"])
def test_whiten_matches_scikit_learn(solver):
    X, _ = load_wine(return_X_y=True)
    ours = quorbin.PCA(4, whiten=True, svd_solver=solver, random_state=0)
    theirs = sk.PCA(4, whiten=True, svd_solver=solver, random_state=0)
    Z = ours.fit_transform(X)
    Zs = theirs.fit_transform(X)
    scale = np.abs(Zs).max()
    np.testing.assert_allclose(Z, Zs, atol=1e-7 * scale)
    np.testing.assert_allclose(Z.var(axis=0, ddof=1), 1.0, rtol=1e-6)
    for Q in (X, np.asfortranarray(X), X[::2]):
        np.testing.assert_allclose(ours.transform(Q), theirs.transform(Q), atol=1e-7 * scale)
    np.testing.assert_allclose(ours.inverse_transform(Zs), theirs.inverse_transform(Zs),
                               atol=1e-7 * np.abs(X).max())
    # Whitening is read at transform time, as scikit-learn reads it.
    ours.set_params(whiten=False)
    theirs.set_params(whiten=False)
    np.testing.assert_allclose(ours.transform(X), theirs.transform(X), atol=1e-7 * np.abs(X).max())


# ----------------------------------------------------------------- float32
@pytest.mark.parametrize("solver", ["full", "randomized"])
def test_float32_input_keeps_float32_attributes_and_output(solver):
    X, _ = load_digits(return_X_y=True)
    X32 = X.astype(np.float32)
    ours = quorbin.PCA(5, svd_solver=solver, random_state=0).fit(X32)
    theirs = sk.PCA(5, svd_solver=solver, random_state=0).fit(X32)
    for name in ("components_", "mean_", "explained_variance_", "explained_variance_ratio_",
                 "singular_values_"):
        assert getattr(ours, name).dtype == getattr(theirs, name).dtype == np.float32, name
        np.testing.assert_allclose(getattr(ours, name), getattr(theirs, name), rtol=1e-4,
                                   atol=1e-4 * np.abs(getattr(theirs, name)).max())
    for Z, Zs in ((ours.transform(X32), theirs.transform(X32)),
                  (ours.fit_transform(X32), theirs.fit_transform(X32)),
                  (ours.inverse_transform(Zs := theirs.transform(X32)),
                   theirs.inverse_transform(Zs))):
        assert Z.dtype == Zs.dtype == np.float32
        np.testing.assert_allclose(Z, Zs, atol=1e-3 * np.abs(Zs).max())
    assert ours.transform(X).dtype == np.float64


# ---------------------------------------------------------------- refusals
@pytest.mark.parametrize(
    "params, shape, error, message",
    [({"n_components": 3, "svd_solver": "arpack"}, (10, 3), ValueError,
      "n_components=3 must be strictly less than min(n_samples, n_features)=3 with "
      "svd_solver='arpack'"),
     ({"n_components": 0, "svd_solver": "randomized"}, (10, 3), ValueError,
      "n_components=0 must be between 1 and min(n_samples, n_features)=3 with "
      "svd_solver='randomized'"),
     ({"n_components": 0.5, "svd_solver": "arpack"}, (10, 3), ValueError,
      "n_components=0.5 must be between 1 and"),
     ({"n_components": "mle", "svd_solver": "randomized"}, (10, 3), ValueError,
      "n_components='mle' cannot be a string with svd_solver='randomized'"),
     ({"n_components": "mle"}, (3, 10), ValueError,
      "n_components='mle' is only supported if n_samples >= n_features"),
     ({"n_components": 4, "svd_solver": "full"}, (10, 3), ValueError,
      "n_components=4 must be between 0 and min(n_samples, n_features)=3 with "
      "svd_solver='full'"),
     ({"n_components": 4}, (40, 3), ValueError,
      "n_components=4 must be between 0 and min(n_samples, n_features)=3 with "
      "svd_solver='covariance_eigh'"),
     ({"svd_solver": "lapack"}, (10, 3), InvalidParameterError, "svd_solver"),
     ({"n_components": 1.5}, (10, 3), InvalidParameterError, "n_components"),
     ({"n_oversamples": 0}, (10, 3), InvalidParameterError, "n_oversamples"),
     ({"iterated_power": -1}, (10, 3), InvalidParameterError, "iterated_power"),
     ({"power_iteration_normalizer": "qr"}, (10, 3), InvalidParameterError,
      "power_iteration_normalizer"),
     ({"tol": -1.0}, (10, 3), InvalidParameterError, "tol"),
     ({"whiten": "yes"}, (10, 3), InvalidParameterError, "whiten"),
     ({"copy": None}, (10, 3), InvalidParameterError, "copy")])
def test_refusals_are_scikit_learns_and_keep_the_fitted_model(params, shape, error, message):
    rng = np.random.default_rng(0)
    X = rng.standard_normal(shape)
    with pytest.raises(error, match=re.escape(message)):
        sk.PCA(**params).fit(X)
    pca = quorbin.PCA(1).fit(X)
    before = pca.components_.copy()
    pca.set_params(**params)
    with pytest.raises(error, match=re.escape(message)):
        pca.fit(X)
    np.testing.assert_array_equal(pca.components_, before)
    assert pca.n_components_ == 1


@pytest.mark.parametrize("solver", ["randomized", "full"])
def test_non_finite_data_are_refused_with_scikit_learns_message(solver):
    X, _ = load_iris(return_X_y=True)
    bad = np.asfortranarray(X)
    bad[7, 2] = np.inf
    with pytest.raises(ValueError, match="Input X contains infinity"):
        quorbin.PCA(2, svd_solver=solver).fit(bad)


# ------------------------------------------------------------- persistence
# A PCA(2) fitted on iris and pickled by the release before the solver
# parameters existed (it kept a native model and per-component signs).
_OLD_PICKLE = (
    "eJxrYJmawcwABj2ihaX5RUmZeXopqcn5uQX5xZklmfl5U3qYA5wdp0yeotk4pXaKRg9PXjxYNi81r6R4ijdTD19e"
    "fFpqYklpUWpxfGZe/BRvlh62+OLM9LziKT1ieaW5BZV6QB1FqXq5pTklmYlFRYmVU3p44ouAluQVlxSVJpcADe9h"
    "Bauc0sOelwJRMnmKN0PrFGfGpCntU4KmaHgzejO1Tsng7mFNKaksSAVpYUqzmNLZAZFl7mG0meLn5+f1HwjAhDdD"
    "yZSkTmcBiOc+2MPoKUDhHm6EF+KnZHBl8ILsyuCH2+TN0jYlQ7zT2aF2mrXVV4Xr9n231lW6LN66X/9HfeWNzNf2"
    "oqsEL5i+u2bvplhccozpqf2Z8rTm6tjn9mIusX7Chsf2cy1lTtgZtHk/2DbW3NTEPGz2sLSCbVGI1/l5dFK8uIOj"
    "5F7d7FIOh1UfL/kmCfA5TN9qpVZh8BniZuHUioKcxMy81JT4ssSizMS85FSsboeYKSDAPMdwx0sBh6MBbMev8p+H"
    "mCGJxYyiRGA04zMppEyXsWraW3uNUwyb27VXQ0wSKM7MSy/NSSwCGpRTmoo9GKEGnBZ6xzhd0tJBWPdJYxmvhAPY"
    "AF7kdBQPSkhcefHFibkFOSDDvKf18McjJaz80hKQEm5wSoovLkksSZ3ivDEwyMkvOMQxhBEYs5xAPBUSyQxMQMwC"
    "ZRMKWw6oOkIxSSglMDJBDYIFOCwCHLW6HbZ6CTnMDpp0ckppkh4AsCpMYA==")


def test_pickles_round_trip_and_older_pickles_still_load():
    X, _ = load_iris(return_X_y=True)
    pca = quorbin.PCA(3, whiten=True, svd_solver="randomized", random_state=0).fit(X)
    back = pickle.loads(pickle.dumps(pca))
    np.testing.assert_array_equal(back.transform(X), pca.transform(X))
    assert back.get_params() == pca.get_params()

    old = pickle.loads(zlib.decompress(base64.b64decode(_OLD_PICKLE)))
    assert old.get_params() == quorbin.PCA(2).get_params()
    ref = sk.PCA(2, svd_solver="full").fit(X)
    np.testing.assert_allclose(old.transform(X), ref.transform(X), atol=1e-8)
    np.testing.assert_allclose(old.noise_variance_, ref.noise_variance_, rtol=1e-8)
    assert old.fit(X[:, :3]).n_features_in_ == 3


# ------------------------------------------------------------ sparse X
@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("solver, k, whiten", [("arpack", 5, False), ("covariance_eigh", 5, True),
                                               ("auto", None, False), ("covariance_eigh", 0.8,
                                                                       False)])
def test_sparse_pca_is_scikit_learns(fmt, solver, k, whiten):
    import scipy.sparse as sparse
    X = sparse.random(200, 30, density=0.2, random_state=3, format=fmt)
    ours = quorbin.PCA(k, svd_solver=solver, whiten=whiten).fit(X)
    # scikit-learn's exact solver on the same X held dense.
    ref_k = 29 if k is None else k
    theirs = sk.PCA(ref_k, svd_solver="full", whiten=whiten).fit(X.toarray())
    assert ours.n_components_ == theirs.n_components_
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_, rtol=1e-9)
    np.testing.assert_allclose(ours.mean_, theirs.mean_, atol=1e-14)
    np.testing.assert_allclose(ours.components_, theirs.components_, atol=1e-8)
    np.testing.assert_allclose(ours.transform(X), theirs.transform(X.toarray()), atol=1e-8)
    np.testing.assert_allclose(ours.fit_transform(X), theirs.transform(X.toarray()), atol=1e-8)
    np.testing.assert_allclose(ours.noise_variance_, theirs.noise_variance_, rtol=1e-8,
                               atol=1e-15)
    # float32 sparse input keeps float32 attributes and output.
    small = quorbin.PCA(3, svd_solver=solver).fit(X.astype(np.float32))
    assert small.components_.dtype == np.float32
    assert small.transform(X.astype(np.float32)).dtype == np.float32


def test_sparse_pca_refuses_the_dense_solvers():
    import scipy.sparse as sparse
    X = sparse.random(50, 8, density=0.3, random_state=0, format="csr")
    for solver in ("full", "randomized"):
        with pytest.raises(TypeError, match="only support sparse inputs"):
            quorbin.PCA(2, svd_solver=solver).fit(X)


@pytest.mark.parametrize("k, solver, whiten", [(2, "full", False), (None, "full", False),
                                               (3, "covariance_eigh", False), (0, "full", False),
                                               (3, "full", True)])
def test_probabilistic_model_is_scikit_learns(k, solver, whiten):
    X, _ = load_wine(return_X_y=True)
    X = X[:, :8]
    ours = quorbin.PCA(k, svd_solver=solver, whiten=whiten).fit(X)
    theirs = sk.PCA(k, svd_solver=solver, whiten=whiten).fit(X)
    np.testing.assert_allclose(ours.get_covariance(), theirs.get_covariance(), rtol=1e-9,
                               atol=1e-9 * np.abs(theirs.get_covariance()).max())
    np.testing.assert_allclose(ours.get_precision() @ ours.get_covariance(), np.eye(8),
                               atol=1e-8)
    np.testing.assert_allclose(ours.score_samples(X), theirs.score_samples(X), rtol=1e-8)
    np.testing.assert_allclose(ours.score(X[:20]), theirs.score(X[:20]), rtol=1e-8)


def test_auto_picks_scikit_learns_solver_with_its_draws():
    # 1000 x 600, 10 components: scikit-learn's rule picks the randomized
    # solver, whose model we reproduce from the same random_state.
    X = np.random.RandomState(0).uniform(size=(1000, 600))
    ours = quorbin.PCA(10, random_state=0).fit(X)
    theirs = sk.PCA(10, random_state=0).fit(X)
    assert ours._fit_svd_solver == theirs._fit_svd_solver == "randomized"
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_, rtol=1e-9)
    np.testing.assert_allclose(np.abs(ours.components_), np.abs(theirs.components_), atol=1e-7)
