"""Property-based robustness of every class: generated input never crashes.

Every public constructor and method of every estimator is driven with
generated input: odd shapes (0 rows, 0 columns, 1 row), C/Fortran/strided/
reversed layouts, integer, float32, boolean and object arrays, nested lists,
scalars, NaN/inf/huge/tiny values, short/long/2-D targets, wrong feature
counts, calls before fit, enumeration values outside their members and
extreme settings. Each call must either return a result of the documented
shape or raise TypeError, ValueError, RuntimeError or MemoryError; after an
exception the same object must still fit and predict.
"""
import collections
import os
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import c_quorbin_core as q
from estimator_table import LABELS, SANE_ARGS, assert_usable, available, clean_data, sane

ALLOWED = (TypeError, ValueError, RuntimeError, MemoryError)
CALLS = collections.Counter()  # generated calls per class, printed in the summary

# QUORBIN_FUZZ_EXAMPLES raises the number of examples for a deeper search.
SETTINGS = settings(max_examples=int(os.environ.get("QUORBIN_FUZZ_EXAMPLES", "60")), deadline=None, derandomize=True, database=None,
                    suppress_health_check=list(HealthCheck))

SPECIAL = [np.nan, np.inf, -np.inf, 1e300, -1e300, 1e-300, 5e-324, 0.0]


# ---------------------------------------------------------------- signatures

SIG = re.compile(r"(\w+): ([\w.\[\], ]+?)(?: = ([^,]+?))?(?:, (?=\w+:)|\) ->)")


def parameters(func):
    """(name, type text) of each parameter after self, from pybind11's signature."""
    doc = func.__doc__.strip().splitlines()[0]
    inner = doc[doc.index("(") + 1:]
    params = [(m.group(1), m.group(2).strip()) for m in SIG.finditer(inner)]
    return params[1:]  # drop self


def public_methods(cls):
    return sorted(n for n in dir(cls) if not n.startswith("_") and callable(getattr(cls, n)))


# ---------------------------------------------------------------- strategies

@st.composite
def matrices(draw, m_hint=3):
    """Array-like X of many shapes, types, layouts and values."""
    form = draw(st.sampled_from(["array"] * 6 + ["list", "scalar", "1d", "3d"]))
    n = draw(st.sampled_from([0, 1, 2, 3, 5, 8]))
    m = draw(st.sampled_from([m_hint, m_hint, 0, 1, 2, m_hint + 1]))
    seed = draw(st.integers(0, 2 ** 16))
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m)) * draw(st.sampled_from([1.0, 1e-3, 1e3]))
    for _ in range(draw(st.integers(0, 3))):
        if X.size:
            X.flat[draw(st.integers(0, X.size - 1))] = draw(st.sampled_from(SPECIAL))
    if form == "scalar":
        return draw(st.sampled_from([0.0, 1, np.nan]))
    if form == "1d":
        return X.ravel()
    if form == "3d":
        return X.reshape(n, m, 1)
    if form == "list":
        return X.tolist()
    dtype = draw(st.sampled_from([np.float64] * 4 + [np.float32, np.int64, np.int32, bool,
                                                       object]))
    with np.errstate(invalid="ignore", over="ignore"):
        if dtype in (np.int64, np.int32, bool):
            X = np.nan_to_num(X, nan=0.0, posinf=1e6, neginf=-1e6).clip(-1e6, 1e6)
        X = X.astype(dtype)
    layout = draw(st.sampled_from(["C", "F", "rows_reversed", "cols_reversed", "strided", "T"]))
    if layout == "F":
        return np.asfortranarray(X)
    if layout == "rows_reversed":
        return X[::-1]
    if layout == "cols_reversed":
        return X[:, ::-1]
    if layout == "strided":
        return np.repeat(X, 2, axis=0)[::2]
    if layout == "T":
        return np.ascontiguousarray(X.T).T
    return np.ascontiguousarray(X)


@st.composite
def targets(draw, kind, n):
    length = draw(st.sampled_from([n, n, n, max(n - 1, 0), n + 2, 0]))
    if kind == "binary01":
        base = draw(st.lists(st.sampled_from([0.0, 1.0, 0.5, -1.0, 2.0]), min_size=length,
                             max_size=length))
    elif kind == "pm1":
        base = draw(st.lists(st.sampled_from([-1.0, 1.0, 0.0, 3.0]), min_size=length,
                             max_size=length))
    elif kind == "classes":
        base = draw(st.lists(st.sampled_from([0.0, 1.0, 2.0, 5.0, -1.0, 1.7, 2.0 ** 40]),
                             min_size=length, max_size=length))
    else:
        base = draw(st.lists(st.floats(-1e3, 1e3, allow_subnormal=False), min_size=length, max_size=length))
    y = np.array(base, dtype=float)
    if y.size and draw(st.booleans()):
        y[draw(st.integers(0, y.size - 1))] = draw(st.sampled_from(SPECIAL))
    shape = draw(st.sampled_from(["flat", "flat", "column", "wide"]))
    if shape == "column":
        return y.reshape(-1, 1)
    if shape == "wide":
        return np.column_stack([y, y])
    return y


