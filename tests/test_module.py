"""Module import, registration order, enumerations and the abstract classes."""
import copy
import operator
import os
import pathlib
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

import c_quorbin_core as q
from estimator_table import SANE_ARGS, sane

# Every module-level name in the order the module creates it.
REGISTRATION_ORDER = [
    "EstimatorBase", "RegressionBase", "ClassificationBase", "UnsupervisedEstimatorBase",
    "LinearDecompositionMode", "LU", "QR", "SVD", "LinearRegression", "RidgeRegression",
    # FISTA and ADMM enter the namespace with the lasso's modes; the elastic
    # net's export later rebinds the same two names.
    "LassoSolverMode", "FISTA", "ADMM", "LassoRegression",
    "ElasticNetSolverMode", "ElasticnetRegression",
    "LogisticRegressionSolverType", "LBFGS", "NEWTON", "CD", "LogisticRegression",
    "Criterion", "Entropy", "Gini", "Logloss", "SplitAlgorithm", "Standard", "Histogram",
    "DecisionTreeClassification", "RandomForestClassification", "SVMClassification", "PCA",
    "KMeansAlgorithm", "STANDARD", "ELKAN", "HAMERLY", "KMeans",
]

ENUMS = {
    "LinearDecompositionMode": ["LU", "QR", "SVD"],
    "LassoSolverMode": ["FISTA", "ADMM"],
    "ElasticNetSolverMode": ["FISTA", "ADMM"],
    "LogisticRegressionSolverType": ["LBFGS", "NEWTON", "CD"],
    "Criterion": ["Entropy", "Gini", "Logloss"],
    "SplitAlgorithm": ["Standard", "Histogram"],
    "KMeansAlgorithm": ["STANDARD", "ELKAN", "HAMERLY"],
}


def test_module_doc_and_registration_order():
    assert q.__doc__ == "Quorbin core module with multiple ML algorithms"
    public = [name for name in vars(q) if not name.startswith("__")]
    assert public == REGISTRATION_ORDER


def test_module_holds_only_classes_and_enum_members():
    for name in vars(q):
        if name.startswith("__"):
            continue
        value = getattr(q, name)
        assert isinstance(value, type) or type(value).__name__ in ENUMS, name


@pytest.mark.parametrize("enum_name,members", sorted(ENUMS.items()))
def test_enumeration_convention(enum_name, members):
    enum = getattr(q, enum_name)
    assert list(enum.__members__) == members
    assert enum.__doc__ == "Members:" + "".join(f"\n\n  {m}" for m in members)
    for value, name in enumerate(members):
        member = getattr(enum, name)
        assert member.value == int(member) == member.__index__() == value
        assert member.name == name
        assert repr(member) == f"<{enum_name}.{name}: {value}>"
        assert str(member) == f"{enum_name}.{name}"
        assert hash(member) == value
        assert enum(value) == member and not (enum(value) != member)
        assert member != value and not (member == value)
        assert pickle.loads(pickle.dumps(member)) == member
    outside = enum(7)
    assert outside.name == "???" and outside.value == 7
    with pytest.raises(TypeError):
        member < member  # noqa: B015  (no ordering)
    with pytest.raises(TypeError):
        enum(2 ** 40)
    with pytest.raises(TypeError):
        enum(1.0)


def test_exported_members_and_shared_names():
    assert q.LU is q.LinearDecompositionMode.LU
    assert q.LinearDecompositionMode(1) == q.LinearDecompositionMode.QR
    assert hash(q.LinearDecompositionMode.SVD) == 2
    assert q.HAMERLY is q.KMeansAlgorithm.HAMERLY and int(q.KMeansAlgorithm.HAMERLY) == 2
    assert q.Gini is q.Criterion.Gini
    assert q.FISTA is q.ElasticNetSolverMode.FISTA and q.ADMM is q.ElasticNetSolverMode.ADMM
    assert q.FISTA != q.LassoSolverMode.FISTA


