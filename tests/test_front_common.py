"""What every quorbin estimator shares: scikit-learn's own estimator checks,
composition with pipelines and searches, persistence, input forms, seeding
and failure safety."""
import copy
import io
import pickle
import warnings

import joblib
import numpy as np
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.datasets import load_iris, make_blobs
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import quorbin
from quorbin import _bridge

ESTIMATORS = [
    quorbin.LinearRegression(),
    quorbin.Ridge(),
    quorbin.Lasso(alpha=0.1),
    quorbin.ElasticNet(alpha=0.1),
    quorbin.LogisticRegression(),
    quorbin.DecisionTreeClassifier(),
    quorbin.RandomForestClassifier(n_estimators=10),
    quorbin.KMeans(n_clusters=3),
    quorbin.PCA(),
]

# Checks of scikit-learn's suite that an estimator is known to fail, with the
# reason; every other check must pass.
EXPECTED_FAILURES = {
    # As scikit-learn's own KMeans and RandomForestClassifier (which its
    # suite marks the same way): their draws (k-means++ candidates,
    # bootstrap samples) run over the rows in order, and the check shuffles
    # the repeated rows, so the two fits draw different samples.
    "KMeans": {
        "check_sample_weight_equivalence_on_dense_data":
            "random draws over the rows: repeated and shuffled rows draw differently",
        "check_sample_weight_equivalence_on_sparse_data":
            "random draws over the rows: repeated and shuffled rows draw differently",
    },
    "RandomForestClassifier": {
        "check_sample_weight_equivalence_on_dense_data":
            "random draws over the rows: repeated and shuffled rows draw differently",
    },
    # gamma="scale" is weighted and a zero weight leaves the box
    # constraints, so the two duals are the same problem; the solver stops
    # both within tol=1e-3 of the optimum, at different points (decision
    # values agree to about 1e-4, the check asks for 1e-7), and probability's
    # cross-validation folds are random draws over the rows.
    # As scikit-learn's own Ridge: its solvers are exact and n_iter_ is
    # None, which the check (for estimators with max_iter) counts as zero.
    "Ridge": {
        "check_non_transformer_estimators_n_iter": "n_iter_ is None: an exact solver",
    },
    "SVC": {
        "check_sample_weight_equivalence_on_dense_data":
            "the same dual, solved to the solver's tolerance only",
    },
}


def _expected_failures(estimator):
    return EXPECTED_FAILURES.get(type(estimator).__name__, {})


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=_expected_failures)
def test_scikit_learn_checks(estimator, check):
    check(estimator)


# One small data set per kind of estimator, and the grid searched for it.
GRIDS = {
    "LinearRegression": {"solver": ["cholesky", "svd"]},
    "Ridge": {"alpha": [0.1, 10.0]},
    "Lasso": {"alpha": [0.01, 0.1]},
    "ElasticNet": {"l1_ratio": [0.2, 0.8]},
    "LogisticRegression": {"C": [0.1, 1.0]},
    "DecisionTreeClassifier": {"max_depth": [2, 4]},
    "RandomForestClassifier": {"max_depth": [2, 4]},
    "KMeans": {"n_clusters": [2, 3]},
    "PCA": {"n_components": [1, 2]},
}


def _data(estimator):
    X, y = load_iris(return_X_y=True)
    if is_regressor(estimator):
        return X[:, 1:], X[:, 0]
    return X, y


def _seeded(estimator):
    est = clone(estimator)
    if "random_state" in est.get_params():
        est.set_params(random_state=0)
    return est