def setting_values(type_text):
    """Candidate values for one constructor parameter, from its rendered type."""
    if type_text == "int":
        return st.sampled_from([-5, -1, 0, 1, 2, 3, 7])
    if type_text == "float":
        return st.sampled_from([0.0, -1.0, 1e-12, 0.5, 1.0, 2.0, 1e12, np.nan, np.inf, -np.inf])
    if type_text == "bool":
        return st.booleans()
    if type_text == "str":
        return st.sampled_from(["linear", "poly", "rbf", "RBF", "", "sigmoid"])
    enum = getattr(q, type_text.rsplit(".", 1)[-1], None)
    if enum is not None and hasattr(enum, "__members__"):
        return st.sampled_from([-1, 0, 1, 2, 3, 99]).map(enum)
    return st.none()


# ---------------------------------------------------------------- checks

def check_result(method, result, n):
    """The documented shape of each method's result."""
    if method == "fit":
        assert result is None
    elif method in ("predict", "fit_predict", "predict_score"):
        assert isinstance(result, np.ndarray) and result.dtype == np.float64
        assert result.shape == (n,), (method, result.shape, n)
    elif method in ("predict_proba", "transform", "fit_transform"):
        if isinstance(result, list):
            return
        assert isinstance(result, np.ndarray) and result.dtype == np.float64
        assert result.ndim == 2 and result.shape[0] == n, (method, result.shape, n)


def call(name, obj, method, args):
    CALLS[name] += 1
    try:
        result = getattr(obj, method)(*args)
    except ALLOWED:
        return False
    if args and isinstance(args[0], np.ndarray) and args[0].ndim == 2:
        check_result(method, result, args[0].shape[0])
    return True


def arguments(draw, name, method, m_hint):
    """Generated arguments for one call of `method` on class `name`."""
    params = parameters(getattr(getattr(q, name), method))
    if not params:
        return ()
    types = [t for _, t in params]
    if types == ["list[float]", "int", "int"]:
        n = draw(st.sampled_from([-1, 0, 1, 3, 5]))
        m = draw(st.sampled_from([-1, 0, 1, m_hint, m_hint + 1]))
        length = draw(st.sampled_from([0, 1, max(n, 0) * max(m, 0), 15]))
        values = draw(st.lists(st.sampled_from([0.0, 1.0, -2.5] + SPECIAL), min_size=length,
                               max_size=length))
        return (values, n, m)
    X = draw(matrices(m_hint))
    if len(params) == 1:
        return (X,)
    n = np.shape(X)[0] if np.ndim(X) >= 1 else 1
    return (X, draw(targets(LABELS[name] or "real", n)))


# ---------------------------------------------------------------- tests

@pytest.mark.parametrize("name", available())
@SETTINGS
@given(data=st.data())
def test_generated_calls_never_crash_and_leave_object_usable(name, data):
    obj = sane(name)
    m_hint = 3
    if data.draw(st.booleans(), label="fitted first"):
        assert_usable(name, obj)
    methods = public_methods(getattr(q, name))
    for _ in range(data.draw(st.integers(1, 4), label="calls")):
        method = data.draw(st.sampled_from(methods), label="method")
        call(name, obj, method, arguments(data.draw, name, method, m_hint))
    assert_usable(name, obj)


@pytest.mark.parametrize("name", available())
@SETTINGS
@given(data=st.data())
def test_extreme_settings_never_crash(name, data):
    cls = getattr(q, name)
    params = parameters(cls.__init__)
    kwargs = {}
    for pname, ptype in params:
        if data.draw(st.booleans(), label=f"set {pname}"):
            kwargs[pname] = data.draw(setting_values(ptype), label=pname)
    CALLS[name] += 1
    try:
        obj = cls(**kwargs) if kwargs or name not in SANE_ARGS else sane(name)
    except ALLOWED:
        return
    X, y = clean_data(name, n=data.draw(st.sampled_from([1, 2, 6, 20]), label="n"))
    fit_args = (X,) if y is None else (X, y)
    if call(name, obj, "fit", fit_args):
        for method in ("predict", "predict_proba", "transform", "predict_score"):
            if hasattr(obj, method):
                call(name, obj, method, (X,))


@pytest.mark.parametrize("name", available())
def test_enum_values_outside_members_are_refused_or_handled(name):
    cls = getattr(q, name)
    for pname, ptype in parameters(cls.__init__):
        enum = getattr(q, ptype.rsplit(".", 1)[-1], None)
        if enum is None or not hasattr(enum, "__members__"):
            continue
        for value in (-1, 3, 99):
            CALLS[name] += 1
            try:
                obj = cls(*SANE_ARGS.get(name, ()), **{pname: enum(value)})
            except ALLOWED:
                continue
            X, y = clean_data(name)
            call(name, obj, "fit", (X,) if y is None else (X, y))
