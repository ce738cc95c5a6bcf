"""LinearRegression (three solvers) and RidgeRegression."""
import subprocess

import numpy as np
import pytest
import sklearn.linear_model as sk
from sklearn.datasets import load_diabetes

import c_quorbin_core as q
from conftest import fortran
from quorbin import _native

MODES = [q.LU, q.QR, q.SVD]


@pytest.fixture(scope="module")
def diabetes():
    X, y = load_diabetes(return_X_y=True)
    return fortran(X), y


def test_default_mode_is_cholesky():
    # An all-zero column makes only the normal equations fail; the default must.
    X = fortran(np.column_stack([np.arange(5.0), np.zeros(5)]))
    with pytest.raises(RuntimeError, match=r"Cholesky 分解に失敗しました \(LAPACKE_dpotrf returned 2\)"):
        q.LinearRegression().fit(X, np.arange(5.0))


@pytest.mark.parametrize("mode", MODES)
def test_exact_plane_is_recovered(rng, mode):
    X = fortran(rng.standard_normal((12, 2)))
    y = 2 * X[:, 0] - 3 * X[:, 1] + 5
    model = q.LinearRegression(mode)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), [2, -3], atol=1e-10)
    assert model.get_bias() == pytest.approx(5, abs=1e-10)
    np.testing.assert_allclose(model.predict(X), y, atol=1e-10)


@pytest.mark.parametrize("mode", MODES)
def test_matches_numpy_and_sklearn_on_diabetes(diabetes, mode):
    X, y = diabetes
    theta, *_ = np.linalg.lstsq(np.column_stack([X, np.ones(len(y))]), y, rcond=None)
    model = q.LinearRegression(mode)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), theta[:-1], rtol=1e-7, atol=1e-6)
    assert model.get_bias() == pytest.approx(theta[-1], rel=1e-9)
    reference = sk.LinearRegression().fit(X, y)
    np.testing.assert_allclose(model.predict(X), reference.predict(X), rtol=1e-9)


def test_svd_gives_minimum_norm_solution_for_duplicated_column(rng):
    x = rng.standard_normal(20)
    X = fortran(np.column_stack([x, x, rng.standard_normal(20)]))
    y = 3 * x + X[:, 2] - 1
    model = q.LinearRegression(q.SVD)
    model.fit(X, y)
    expected = np.linalg.pinv(np.column_stack([X, np.ones(20)])) @ y
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], expected, atol=1e-9)


@pytest.mark.parametrize("column", [0, 1, 2])
def test_zero_column_fails_cholesky_with_code_but_svd_fits(rng, column):
    X = rng.standard_normal((10, 3))
    X[:, column] = 0.0
    X, y = fortran(X), rng.standard_normal(10)
    with pytest.raises(RuntimeError) as err:
        q.LinearRegression(q.LU).fit(X, y)
    assert str(err.value) == f"Cholesky 分解に失敗しました (LAPACKE_dpotrf returned {column + 1})"
    svd = q.LinearRegression(q.SVD)
    svd.fit(X, y)
    assert svd.get_weights()[column] == pytest.approx(0.0, abs=1e-12)


# Shapes that make the QR work in one block, in blocks whose triangles are
# factored once more, and in three rounds; the normal equations in several
# row blocks and chunks.
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("n,m", [(60, 3), (30000, 20), (8192, 254), (6000, 60), (8, 6), (33, 6),
                                 (517, 1), (1001, 14), (4099, 37)])
def test_tall_inputs_match_numpy_least_squares(rng, mode, n, m):
    X = rng.standard_normal((n, m)) * rng.uniform(0.1, 10.0, m) + rng.uniform(-3.0, 3.0, m)
    y = X @ rng.standard_normal(m) + 4.0 + rng.standard_normal(n)
    theta, *_ = np.linalg.lstsq(np.column_stack([X, np.ones(n)]), y, rcond=None)
    model = q.LinearRegression(mode)
    model.fit(fortran(X), y)
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], theta, rtol=1e-8,
                               atol=1e-9)


# Rows split into many blocks and chunks: the chunks are combined in a fixed
# order, so one thread gives the very same model as several.
@pytest.mark.parametrize("make", [lambda: q.LinearRegression(q.LU), lambda: q.LinearRegression(q.QR),
                                  lambda: q.LinearRegression(q.SVD), lambda: q.RidgeRegression(1.0)])
def test_tall_fit_does_not_depend_on_the_thread_count(rng, make):
    X = fortran(rng.standard_normal((20011, 37)) + 0.5)
    y = X @ rng.standard_normal(37) + rng.standard_normal(20011)
    everywhere = make()
    everywhere.fit(X, y)
    try:
        _native.set_tbb_thread_limit(1)
        alone = make()
        alone.fit(X, y)
    finally:
        _native.set_tbb_thread_limit(None)
    assert alone.get_weights() == everywhere.get_weights()
    assert alone.get_bias() == everywhere.get_bias()