def _outputs(est, X):
    names = ["predict", "predict_proba", "decision_function", "transform"]
    return [getattr(est, name)(X) for name in names if hasattr(est, name)]


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: type(e).__name__)
def test_pipeline_search_and_cross_validation(estimator):
    X, y = _data(estimator)
    pipe = make_pipeline(StandardScaler(), _seeded(estimator))
    step = pipe.steps[-1][0]
    if not hasattr(estimator, "score"):
        # A transformer without a score of its own is scored by a classifier.
        pipe.steps.append(("classifier", quorbin.LogisticRegression()))
    grid = {f"{step}__{k}": v for k, v in GRIDS[type(estimator).__name__].items()}
    search = GridSearchCV(pipe, grid, cv=3, n_jobs=2).fit(X, y)
    assert search.best_params_.keys() == grid.keys()
    scores = cross_val_score(clone(pipe), X, y, cv=3)
    assert scores.shape == (3,) and np.all(np.isfinite(scores))
    if is_classifier(estimator):
        assert scores.mean() > 0.8


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: type(e).__name__)
def test_persistence_keeps_predictions(estimator, tmp_path):
    X, y = _data(estimator)
    est = _seeded(estimator).fit(X, y)
    expected = _outputs(est, X)
    path = tmp_path / "model.joblib"
    joblib.dump(est, path)
    copies = [pickle.loads(pickle.dumps(est)), joblib.load(path), copy.deepcopy(est)]
    for restored in copies:
        assert type(restored) is type(est)
        for got, want in zip(_outputs(restored, X), expected):
            np.testing.assert_array_equal(got, want)
    # An unfitted estimator round-trips too and stays unfitted.
    fresh = pickle.loads(pickle.dumps(clone(estimator)))
    with pytest.raises(NotFittedError):
        fresh.predict(X) if hasattr(fresh, "predict") else fresh.transform(X)


def test_pickle_protocol_5_ships_the_native_state_out_of_band():
    # Dask and joblib pickle with a buffer callback: the model's state then
    # leaves as a buffer, not as a copy inside the stream. A state pickled
    # in band by earlier releases (bytes) still loads.
    X, y = load_iris(return_X_y=True)
    est = quorbin.RandomForestClassifier(n_estimators=30, random_state=0).fit(X, y)
    buffers = []
    stream = pickle.dumps(est, protocol=5, buffer_callback=buffers.append)
    out_of_band = sum(memoryview(b).nbytes for b in buffers)
    assert out_of_band > 10 * len(stream)
    back = pickle.loads(stream, buffers=buffers)
    np.testing.assert_array_equal(back.predict_proba(X), est.predict_proba(X))
    state = est.__getstate__()
    state["_core_state"] = bytes(state["_core_state"])
    old = quorbin.RandomForestClassifier.__new__(quorbin.RandomForestClassifier)
    old.__setstate__(state)
    np.testing.assert_array_equal(old.predict_proba(X), est.predict_proba(X))


@pytest.mark.parametrize("damage", ["truncated", "flipped", "not bytes", "wrong array"])
def test_damaged_state_is_a_value_error(damage):
    X, y = load_iris(return_X_y=True)
    est = quorbin.Ridge().fit(X, y)
    state = est.__getstate__()
    blob = bytes(state["_core_state"])
    if damage == "truncated":
        state["_core_state"] = blob[: len(blob) // 2]
    elif damage == "flipped":
        state["_core_state"] = bytes([blob[0] ^ 0xFF]) + blob[1:]
    elif damage == "wrong array":
        state["_core_state"] = np.frombuffer(blob, dtype=np.uint8).astype(np.float64)
    else:
        state["_core_state"] = 12345
    fresh = quorbin.Ridge()
    with pytest.raises(ValueError, match="quorbin state"):
        fresh.__setstate__(state)


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: type(e).__name__)
def test_input_forms_give_the_model_of_the_fortran_float64_buffer(estimator):
    pd = pytest.importorskip("pandas")
    X, y = _data(estimator)
    X = X[::2]
    y = y[::2]
    forms = {
        "Fortran float64": np.asfortranarray(X),
        "C order": np.ascontiguousarray(X),
        "float32": X.astype(np.float32),
        "int64": np.round(X * 10).astype(np.int64),
        "list": X.tolist(),
        "DataFrame": pd.DataFrame(X, columns=[f"f{i}" for i in range(X.shape[1])]),
    }
    for name, form in forms.items():
        canonical = np.asfortranarray(np.asarray(form, dtype=np.float64))
        want = _outputs(_seeded(estimator).fit(canonical.copy(order="F"), y), canonical)
        original = copy.deepcopy(form)
        est = _seeded(estimator).fit(form, y)
        for got, ref in zip(_outputs(est, form), want):
            # Results kept in float32 for float32 input (as scikit-learn's
            # are) are the float64 ones rounded.
            tol = 1e-6 if np.asarray(got).dtype == np.float32 else 1e-12
            np.testing.assert_allclose(got, ref, rtol=tol, atol=tol, err_msg=name)
        # The caller's data are never written.
        np.testing.assert_array_equal(np.asarray(form), np.asarray(original), err_msg=name)