@pytest.mark.parametrize("name", ["EstimatorBase", "RegressionBase", "ClassificationBase",
                                  "UnsupervisedEstimatorBase"])
def test_abstract_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match=f"c_quorbin_core.{name}: No constructor defined!"):
        getattr(q, name)()


@pytest.mark.parametrize("name,base", [
    ("LinearRegression", "RegressionBase"), ("RidgeRegression", "RegressionBase"),
    ("LassoRegression", "RegressionBase"), ("ElasticnetRegression", "RegressionBase"),
    ("DecisionTreeClassification", "ClassificationBase"),
    ("RandomForestClassification", "ClassificationBase"),
    ("SVMClassification", "ClassificationBase"),
    ("PCA", "UnsupervisedEstimatorBase"), ("KMeans", "UnsupervisedEstimatorBase"),
])
def test_estimators_derive_from_their_python_base(name, base):
    assert getattr(q, name).__mro__[1:3] == (getattr(q, base), q.EstimatorBase)


def test_logistic_regression_has_no_python_base():
    assert [c.__name__ for c in q.LogisticRegression.__mro__[1:]] == ["pybind11_object", "object"]
    assert not isinstance(q.LogisticRegression(), q.ClassificationBase)
    assert not isinstance(q.LogisticRegression(), q.EstimatorBase)


def test_class_hierarchy():
    for base in (q.RegressionBase, q.ClassificationBase, q.UnsupervisedEstimatorBase):
        assert base.__bases__ == (q.EstimatorBase,)


ESTIMATORS = ["LinearRegression", "RidgeRegression", "LassoRegression", "ElasticnetRegression",
              "LogisticRegression", "DecisionTreeClassification", "RandomForestClassification",
              "SVMClassification", "PCA", "KMeans"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_estimators_is_refused_and_members_pickle_by_value(protocol):
    for name in ESTIMATORS:
        obj = sane(name)
        with pytest.raises(TypeError, match=f"cannot pickle '{name}' object"):
            pickle.dumps(obj, protocol)
    for enum_name, members in ENUMS.items():
        enum = getattr(q, enum_name)
        for member in [*(getattr(enum, m) for m in members), enum(7)]:
            back = pickle.loads(pickle.dumps(member, protocol))
            assert type(back) is enum and back == member and back.value == member.value


def _methods(cls):
    return [name for name, value in vars(cls).items()
            if callable(value) and not name.startswith("_")]


@pytest.mark.parametrize("name", ESTIMATORS)
def test_object_whose_constructor_never_ran_raises_type_error(name):
    cls = getattr(q, name)
    methods = _methods(cls)
    assert methods
    # Arguments of plausible types, so that only the object itself is at fault.
    arguments = {1: (np.zeros((4, 2)),), 2: (np.zeros((4, 2)), np.zeros(4)), 3: ([0.0] * 8, 4, 2)}
    for method in methods:
        obj = cls.__new__(cls)
        doc = getattr(cls, method).__doc__.splitlines()[0]
        count = doc.count("arg")
        with pytest.raises(TypeError, match="the object is not initialised"):
            getattr(obj, method)(*arguments.get(count, ()))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError):
            pickle.dumps(cls.__new__(cls), protocol)


def _enumerations():
    return sorted(name for name, value in vars(q).items()
                  if isinstance(value, type) and hasattr(value, "__entries"))


def _constructors_taking(enum_name):
    """For every constructor parameter typed as the enumeration, a function
    calling that constructor with sane arguments and the given value there."""
    found = []
    for name in ESTIMATORS:
        cls = getattr(q, name)
        signature = re.sub(r"<[^>]*>", "", cls.__init__.__doc__.splitlines()[0])
        params = re.findall(r"(\w+): ([\w.]+)", signature)[1:]
        for position, (_, type_name) in enumerate(params):
            if type_name == f"c_quorbin_core.{enum_name}":
                def construct(value, cls=cls, name=name, position=position):
                    args = list(SANE_ARGS.get(name, ()))
                    args += [getattr(q, t.split(".")[1])(0) if t.startswith("c_quorbin_core")
                             else 1 for _, t in params[len(args):position + 1]]
                    args[position] = value
                    return cls(*args)
                found.append(construct)
    return found


