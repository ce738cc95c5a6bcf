"""quorbin.svm.SVC against scikit-learn's SVC: the dual problem it solves,
its fitted attributes, multiclass decisions, probabilities, and the
scikit-learn estimator contract."""
import pickle
import time
import warnings

import numpy as np
import pytest
from sklearn.datasets import (load_breast_cancer, load_digits, make_circles, make_classification,
                              make_moons)
from sklearn.exceptions import ConvergenceWarning
from sklearn.kernel_approximation import RBFSampler
from sklearn.metrics.pairwise import pairwise_kernels
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.pipeline import make_pipeline
from sklearn.svm import SVC as ReferenceSVC
from sklearn.svm import LinearSVC
from sklearn.utils.estimator_checks import parametrize_with_checks

from quorbin import _native
from interrupts import interrupt_main_after
from quorbin.svm import SVC, RFFClassifier
from test_front_common import _expected_failures  # the shared table of known failures

@parametrize_with_checks([SVC(), SVC(kernel="linear", probability=True, random_state=0),
                          RFFClassifier()],
                         expected_failed_checks=_expected_failures)
def test_scikit_learn_contract(estimator, check):
    check(estimator)


def _split(X, y, seed=0):
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=seed, stratify=y)
    scaler = StandardScaler().fit(Xtr)
    return scaler.transform(Xtr), scaler.transform(Xte), ytr, yte


@pytest.fixture(scope="module")
def cancer():
    return _split(*load_breast_cancer(return_X_y=True))


@pytest.fixture(scope="module")
def digits():
    return _split(*load_digits(return_X_y=True))


@pytest.fixture(scope="module")
def blobs():
    X, y = make_classification(n_samples=1600, n_features=20, n_informative=10,
                               random_state=0)
    return _split(X, y)


def _kernel(model, A, B):
    params = {"gamma": model._gamma, "coef0": model.coef0, "degree": model.degree}
    keep = {"linear": [], "rbf": ["gamma"], "poly": ["gamma", "coef0", "degree"],
            "sigmoid": ["gamma", "coef0"]}[model.kernel]
    return pairwise_kernels(A, B, metric=model.kernel, **{k: params[k] for k in keep})


def _objectives(model, X):
    """Dual objective 1/2 c^T K c - sum |c| of each pair's problem, from the
    public dual_coef_ layout of scikit-learn (same for both models)."""
    k = len(model.classes_)
    starts = np.concatenate([[0], np.cumsum(model.n_support_)])
    SV = X[model.support_]
    out = []
    for i in range(k):
        for j in range(i + 1, k):
            si, sj = slice(starts[i], starts[i + 1]), slice(starts[j], starts[j + 1])
            if k == 2:
                coef, rows = model.dual_coef_[0], np.arange(len(SV))
            else:
                coef = np.concatenate([model.dual_coef_[j - 1, si], model.dual_coef_[i, sj]])
                rows = np.r_[si, sj]
            K = _kernel(model, SV[rows], SV[rows])
            out.append(0.5 * coef @ K @ coef - np.abs(coef).sum())
    return np.array(out)


@pytest.mark.parametrize("data,kernel,C", [
    ("cancer", "rbf", 1.0), ("cancer", "linear", 1.0), ("cancer", "poly", 1.0),
    ("cancer", "sigmoid", 0.5), ("digits", "rbf", 1.0), ("digits", "linear", 0.1),
    ("blobs", "rbf", 1.0), ("blobs", "linear", 1.0), ("blobs", "rbf", 10.0),
])
def test_matches_scikit_learn(request, data, kernel, C):
    Xtr, Xte, ytr, yte = request.getfixturevalue(data)
    ours = SVC(kernel=kernel, C=C).fit(Xtr, ytr)
    ref = ReferenceSVC(kernel=kernel, C=C).fit(Xtr, ytr)
    np.testing.assert_array_equal(ours.classes_, ref.classes_)
    assert ours._gamma == pytest.approx(ref._gamma, rel=1e-12)
    o, r = _objectives(ours, Xtr), _objectives(ref, Xtr)
    np.testing.assert_array_less(np.abs(o - r), 1e-3 * np.abs(r) + 1e-9)
    # Support sets agree up to samples on the margin.
    sym = np.setxor1d(ours.support_, ref.support_).size
    assert sym <= max(2, 0.02 * ref.support_.size)
    acc_ours = np.mean(ours.predict(Xte) == yte)
    acc_ref = np.mean(ref.predict(Xte) == yte)
    assert abs(acc_ours - acc_ref) <= 0.005 + 1e-12
    assert np.mean(ours.predict(Xte) == ref.predict(Xte)) >= 0.99
    np.testing.assert_allclose(ours.intercept_, ref.intercept_, atol=0.02)
    if sym == 0:
        np.testing.assert_allclose(ours.dual_coef_, ref.dual_coef_, atol=0.02 * C)


