"""The array entry points: shapes, messages, memory orders and conversions."""
import numpy as np
import pytest

import c_quorbin_core as q
from conftest import fortran


@pytest.fixture
def data(rng):
    X = rng.standard_normal((30, 3))
    y = X @ np.array([1.5, -2.0, 0.5]) + 4.0
    return fortran(X), y


def fitted(X, y):
    model = q.RidgeRegression(1e-8)
    model.fit(X, y)
    return model


def test_signatures_render_numpy_float64():
    assert q.RidgeRegression.fit.__doc__.strip() == (
        "fit(self: c_quorbin_core.RidgeRegression, arg0: numpy.ndarray[numpy.float64], "
        "arg1: numpy.ndarray[numpy.float64]) -> None")
    assert q.RidgeRegression.predict.__doc__.strip() == (
        "predict(self: c_quorbin_core.RidgeRegression, arg0: numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]")
    assert q.RidgeRegression.get_weights.__doc__.strip() == (
        "get_weights(self: c_quorbin_core.RidgeRegression) -> list[float]")


@pytest.mark.parametrize("shape", [(30,), (2, 15, 1), ()])
def test_non_2d_X_is_refused(data, shape):
    X, y = data
    bad = np.zeros(shape)
    model = fitted(X, y)
    with pytest.raises(RuntimeError, match="^fit: X must be a 2-dimensional array$"):
        model.fit(bad, y)
    with pytest.raises(RuntimeError, match="^predict: X must be a 2-dimensional array$"):
        model.predict(bad)
    # The refused calls changed nothing.
    np.testing.assert_allclose(model.get_weights(), [1.5, -2.0, 0.5], atol=1e-6)


def test_y_column_and_longer_y_use_first_n_values(data):
    X, y = data
    reference = fitted(X, y).get_weights()
    assert fitted(X, y.reshape(-1, 1)).get_weights() == reference
    assert fitted(X, np.concatenate([y, [1e9, -1e9]])).get_weights() == reference


def test_short_y_is_refused_with_both_sizes(data):
    X, y = data
    with pytest.raises(ValueError, match="y has 29 values but X has 30 rows"):
        q.RidgeRegression(1.0).fit(X, y[:-1])


def test_integer_arrays_and_nested_lists_are_cast(data):
    X, y = data
    Xi = np.rint(X * 10).astype(np.int32)
    yi = np.rint(y).astype(np.int64)
    a = fitted(fortran(Xi), yi.astype(float)).get_weights()
    b = fitted(np.asfortranarray(Xi), yi).get_weights()
    np.testing.assert_allclose(a, b, rtol=1e-12)
    # A nested list is C-ordered; compare against the same values in C order.
    c = fitted(Xi.tolist(), yi.tolist()).get_weights()
    d = fitted(np.ascontiguousarray(Xi, dtype=float), yi.astype(float)).get_weights()
    np.testing.assert_allclose(c, d, rtol=1e-12)


def test_c_order_is_read_column_by_column(data):
    X, y = data
    Xc = np.ascontiguousarray(X)
    n, m = Xc.shape
    as_read = fortran(Xc.ravel(order="C").reshape(m, n).T)
    np.testing.assert_allclose(fitted(Xc, y).get_weights(), fitted(as_read, y).get_weights(),
                               rtol=1e-10)
    np.testing.assert_allclose(fitted(as_read, y).predict(Xc), fitted(as_read, y).predict(as_read))


@pytest.mark.parametrize("view", [
    lambda A: A[::2],            # strided rows
    lambda A: A[::-1],           # reversed rows
    lambda A: A[:, ::-1],        # reversed columns
    lambda A: A[1:-1:3, [2, 0, 1]][:, ::2],
    lambda A: np.asfortranarray(A)[:25],  # rows of a Fortran array
])
def test_non_contiguous_views_are_read_as_the_matrix_they_show(rng, view):
    base = rng.standard_normal((40, 6))
    y = rng.standard_normal(40)
    Xv = view(base)
    assert not (Xv.flags.c_contiguous or Xv.flags.f_contiguous)
    yv = y[: Xv.shape[0]]
    a = fitted(Xv, yv[::-1][::-1])
    b = fitted(np.asfortranarray(Xv), np.ascontiguousarray(yv))
    assert a.get_weights() == b.get_weights()
    np.testing.assert_array_equal(a.predict(Xv), b.predict(np.asfortranarray(Xv)))
    # The logical matrix, not the memory block under it: least squares on it
    # matches NumPy's.
    A = np.column_stack([Xv, np.ones(len(Xv))])
    reference = np.linalg.lstsq(A, yv, rcond=None)[0]
    np.testing.assert_allclose(a.get_weights(), reference[:-1], atol=1e-6)


def test_rows_of_a_fortran_array_fit_the_model_they_hold(rng):
    Xf = np.asfortranarray(rng.standard_normal((200, 3)))
    y = Xf @ [1.0, 2.0, 3.0]
    model = q.RidgeRegression(1e-6)
    model.fit(Xf[:80], y[:80])
    np.testing.assert_allclose(model.get_weights(), [1.0, 2.0, 3.0], atol=1e-6)


def test_strided_y_is_read_logically(rng):
    X = fortran(rng.standard_normal((20, 2)))
    y2 = rng.standard_normal(40)
    assert fitted(X, y2[::2]).get_weights() == fitted(X, y2[::2].copy()).get_weights()


@pytest.mark.parametrize("bad", [[[1.0, 2.0], [3.0]], [["a", "b"], ["c", "d"]], "text"])
def test_unconvertible_input_is_type_error(data, bad):
    X, y = data
    with pytest.raises(TypeError):
        q.RidgeRegression(1.0).fit(bad, y)


def test_inputs_unchanged_and_results_independent(data):
    X, y = data
    X0, y0 = X.copy(), y.copy()
    model = fitted(X, y)
    out = model.predict(X)
    np.testing.assert_array_equal(X, X0)
    np.testing.assert_array_equal(y, y0)
    assert out.dtype == np.float64 and out.shape == (30,) and out.flags.c_contiguous
    out[:] = 0.0
    np.testing.assert_allclose(model.predict(X), X @ np.array(model.get_weights()) + model.get_bias())
    weights = model.get_weights()
    weights[0] = 1e6
    assert model.get_weights()[0] != 1e6


def test_predict_proba_adapter_shapes_and_messages(rng):
    X = fortran(rng.standard_normal((20, 2)))
    model = q.LogisticRegression()
    model.fit(X, (X[:, 0] > 0).astype(float))
    assert model.predict_proba(X[:5]).shape == (5, 2)
    # No rows: an empty array, nothing read.
    empty = model.predict_proba(np.zeros((0, 2)))
    assert empty.shape == (0, 0) and empty.dtype == np.float64
    with pytest.raises(RuntimeError, match="^predict_proba: X must be a 2-dimensional array$"):
        model.predict_proba(np.zeros(4))