# Columns whose squares would overflow or underflow: the reflectors take
# their norms with scaling there. Householder QR does not depend on the
# scale of the columns, so the weights are those of the unscaled problem
# divided by the scale.
@pytest.mark.parametrize("scale", [1e-160, 1e160])
def test_tall_qr_on_extreme_scales_matches_unscaled_problem(rng, scale):
    n, m = 700, 5
    X = rng.standard_normal((n, m)) + 1.0
    y = X @ rng.standard_normal(m) + 2.0 + 0.1 * rng.standard_normal(n)
    theta, *_ = np.linalg.lstsq(np.column_stack([X, np.ones(n)]), y, rcond=None)
    model = q.LinearRegression(q.QR)
    model.fit(fortran(X * scale), y)
    np.testing.assert_allclose(np.array(model.get_weights()) * scale, theta[:m], rtol=1e-9)
    assert model.get_bias() == pytest.approx(theta[m], rel=1e-9)


# Columns of very different magnitudes side by side: each reflector's
# products with the other columns must neither overflow nor underflow. (The
# SVD solver would cut the tiny column's singular value off by design.)
def test_tall_qr_on_mixed_column_scales_matches_unscaled_problem(rng):
    n, m = 900, 6
    X = rng.standard_normal((n, m)) + 1.0
    y = X @ rng.standard_normal(m) + 2.0 + 0.1 * rng.standard_normal(n)
    theta, *_ = np.linalg.lstsq(np.column_stack([X, np.ones(n)]), y, rcond=None)
    scales = np.array([1.0, 1e150, 1e-150, 1e-160, 1.0, 1e160])
    model = q.LinearRegression(q.QR)
    model.fit(fortran(X * scales), y)
    np.testing.assert_allclose(np.array(model.get_weights()) * scales, theta[:m], rtol=1e-9)
    assert model.get_bias() == pytest.approx(theta[m], rel=1e-9)


def test_ridge_on_tall_input_matches_closed_form(rng):
    n, m, lam = 9000, 40, 25.0
    X = rng.standard_normal((n, m)) + 1.0
    y = X @ rng.standard_normal(m) + rng.standard_normal(n)
    A = np.column_stack([X, np.ones(n)])
    expected = np.linalg.solve(A.T @ A + lam * np.diag([1.0] * m + [0.0]), A.T @ y)
    model = q.RidgeRegression(lam)
    model.fit(fortran(X), y)
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], expected, rtol=1e-9,
                               atol=1e-10)


@pytest.mark.parametrize("make", [lambda: q.LinearRegression(q.LU), lambda: q.LinearRegression(q.QR),
                                  lambda: q.LinearRegression(q.SVD), lambda: q.RidgeRegression(1.0)])
@pytest.mark.parametrize("where", [0.0, 0.55, 1.0])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("n,m", [(6000, 60), (400, 200)])
def test_non_finite_value_in_any_block_is_refused(rng, make, where, value, n, m):
    X = rng.standard_normal((n, m))
    y = X @ rng.standard_normal(m)
    model = make()
    model.fit(fortran(X), y)
    weights, bias = model.get_weights(), model.get_bias()
    X[int(where * (n - 1)), int(where * (m - 1))] = value
    with pytest.raises(ValueError, match="^Input contains NaN or infinity$"):
        model.fit(fortran(X), y)
    assert model.get_weights() == weights and model.get_bias() == bias


def test_svd_on_tall_input_gives_minimum_norm_solution_for_duplicated_column(rng):
    X = rng.standard_normal((5000, 60))
    X[:, 7] = X[:, 40]
    y = X @ rng.standard_normal(60) - 2.0
    model = q.LinearRegression(q.SVD)
    model.fit(fortran(X), y)
    expected = np.linalg.pinv(np.column_stack([X, np.ones(5000)])) @ y
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], expected, atol=1e-9)


@pytest.mark.parametrize("column", [0, 31, 59])
def test_qr_on_tall_input_with_zero_column_reports_singular_triangle(rng, column):
    X = rng.standard_normal((5000, 60))
    X[:, column] = 0.0
    with pytest.raises(RuntimeError) as err:
        q.LinearRegression(q.QR).fit(fortran(X), rng.standard_normal(5000))
    assert str(err.value) == f"上三角系の解法に失敗しました (LAPACKE_dtrtrs returned {column + 1})"


def test_qr_with_too_few_rows_reports_negative_code(rng, capfd):
    with pytest.raises(RuntimeError) as err:
        q.LinearRegression(q.QR).fit(fortran(rng.standard_normal((2, 3))), np.ones(2))
    message = str(err.value)
    assert message.startswith("Q^T * Y の計算に失敗しました (LAPACKE_dormqr returned -")
    assert message.endswith(")")
    assert capfd.readouterr().err == ""