@pytest.mark.parametrize("kernel,C,cache_size,shrinking", [
    ("rbf", 1000.0, 200, True),   # large multipliers: rounding of kernel values adds up
    ("linear", 100.0, 200, True),
    ("rbf", 1.0, 0.05, True),     # a cache of a few rows: evictions while shrinking
    ("poly", 1.0, 0.05, False),
])
def test_stopping_rule_holds_in_double_precision(cancer, kernel, C, cache_size, shrinking):
    Xtr, _, ytr, _ = cancer
    ours = SVC(kernel=kernel, C=C, cache_size=cache_size, shrinking=shrinking).fit(Xtr, ytr)
    assert ours.fit_status_ == 0
    # The maximal violation of the optimality conditions, from kernel values
    # computed by scikit-learn in double precision, is below tol.
    y = np.where(ytr == ours.classes_[1], 1.0, -1.0)
    alpha = np.zeros(len(y))
    alpha[ours.support_] = np.abs(ours.dual_coef_[0])
    np.testing.assert_array_equal(np.sign(ours.dual_coef_[0]), y[ours.support_])
    grad = y * (_kernel(ours, Xtr, Xtr) @ (alpha * y)) - 1.0
    up = ((y > 0) & (alpha < C)) | ((y < 0) & (alpha > 0))
    low = ((y > 0) & (alpha > 0)) | ((y < 0) & (alpha < C))
    assert (-y * grad)[up].max() - (-y * grad)[low].min() < 1e-3
    ref = ReferenceSVC(kernel=kernel, C=C).fit(Xtr, ytr)
    o, r = _objectives(ours, Xtr), _objectives(ref, Xtr)
    np.testing.assert_array_less(np.abs(o - r), 1e-3 * np.abs(r))


@pytest.mark.parametrize("shape", ["ovr", "ovo"])
def test_multiclass_decision_layout(digits, shape):
    Xtr, Xte, ytr, _ = digits
    ours = SVC(decision_function_shape=shape).fit(Xtr, ytr)
    ref = ReferenceSVC(decision_function_shape=shape).fit(Xtr, ytr)
    d_ours, d_ref = ours.decision_function(Xte), ref.decision_function(Xte)
    assert d_ours.shape == d_ref.shape == (len(Xte), 10 if shape == "ovr" else 45)
    if shape == "ovo":
        np.testing.assert_allclose(d_ours, d_ref, atol=0.02)
    else:
        assert np.mean(d_ours.argmax(1) == d_ref.argmax(1)) >= 0.99
    # Decision values are K(X, SV) dual_coef + intercept, pair by pair.
    K = _kernel(ours, Xte[:5], ours.support_vectors_)
    np.testing.assert_allclose(ours._pair_decision(Xte[:5]),
                               K @ ours._pair_coef + ours.intercept_, rtol=1e-9, atol=1e-9)
    assert ours.n_support_.sum() == len(ours.support_) == ours.dual_coef_.shape[1]
    assert ours.dual_coef_.shape == (9, len(ours.support_))


def test_binary_sign_and_string_labels(cancer):
    Xtr, Xte, ytr, _ = cancer
    labels = np.array(["malignant", "benign"])[ytr]
    ours = SVC(kernel="linear").fit(Xtr, labels)
    ref = ReferenceSVC(kernel="linear").fit(Xtr, labels)
    d = ours.decision_function(Xte)
    assert d.shape == (len(Xte),)
    np.testing.assert_array_equal(ours.predict(Xte), ours.classes_[(d >= 0).astype(int)])
    np.testing.assert_allclose(d, ref.decision_function(Xte), atol=0.02)
    np.testing.assert_allclose(ours.coef_, ref.coef_, atol=0.02)