def test_feature_names_are_kept_and_checked():
    pd = pytest.importorskip("pandas")
    X, y = load_iris(return_X_y=True)
    df = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    est = quorbin.LogisticRegression().fit(df, y)
    np.testing.assert_array_equal(est.feature_names_in_, ["a", "b", "c", "d"])
    with pytest.raises(ValueError, match="feature names"):
        est.predict(df[["b", "a", "c", "d"]])
    # A plain array is still taken, with scikit-learn's warning.
    with pytest.warns(UserWarning, match="does not have valid feature names"):
        est.predict(np.asfortranarray(X))


@pytest.mark.parametrize(
    "estimator",
    [quorbin.KMeans(n_clusters=3, n_init=3), quorbin.DecisionTreeClassifier(max_features=2),
     quorbin.RandomForestClassifier(n_estimators=8)],
    ids=lambda e: type(e).__name__,
)
def test_random_state_reproduces_the_model(estimator):
    X, y = make_blobs(n_samples=200, centers=3, n_features=4, cluster_std=3.0,
                      random_state=1)
    def outputs(rs):
        return _outputs(clone(estimator).set_params(random_state=rs).fit(X, y), X)

    # An int seeds like a fresh RandomState of that int; a Generator is
    # reproducible from its own seed.
    groups = [[outputs(7), outputs(7), outputs(np.random.RandomState(7))],
              [outputs(np.random.default_rng(3)), outputs(np.random.default_rng(3))]]
    for first, *others in groups:
        for other in others:
            for got, want in zip(other, first):
                np.testing.assert_array_equal(got, want)


def _takes_weights(estimator):
    import inspect
    return "sample_weight" in inspect.signature(estimator.fit).parameters


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("weights, message", [
    (lambda n: np.ones(n - 1), r"sample_weight.shape == \(\d+,\), expected"),
    (lambda n: np.where(np.arange(n) == 3, -1.0, 1.0), "Negative values in data passed to"),
    (lambda n: np.where(np.arange(n) == 3, np.nan, 1.0), "Input sample_weight contains NaN"),
    (lambda n: np.where(np.arange(n) == 3, np.inf, 1.0), "Input sample_weight contains infinity"),
    (lambda n: np.zeros(n), "the weights sum to zero"),
], ids=["length", "negative", "nan", "inf", "all-zero"])
def test_bad_sample_weights_leave_the_fitted_estimator_as_it_was(estimator, weights, message):
    X, y = _data(estimator)
    est = _seeded(estimator).fit(X, y)
    before = _outputs(est, X)
    attrs = {k: v for k, v in vars(est).items() if k.endswith("_")}
    if not _takes_weights(estimator):
        with pytest.raises(TypeError, match="sample_weight"):
            est.fit(X, y, sample_weight=np.ones(len(y)))
        return
    with pytest.raises(ValueError, match=message):
        est.fit(X, y, sample_weight=weights(len(y)))
    assert {k: v for k, v in vars(est).items() if k.endswith("_")}.keys() == attrs.keys()
    for got, want in zip(_outputs(est, X), before):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: type(e).__name__)