def test_unknown_mode_is_noticed_at_fit(rng):
    model = q.LinearRegression(mode=q.LinearDecompositionMode(7))
    with pytest.raises(RuntimeError, match="^未対応の分解モード$"):
        model.fit(fortran(rng.standard_normal((5, 2))), np.ones(5))


@pytest.mark.parametrize("cls,args,dims_msg,feature_msg", [
    (q.LinearRegression, (), "X の次元が不正です", "特徴量の次元が学習済みモデルと一致しません"),
    (q.RidgeRegression, (1.0,), "Invalid dimensions for X",
     "Feature dimension does not match the trained model"),
])
def test_shape_errors_and_failed_fit_keeps_model(rng, cls, args, dims_msg, feature_msg):
    model = cls(*args)
    X = fortran(rng.standard_normal((8, 2)))
    with pytest.raises(ValueError, match=f"^{feature_msg}$"):
        model.predict(X)  # before any fit
    assert model.get_weights() == [] and model.get_bias() == 0.0
    for shape in [(0, 3), (5, 0)]:
        with pytest.raises(ValueError, match=f"^{dims_msg}$"):
            model.fit(np.zeros(shape), np.zeros(shape[0]))
    y = X @ [1.0, 2.0] + 0.5
    model.fit(X, y)
    weights, bias = model.get_weights(), model.get_bias()
    with pytest.raises(ValueError, match=f"^{feature_msg}$"):
        model.predict(fortran(rng.standard_normal((8, 3))))
    with pytest.raises(ValueError, match=f"^{dims_msg}$"):
        model.predict(np.zeros((0, 2)))
    bad = X.copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError, match="^Input contains NaN or infinity$"):
        model.fit(bad, y)
    assert model.get_weights() == weights and model.get_bias() == bias
    np.testing.assert_allclose(model.predict(X), X @ np.array(weights) + bias)


# Ridge


@pytest.mark.parametrize("penalize_bias,weight,bias", [(False, 4 / 3, 4 / 3), (True, 5 / 3, 0.5)])
def test_ridge_worked_example(penalize_bias, weight, bias):
    model = q.RidgeRegression(1.0, penalize_bias=penalize_bias)
    model.fit(fortran([[1.0], [2.0], [3.0]]), np.array([2.0, 4.0, 6.0]))
    assert model.get_weights() == pytest.approx([weight], rel=1e-12)
    assert model.get_bias() == pytest.approx(bias, rel=1e-12)


@pytest.mark.parametrize("lam", [0.0, -1.0, -np.inf])
def test_ridge_refuses_non_positive_lambda(lam):
    with pytest.raises(ValueError, match="^lambda must be > 0$"):
        q.RidgeRegression(lam)


def test_ridge_constructor_forms():
    with pytest.raises(TypeError):
        q.RidgeRegression()
    q.RidgeRegression(float("nan"))  # NaN passes the 0 >= lambda test
    q.RidgeRegression(**{"lambda": 2.0}, penalize_bias=True)
    assert q.RidgeRegression.__init__.__doc__.startswith(
        "__init__(self: c_quorbin_core.RidgeRegression, lambda: float, "
        "penalize_bias: bool = False) -> None")


def test_ridge_tiny_lambda_is_least_squares(diabetes):
    X, y = diabetes
    ridge, ols = q.RidgeRegression(1e-12), q.LinearRegression(q.QR)
    ridge.fit(X, y)
    ols.fit(X, y)
    np.testing.assert_allclose(ridge.get_weights(), ols.get_weights(), rtol=1e-6)


@pytest.mark.parametrize("alpha", [0.01, 1.0, 100.0])
def test_ridge_matches_sklearn_unpenalised_intercept(diabetes, alpha):
    X, y = diabetes
    model = q.RidgeRegression(alpha)
    model.fit(X, y)
    reference = sk.Ridge(alpha=alpha, solver="cholesky").fit(X, y)
    np.testing.assert_allclose(model.get_weights(), reference.coef_, rtol=1e-8, atol=1e-8)
    assert model.get_bias() == pytest.approx(reference.intercept_, rel=1e-10)
    np.testing.assert_allclose(model.predict(X), reference.predict(X), rtol=1e-9)


def test_ridge_penalised_bias_matches_closed_form(rng):
    X = rng.standard_normal((50, 4))
    y = rng.standard_normal(50) + 3
    Xa = np.column_stack([X, np.ones(50)])
    expected = np.linalg.solve(Xa.T @ Xa + 2.5 * np.eye(5), Xa.T @ y)
    model = q.RidgeRegression(2.5, True)
    model.fit(fortran(X), y)
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], expected, rtol=1e-10)