@pytest.mark.parametrize("class_weight", ["balanced", {0: 5.0, 1: 0.5}])
def test_class_and_sample_weights(blobs, class_weight):
    Xtr, Xte, ytr, _ = blobs
    keep = np.r_[np.flatnonzero(ytr == 0), np.flatnonzero(ytr == 1)[:150]]
    X, y = Xtr[keep], ytr[keep]
    ours = SVC(class_weight=class_weight).fit(X, y)
    ref = ReferenceSVC(class_weight=class_weight).fit(X, y)
    np.testing.assert_allclose(_objectives(ours, X), _objectives(ref, X), rtol=1e-3)
    assert np.mean(ours.predict(Xte) == ref.predict(Xte)) >= 0.99
    w = np.random.default_rng(0).uniform(0.2, 3.0, len(y))
    ours_w = SVC().fit(X, y, sample_weight=w)
    ref_w = ReferenceSVC().fit(X, y, sample_weight=w)
    assert np.mean(ours_w.predict(Xte) == ref_w.predict(Xte)) >= 0.99
    np.testing.assert_allclose(ours_w.intercept_, ref_w.intercept_, atol=0.02)


def test_weights_scale_gamma_and_bad_weights_are_refused(blobs):
    Xtr, _, ytr, _ = blobs
    X, y = Xtr[:300], ytr[:300]
    w = np.random.default_rng(1).integers(0, 4, len(y))
    Xr, yr = np.repeat(X, w, axis=0), np.repeat(y, w)
    weighted = SVC().fit(X, y, sample_weight=w)
    repeated = SVC().fit(Xr, yr)
    # gamma="scale" from the weighted variance: that of the repeated rows.
    np.testing.assert_allclose(weighted._gamma, 1.0 / (X.shape[1] * Xr.var()), rtol=1e-12)
    np.testing.assert_allclose(weighted.decision_function(X), repeated.decision_function(X),
                               atol=5e-3)
    model = SVC().fit(X, y)
    before = model.decision_function(X)
    # As in libsvm, a sample of negative weight is left out like one of
    # weight zero.
    masked = np.where(np.arange(300) % 7 == 0, -0.5, 1.0)
    np.testing.assert_array_equal(SVC().fit(X, y, sample_weight=masked).decision_function(X),
                                  SVC().fit(X, y, sample_weight=np.maximum(masked, 0))
                                  .decision_function(X))
    # (gamma given: scikit-learn's "scale" ignores the weights.)
    np.testing.assert_allclose(
        SVC(gamma=0.05).fit(X, y, sample_weight=masked).decision_function(X),
        ReferenceSVC(gamma=0.05).fit(X, y, sample_weight=masked).decision_function(X), atol=5e-3)
    for bad, message in [(np.r_[np.inf, np.ones(299)], "infinity"),
                         (np.zeros(300), "all samples have zero or negative weights"),
                         (-np.ones(300), "all samples have zero or negative weights")]:
        with pytest.raises(ValueError, match=message):
            model.fit(X, y, sample_weight=bad)
        np.testing.assert_array_equal(model.decision_function(X), before)


def test_probabilities(cancer, digits):
    Xtr, Xte, ytr, yte = cancer
    ours = SVC(probability=True, random_state=0).fit(Xtr, ytr)
    again = SVC(probability=True, random_state=0).fit(Xtr, ytr)
    ref = ReferenceSVC(probability=True, random_state=0).fit(Xtr, ytr)
    p = ours.predict_proba(Xte)
    np.testing.assert_array_equal(p, again.predict_proba(Xte))
    np.testing.assert_allclose(p.sum(1), 1.0)
    # Probabilities follow the decision values and are as sharp as
    # scikit-learn's calibration (different folds, so not identical).
    order = np.argsort(ours.decision_function(Xte))
    assert np.all(np.diff(p[order, 1]) >= -1e-12)
    assert np.mean(np.abs(p - ref.predict_proba(Xte))) < 0.05
    assert not hasattr(SVC(), "predict_proba")

    Xtr, Xte, ytr, yte = digits
    ours = SVC(probability=True, random_state=0).fit(Xtr[:600], ytr[:600])
    p = ours.predict_proba(Xte)
    assert p.shape == (len(Xte), 10)
    np.testing.assert_allclose(p.sum(1), 1.0, atol=1e-6)
    assert np.mean(ours.classes_[p.argmax(1)] == yte) >= 0.9