def test_every_enumeration_is_covered():
    assert _enumerations() == sorted(ENUMS)
    # Each is taken by at least one constructor, so passing one is exercised.
    assert all(_constructors_taking(name) for name in ENUMS)


@pytest.mark.parametrize("enum_name", sorted(ENUMS))
def test_enumeration_member_whose_constructor_never_ran(enum_name):
    enum = getattr(q, enum_name)
    uses = [int, float, operator.index, repr, str, hash,
            lambda x: x.value, lambda x: x.name, lambda x: x.__getstate__(),
            lambda x: x == enum(0), lambda x: enum(0) == x, lambda x: x != enum(1),
            lambda x: x in {enum(0): 0}, copy.copy,
            *(lambda x, p=p: pickle.dumps(x, p) for p in range(pickle.HIGHEST_PROTOCOL + 1))]
    for use in uses:
        with pytest.raises(TypeError, match="the object is not initialised"):
            use(enum.__new__(enum))
    for construct in _constructors_taking(enum_name):
        construct(enum(0))  # the arguments are otherwise acceptable
        with pytest.raises(TypeError, match="the object is not initialised"):
            construct(enum.__new__(enum))
    # Comparing with another type needs no value: defined, and unequal.
    blank = enum.__new__(enum)
    assert blank != 0 and not (blank == "x")
    # Constructing it afterwards, directly or as unpickling does, gives a member.
    for construct in (lambda x: x.__init__(1), lambda x: x.__setstate__(1)):
        blank = enum.__new__(enum)
        construct(blank)
        assert blank == enum(1) and int(blank) == 1 and repr(blank) == repr(enum(1))
    # A member cannot be changed by calling its constructor again.
    member = enum(0)
    member.__init__(1)
    member.__setstate__(1)
    assert int(member) == 0


FP_STATE_CHECK = """
import threading, warnings
import numpy as np
warnings.simplefilter("error")
import c_quorbin_core as q
from quorbin import _native
import sys
sys.path.insert(0, {tests!r})
from estimator_table import available, clean_data, fit_and_outputs, sane
for name in available():
    X, y = clean_data(name, n=40, m=3)
    fit_and_outputs(name, sane(name), X, y)

def check(where):
    assert not _native.flush_to_zero_enabled(), where
    assert np.float64(1e-310) * 1.0 != 0, where
    assert float("1e-310") != 0.0, where
    assert np.unique([1e-310, 0.0, 2e-310]).size == 3, where
    for dtype in (np.float64, np.float32):
        assert np.finfo(dtype).smallest_subnormal > 0, where

check("main thread")
errors = []
def worker():
    try:
        check("new thread")
    except Exception as exc:
        errors.append(exc)
t = threading.Thread(target=worker)
t.start(); t.join()
assert not errors, errors
print("ok")
"""


def test_floating_point_mode_does_not_leak_into_the_process():
    # A fresh interpreter, so that NumPy computes its float limits only after
    # the import and the fits, with every warning an error.
    code = FP_STATE_CHECK.format(tests=str(pathlib.Path(__file__).parent))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def _other_python():
    root = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))
    for candidate in sorted(root.glob("versions/3.1[1-9]*/bin/python3")):
        return candidate
    return None


def test_import_refused_by_other_interpreter(tmp_path):
    other = _other_python()
    if other is None:
        pytest.skip("no CPython other than 3.10 on this machine")
    # A plain ".so" suffix is importable by any CPython version.
    (tmp_path / "c_quorbin_core.so").write_bytes(pathlib.Path(q.__file__).read_bytes())
    proc = subprocess.run([str(other), "-c", "import c_quorbin_core"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert proc.returncode != 0
    assert ("ImportError: Python version mismatch: module was compiled for Python 3.10, "
            "but the interpreter version is incompatible: 3.1") in proc.stderr