@pytest.mark.parametrize("cls,args", [(q.LinearRegression, (q.LU,)), (q.RidgeRegression, (1.0,))])
def test_wide_inputs_use_the_parallel_column_copy(rng, cls, args):
    X = rng.standard_normal((400, 37))
    y = X @ rng.standard_normal(37) + 1.0
    model = cls(*args)
    model.fit(fortran(X), y)
    reference = (sk.LinearRegression() if cls is q.LinearRegression else sk.Ridge(1.0)).fit(X, y)
    np.testing.assert_allclose(model.predict(fortran(X)), reference.predict(X), rtol=1e-8,
                               atol=1e-8)


# ------------------------------------- the normal equations of [X | 1], natively

@pytest.fixture(scope="module")
def normal_equations(native):
    """Runs the normal equations on each (X, y); returns (G, r) or the error."""
    exe = native("gram_driver")

    def run(problems):
        data = b"".join(np.array(X.shape, dtype=np.uint64).tobytes() + X.tobytes(order="F")
                        + np.asarray(y, dtype=float).tobytes() for X, y in problems)
        out = subprocess.run([str(exe)], input=data, capture_output=True, check=True,
                             timeout=120).stdout
        results, at = [], 0
        for X, _ in problems:
            tag, at = out[at:at + 1], at + 1
            if tag == b"E":
                length = int(np.frombuffer(out, np.uint64, 1, at)[0])
                results.append(out[at + 8:at + 8 + length].decode())
                at += 8 + length
            else:
                p = X.shape[1] + 1
                G = np.frombuffer(out, float, p * p, at).reshape(p, p, order="F")
                r = np.frombuffer(out, float, p, at + 8 * p * p)
                results.append((G, r))
                at += 8 * (p * p + p)
        assert at == len(out)
        return results

    return run


# Sizes around the kernel's tiles (three or four columns, eight-row lane
# groups, row blocks, sixteen chunks) and the widest matrix of the fused pass
# (160).
@pytest.mark.parametrize("n,m", [(1, 1), (7, 1), (203, 5), (1000, 6), (4099, 13), (577, 50),
                                 (20011, 50), (3001, 160), (3001, 161)])
def test_normal_equations_match_numpy_products(rng, normal_equations, n, m):
    X = fortran(rng.standard_normal((n, m)) * rng.uniform(0.5, 3.0, m) + rng.uniform(-2, 2, m))
    y = rng.standard_normal(n) + 1.5
    [(G, r)] = normal_equations([(X, y)])
    Xa = np.column_stack([X, np.ones(n)])
    # Each entry to a few roundings of the sum of the magnitudes of its terms.
    scale = np.abs(Xa).T @ np.abs(Xa)
    np.testing.assert_array_less(np.abs(G - np.tril(Xa.T @ Xa)), 1e-14 * scale + 1e-300)
    np.testing.assert_array_less(np.abs(r - Xa.T @ y), 1e-14 * (np.abs(Xa).T @ np.abs(y)))
    assert G[-1, -1] == n


def test_normal_equations_refuse_non_finite_value_anywhere_in_a_tile(rng, normal_equations):
    # Six columns with the ones and y fill two tiles; 19 rows are two lane
    # groups and a partial one.
    n, m = 19, 6
    X, y = rng.standard_normal((n, m)), rng.standard_normal(n)
    problems = []
    for value in (np.nan, np.inf, -np.inf):
        for i in range(n):
            for j in range(m):
                bad = X.copy()
                bad[i, j] = value
                problems.append((fortran(bad), y))
    assert normal_equations(problems) == ["Input contains NaN or infinity"] * len(problems)


def test_finite_values_whose_squares_overflow_are_not_called_non_finite(rng, normal_equations):
    X = rng.standard_normal((50, 3))
    X[10, 1] = 1e200
    [(G, r)] = normal_equations([(fortran(X), rng.standard_normal(50))])
    assert G[1, 1] == np.inf and np.isfinite(G[0, 0]) and np.isfinite(G[2, 2])


@pytest.mark.parametrize("make", [lambda: q.LinearRegression(q.LU),
                                  lambda: q.RidgeRegression(1.0)], ids=["lu", "ridge"])
def test_overflowing_normal_equations_raise_and_keep_the_model(make):
    # Finite values whose products overflow: the fit raises instead of
    # storing coefficients factored from infinities.
    from sklearn.datasets import load_iris
    X, _ = load_iris(return_X_y=True)
    Xi, yi = np.asfortranarray(X[:, 1:]), X[:, 0].copy()
    model = make()
    model.fit(Xi, yi)
    before = (list(model.get_weights()), model.get_bias())
    with pytest.raises(RuntimeError):
        model.fit(np.asfortranarray(Xi * 1e200), yi)
    assert (list(model.get_weights()), model.get_bias()) == before