def test_max_iter_warns_and_state_pickles(blobs):
    Xtr, Xte, ytr, _ = blobs
    with pytest.warns(ConvergenceWarning, match="max_iter=5"):
        early = SVC(max_iter=5).fit(Xtr, ytr)
    assert early.fit_status_ == 1 and early.n_iter_.tolist() == [5]
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        model = SVC().fit(Xtr, ytr)
    assert model.fit_status_ == 0
    clone = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(clone.decision_function(Xte), model.decision_function(Xte))


@pytest.mark.parametrize("kwargs,message", [
    ({"kernel": "precomputed"}, "kernel"), ({"C": 0.0}, "C"), ({"gamma": -1.0}, "gamma"),
    ({"tol": 0.0}, "tol"), ({"max_iter": -2}, "max_iter"), ({"cache_size": 0}, "cache_size"),
])
def test_bad_settings_are_refused(cancer, kwargs, message):
    Xtr, _, ytr, _ = cancer
    with pytest.raises(ValueError, match=message):
        SVC(**kwargs).fit(Xtr, ytr)


def test_native_functions_check_their_input():
    X = np.asfortranarray(np.eye(3))
    y = np.array([1.0, -1.0, 1.0])
    ok = dict(kernel="rbf", gamma=1.0, coef0=0.0, degree=3, tol=1e-3, max_iter=-1,
              cache_size=10.0)
    bad = [
        (dict(X=X, y=y[:2], upper=np.ones(3)), "dimensions"),
        (dict(X=X, y=np.array([1.0, 0.0, 1.0]), upper=np.ones(3)), "-1 or \\+1"),
        (dict(X=np.where(X > 0, np.nan, X), y=y, upper=np.ones(3)), "NaN"),
        (dict(X=X, y=y, upper=np.array([1.0, np.inf, 1.0])), "upper"),
    ]
    for args, message in bad:
        with pytest.raises(ValueError, match=message):
            _native.svm_fit_binary(**args, **ok)
    # Kernel values that would overflow are refused, not solved with.
    big = np.asfortranarray([[1e3, 0.0], [0.0, 1e3], [1e3, 1e3]])
    for kernel, data, degree in (("poly", big, 200), ("linear", big * 1e160, 3),
                                 ("rbf", big * 1e160, 3)):
        with pytest.raises(ValueError, match="non-finite"):
            _native.svm_fit_binary(data, y, np.ones(3), **{**ok, "kernel": kernel,
                                                          "degree": degree})
    with pytest.raises(ValueError, match="non-finite"):
        SVC(kernel="poly", degree=200, gamma=1.0).fit(big, [0, 1, 1])
    with pytest.raises(ValueError, match="Unsupported kernel type"):
        _native.svm_fit_binary(X, y, np.ones(3), **{**ok, "kernel": "RBF"})
    with pytest.raises(ValueError, match="features"):
        _native.svm_decision(X, X[:, :2], np.ones((3, 1)), np.zeros(1), "linear", 1.0, 0.0, 3)
    r = _native.svm_fit_binary(X, y, np.ones(3), **ok)
    assert r["converged"] and r["violation"] < 1e-3


def test_random_feature_classifier(cancer):
    Xtr, Xte, ytr, yte = cancer
    model = RFFClassifier(C=1.0).fit(Xtr, ytr)
    ref = ReferenceSVC().fit(Xtr, ytr)
    assert np.mean(model.predict(Xte) == yte) >= np.mean(ref.predict(Xte) == yte) - 0.05
    clone = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(clone.decision_function(Xte), model.decision_function(Xte))


@pytest.mark.parametrize("bad", ["one class", "nan", "weights"])
def test_failed_refit_keeps_the_model(cancer, bad):
    Xtr, Xte, ytr, _ = cancer
    model = SVC(probability=True, random_state=0).fit(Xtr, ytr)
    before = (model.decision_function(Xte), model.predict_proba(Xte))
    X, y, kw = Xtr[:50].copy(), ytr[:50].copy(), {}
    if bad == "one class":
        y[:] = 1
    elif bad == "nan":
        X[3, 2] = np.nan
    else:
        kw = {"sample_weight": np.where(y == 1, 1.0, 0.0)}
    with pytest.raises(ValueError):
        model.fit(X, y, **kw)
    np.testing.assert_array_equal(model.decision_function(Xte), before[0])
    np.testing.assert_array_equal(model.predict_proba(Xte), before[1])