def test_failed_fit_leaves_the_fitted_estimator_as_it_was(estimator):
    X, y = _data(estimator)
    est = _seeded(estimator).fit(X, y)
    before = _outputs(est, X)
    attrs = {k: v for k, v in vars(est).items() if k.endswith("_")}
    bad = X.copy()
    bad[3, 1] = np.nan
    with pytest.raises(ValueError):
        est.fit(bad, y)
    with pytest.raises(ValueError):
        est.fit(X[:, :2].tolist() + [["a", "b"]], np.append(y, y[0]))
    assert {k for k in vars(est) if k.endswith("_")} == attrs.keys()
    for got, want in zip(_outputs(est, X), before):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("value, message", [(np.nan, "Input X contains NaN"),
                                            (-np.inf, "Input X contains infinity")])
@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: type(e).__name__)
def test_non_finite_input_gets_scikit_learns_message(estimator, value, message, order):
    # Fit and every prediction, on the path of either memory order; no
    # floating-point warning escapes on the way.
    X, y = _data(estimator)
    for row, col in [(0, 0), (len(X) // 2, 1), (len(X) - 1, X.shape[1] - 1)]:
        bad = np.array(X, dtype=np.float64, order=order)
        bad[row, col] = value
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            # As scikit-learn's, the logistic model needs more than its
            # default iterations on unscaled iris.
            warnings.simplefilter("ignore", ConvergenceWarning)
            with pytest.raises(ValueError, match=message):
                _seeded(estimator).fit(bad, y)
            est = _seeded(estimator).fit(X, y)
            for name in ["predict", "predict_proba", "decision_function", "transform", "score"]:
                if hasattr(est, name):
                    with pytest.raises(ValueError, match=message):
                        getattr(est, name)(bad, y) if name == "score" else getattr(est, name)(bad)


SUPERVISED = [e for e in ESTIMATORS if is_classifier(e) or is_regressor(e)]


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("value, message", [(np.nan, "Input y contains NaN"),
                                            (np.inf, "Input y contains infinity")])
@pytest.mark.parametrize("estimator", SUPERVISED, ids=lambda e: type(e).__name__)
def test_non_finite_target_gets_scikit_learns_message(estimator, value, message, order):
    # A regressor's float y is left to the native fit on the Fortran path;
    # the message and the fitted state must be those of validation.
    X, y = _data(estimator)
    X = np.array(X, dtype=np.float64, order=order)
    est = _seeded(estimator).fit(X, y)
    before = _outputs(est, X)
    bad = np.array(y, dtype=np.float64)
    bad[len(bad) // 2] = value
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=message):
            est.fit(X, bad)
        badX = X.copy(order="K")
        badX[1, 0] = np.nan
        with pytest.raises(ValueError, match="Input X contains NaN|" + message):
            est.fit(badX, bad)
    for got, want in zip(_outputs(est, X), before):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("estimator, name, good, bad", [
    (quorbin.Lasso(), "max_iter", 5, 5.0),
    (quorbin.Lasso(), "alpha", 0.5, -0.5),
    (quorbin.LinearRegression(), "solver", "svd", "lu"),
    (quorbin.KMeans(n_clusters=3), "use_kdtree", False, 0),
    (quorbin.DecisionTreeClassifier(), "max_depth", None, 0),
])
def test_parameters_are_checked_after_every_change(estimator, name, good, bad):
    # Valid settings are checked once; a later change (set_params, direct
    # assignment, a new instance) is checked again, including a value equal
    # to a valid one but of another type.
    from sklearn.utils._param_validation import InvalidParameterError

    X, y = _data(estimator)
    est = clone(estimator).set_params(**{name: good})
    est.fit(X, y)
    est.fit(X, y)
    with pytest.raises(InvalidParameterError, match=name):
        clone(est).set_params(**{name: bad}).fit(X, y)
    setattr(est, name, bad)
    with pytest.raises(InvalidParameterError, match=name):
        est.fit(X, y)
    setattr(est, name, good)
    est.fit(X, y)
    with pytest.raises(InvalidParameterError, match=name):
        type(estimator)(**{**estimator.get_params(), name: bad}).fit(X, y)


def test_every_estimator_is_at_top_level_and_in_its_namespace():
    import quorbin.cluster
    import quorbin.decomposition
    import quorbin.ensemble
    import quorbin.linear_model
    import quorbin.tree

    homes = {
        quorbin.linear_model: ["LinearRegression", "Ridge", "Lasso", "ElasticNet",
                               "LogisticRegression"],
        quorbin.tree: ["DecisionTreeClassifier"],
        quorbin.ensemble: ["RandomForestClassifier"],
        quorbin.cluster: ["KMeans"],
        quorbin.decomposition: ["PCA"],
    }
    for module, names in homes.items():
        for name in names:
            assert getattr(quorbin, name) is getattr(module, name)
            assert name in quorbin.__all__


# Runs in a fresh interpreter: NumPy computes its float limits once per
# process, and the check must see the state right after `import quorbin`.
_FP_PROBE = r"""
import threading
import warnings

warnings.simplefilter("error")
import numpy as np
from sklearn.datasets import load_iris

import quorbin
from quorbin import _native

X, y = load_iris(return_X_y=True)


def fit_all():
    for est in (quorbin.LinearRegression(), quorbin.Ridge(), quorbin.Lasso(0.1),
                quorbin.ElasticNet(0.1), quorbin.PCA(2), quorbin.KMeans(3, random_state=0)):
        est.fit(X[:, 1:], X[:, 0])
    for est in (quorbin.LogisticRegression(max_iter=1000), quorbin.DecisionTreeClassifier(),
                quorbin.RandomForestClassifier(5, random_state=0)):
        est.fit(X, y).predict_proba(X)


def subnormals_survive():
    tiny = np.array([1e-310, 5e-324])
    return (not _native.flush_to_zero_enabled() and bool(np.all(tiny * 1.0 == tiny))
            and np.float64(1e-310) * 1.0 != 0.0 and tiny[0] / 2.0 != 0.0)


fit_all()
assert subnormals_survive(), "flush-to-zero leaked into the main thread"
seen = {}
thread = threading.Thread(target=lambda: seen.update(ok=subnormals_survive(), fit=fit_all()))
thread.start()
thread.join()
assert seen.get("ok"), "flush-to-zero leaked into a new thread"
assert subnormals_survive(), "a fit on another thread changed the main thread's mode"
assert np.finfo(np.float64).smallest_subnormal > 0
assert np.finfo(np.float32).smallest_subnormal > 0
"""


def test_no_floating_point_side_effect():
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-W", "error", "-c", _FP_PROBE],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]


def _namesakes():
    import sklearn.cluster
    import sklearn.decomposition
    import sklearn.ensemble
    import sklearn.linear_model
    import sklearn.svm
    import sklearn.tree

    modules = [sklearn.linear_model, sklearn.tree, sklearn.ensemble, sklearn.cluster,
               sklearn.decomposition, sklearn.svm]
    pairs = []
    for name in quorbin.__all__:
        ours = getattr(quorbin, name)
        for module in modules:
            theirs = getattr(module, name, None)
            if isinstance(ours, type) and theirs is not None:
                pairs.append((ours, theirs))
    return pairs


def _same_default(a, b):
    if isinstance(a, float) and isinstance(b, float) and np.isnan(a) and np.isnan(b):
        return True
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("ours, theirs", _namesakes(), ids=lambda c: c.__name__)
def test_signature_holds_scikit_learns_whole_signature(ours, theirs):
    """Every parameter of the installed scikit-learn class, with its kind and
    default: a release that adds one shows up here. Parameters of our own
    come after with defaults."""
    import inspect

    mine = inspect.signature(ours.__init__).parameters
    reference = inspect.signature(theirs.__init__).parameters
    missing = [name for name in reference if name not in mine]
    assert not missing, f"{ours.__name__} lacks {missing}"
    for name, param in reference.items():
        if name == "self":
            continue
        assert mine[name].kind == param.kind, name
        assert _same_default(mine[name].default, param.default), (
            name, mine[name].default, param.default)
    extra = [p for name, p in mine.items() if name not in reference]
    assert all(p.default is not inspect.Parameter.empty for p in extra)
    # The constraints cover every parameter, so a bad value of any of them
    # is refused by scikit-learn's validation.
    assert set(ours._parameter_constraints) >= set(reference) - {"self"}