# ------------------------------------------------------------ RFFClassifier


def _mapped(model, X):
    D = model.random_offset_.size
    return np.sqrt(2.0 / D) * np.cos(X @ model.random_weights_.T + model.random_offset_)


def _hinge_objective(w, b, Z, y_pm, C):
    """Primal objective with the intercept regularised as a weight."""
    return 0.5 * (w @ w + b * b) + C * np.maximum(0.0, 1.0 - y_pm * (Z @ w + b)).sum()


@pytest.mark.parametrize("C", [0.1, 1.0, 10.0])
def test_random_feature_machine_solves_the_linear_svc_problem(blobs, C):
    # On the same mapped features the fit solves LinearSVC's hinge problem
    # (intercept as a constant feature of scale 1): the same objective.
    Xtr, Xte, ytr, yte = blobs
    model = RFFClassifier(C=C, tol=1e-6, max_passes=100000).fit(Xtr, ytr)
    Z = _mapped(model, Xtr)
    ref = LinearSVC(C=C, loss="hinge", tol=1e-8, max_iter=200000).fit(Z, ytr)
    y_pm = np.where(ytr == model.classes_[1], 1.0, -1.0)
    ours = _hinge_objective(model.coef_, model.intercept_, Z, y_pm, C)
    theirs = _hinge_objective(ref.coef_[0], ref.intercept_[0], Z, y_pm, C)
    assert ours <= theirs * (1 + 1e-4)
    assert np.mean(model.predict(Xte) == ref.predict(_mapped(model, Xte))) >= 0.99
    np.testing.assert_allclose(model.decision_function(Xte),
                               _mapped(model, Xte) @ model.coef_ + model.intercept_)


def _moons():
    X, y = make_moons(4000, noise=0.3, random_state=0)
    return X[:2000], X[2000:], y[:2000], y[2000:]


def _circles():
    X, y = make_circles(4000, noise=0.2, factor=0.5, random_state=0)
    return X[:2000], X[2000:], y[:2000], y[2000:]


def _blobs_5000():
    X, y = make_classification(n_samples=10000, n_features=20, n_informative=10,
                               random_state=0)
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    return X[:5000], X[5000:], y[:5000], y[5000:]


@pytest.mark.parametrize("data", [_moons, _circles, _blobs_5000])
def test_random_feature_accuracy_matches_rbf_sampler_with_linear_svc(data):
    # scikit-learn's RBFSampler (100 components, the same gamma) followed by
    # LinearSVC with the same hinge loss and C, averaged over its draws.
    Xtr, Xte, ytr, yte = data()
    model = RFFClassifier(C=1.0).fit(Xtr, ytr)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        theirs = np.mean([
            make_pipeline(RBFSampler(gamma=model.gamma_, n_components=100, random_state=s),
                          LinearSVC(C=1.0, loss="hinge")).fit(Xtr, ytr).score(Xte, yte)
            for s in range(5)])
    assert model.score(Xte, yte) >= theirs - 0.01


def test_random_feature_gamma_options(cancer):
    Xtr, Xte, ytr, _ = cancer
    m = Xtr.shape[1]
    auto = RFFClassifier(gamma="auto").fit(Xtr, ytr)
    explicit = RFFClassifier(gamma=1.0 / m).fit(Xtr, ytr)
    assert auto.gamma_ == 1.0 / m
    np.testing.assert_array_equal(auto.decision_function(Xte), explicit.decision_function(Xte))
    scale = RFFClassifier().fit(Xtr, ytr)
    assert scale.gamma_ == pytest.approx(1.0 / (m * Xtr.var()))
    # The frequencies scale with sqrt(2 gamma) from one fixed draw.
    np.testing.assert_allclose(scale.random_weights_ * np.sqrt(auto.gamma_ / scale.gamma_),
                               auto.random_weights_)


@pytest.mark.parametrize("params", [
    {"C": -1.0}, {"C": 0.0}, {"C": np.nan}, {"C": np.inf}, {"C": "1"},
    {"tol": -1.0}, {"tol": 0.0}, {"tol": np.nan},
    {"max_passes": 0}, {"max_passes": 1.5}, {"max_passes": 2**40},
    {"gamma": -1.0}, {"gamma": np.nan}, {"gamma": "bogus"},
])
def test_random_feature_parameters_are_validated(cancer, params):
    Xtr, Xte, ytr, _ = cancer
    model = RFFClassifier().fit(Xtr, ytr)
    before = model.decision_function(Xte)
    with pytest.raises(ValueError, match=f"'{next(iter(params))}' parameter of RFFClassifier"):
        model.set_params(**params).fit(Xtr[:100], ytr[:100])
    np.testing.assert_array_equal(model.decision_function(Xte), before)


@pytest.mark.parametrize("params", [{"kernel": "poly", "degree": 2**40}, {"max_iter": 2**70}])
def test_svc_integers_beyond_the_native_range_are_refused(params):
    with pytest.raises(ValueError, match="parameter of SVC"):
        SVC(**params).fit([[0.0], [1.0]], [0, 1])


@pytest.mark.parametrize("model,slow,n,m,bound", [
    # A tolerance no pass meets: the passes run until the pass limit.
    (RFFClassifier(), {"tol": 1e-300, "max_passes": 2**31 - 1}, 50000, 20, 5),
    (SVC(), {"C": 10.0}, 30000, 20, 5),
    # Every solver iteration computes two kernel rows of O(n m) each (a
    # cache of one row): checked every few iterations, not every thousand.
    (SVC(), {"C": 10.0, "cache_size": 0.01}, 8000, 1000, 2),
], ids=["RFFClassifier", "SVC", "SVC-costly-rows"])
def test_interrupted_fit_raises_keyboard_interrupt_and_keeps_the_model(cancer, model, slow, n, m,
                                                                       bound):
    Xtr, Xte, ytr, _ = cancer
    model.fit(Xtr, ytr)
    before = (model.decision_function(Xte), model.n_features_in_)
    model.set_params(**slow)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, m))
    y = (X[:, 0] * X[:, 1] + 0.3 * rng.normal(size=n) > 0).astype(int)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        with interrupt_main_after(0.3):
            model.fit(X, y)
    assert time.monotonic() - start < bound
    np.testing.assert_array_equal(model.decision_function(Xte), before[0])
    assert model.n_features_in_ == before[1]


def test_decision_values_on_a_huge_input_stop_on_interrupt():
    # 600,000 queries against 4,000 support vectors: 2.4e9 kernel values,
    # seconds of work; the chunks of queries are checked between them.
    rng = np.random.default_rng(0)
    SV = np.asfortranarray(rng.normal(size=(4000, 20)))
    X = np.asfortranarray(rng.normal(size=(600000, 20)))
    coef = rng.normal(size=(4000, 1))
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        with interrupt_main_after(0.3):
            _native.svm_decision(X, SV, coef, np.zeros(1), "rbf", 0.05, 0.0, 3)
    assert time.monotonic() - start < 2
    # Chunked or not, the values are those of the kernel sums.
    ref = pairwise_kernels(X[:3000], SV, metric="rbf", gamma=0.05) @ coef
    np.testing.assert_allclose(
        _native.svm_decision(np.asfortranarray(X[:3000]), SV, coef, np.zeros(1), "rbf", 0.05,
                             0.0, 3), ref, rtol=1e-9, atol=1e-9)



def test_attribute_and_method_contracts_are_scikit_learns(blobs):
    from sklearn.exceptions import NotFittedError
    Xtr, _, ytr, _ = blobs
    linear = SVC(kernel="linear").fit(Xtr[:200], ytr[:200])
    with pytest.raises(ValueError):
        linear.coef_[0, 0] = 1.0  # derived from the dual model: read-only
    with pytest.raises(AttributeError):
        linear.coef_ = np.zeros(3)
    # predict_proba appears with `probability`, but a model fitted without
    # it cannot answer.
    assert not hasattr(linear, "predict_proba")
    linear.probability = True
    with pytest.raises(NotFittedError, match="fitted with probability=False"):
        linear.predict_proba(Xtr[:5])
    # break_ties with "ovo" is refused before X is looked at.
    ovo = SVC(decision_function_shape="ovo", break_ties=True).fit(Xtr[:200], ytr[:200])
    with pytest.raises(ValueError, match="break_ties must be False"):
        ovo.predict(ytr[:5])
