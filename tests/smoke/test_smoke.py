"""Smoke suite of an installed quorbin (the wheel in a fresh environment):
every estimator fitted on a bundled data set beside scikit-learn's, at the
instruction-set level QUORBIN_SIMD asks for (the CPU's highest when unset).
It runs from outside the source tree and uses no file of it."""
import io
import os
import pathlib
import sys

import numpy as np
import pytest
import sklearn.cluster as skc
import sklearn.decomposition as skd
import sklearn.ensemble as ske
import sklearn.linear_model as skl
import sklearn.svm as sks
import sklearn.tree as skt
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, load_iris, load_wine
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import c_quorbin_core
import quorbin
from quorbin import _native


def test_the_installed_package_is_the_one_imported():
    site = pathlib.Path(sys.prefix).resolve()
    for module in (quorbin, c_quorbin_core, _native):
        assert pathlib.Path(module.__file__).resolve().is_relative_to(site), module.__file__
    levels = sorted(p.name for p in (pathlib.Path(quorbin.__file__).parent / "_simd").iterdir())
    assert levels == ["_quorbin_avx2.so", "_quorbin_avx512.so", "_quorbin_generic.so"]


def test_the_level_in_use_is_the_one_asked_for():
    asked = os.environ.get("QUORBIN_SIMD")
    assert _native.simd_level() == (asked or _native.cpu_simd_level())
    out = io.StringIO()
    quorbin.show_config(file=out)
    text = out.getvalue()
    assert f"instruction set: {_native.simd_level()}" in text
    assert "libscipy_openblas" in text and "libtbb" in text


def _split(loader, stratify=True):
    X, y = loader(return_X_y=True)
    return train_test_split(X, y, test_size=0.25, random_state=0,
                            stratify=y if stratify else None)


def _scaled(make):
    return lambda: make_pipeline(StandardScaler(), make())


DIABETES = _split(load_diabetes, stratify=False)
CANCER = _split(load_breast_cancer)
WINE = _split(load_wine)

SUPERVISED = [
    ("LinearRegression", _scaled(quorbin.LinearRegression), _scaled(skl.LinearRegression),
     DIABETES, 0.01),
    ("Ridge", _scaled(quorbin.Ridge), _scaled(skl.Ridge), DIABETES, 0.01),
    ("Lasso", _scaled(lambda: quorbin.Lasso(alpha=0.05)), _scaled(lambda: skl.Lasso(alpha=0.05)),
     DIABETES, 0.02),
    ("ElasticNet", _scaled(lambda: quorbin.ElasticNet(alpha=0.01)),
     _scaled(lambda: skl.ElasticNet(alpha=0.01)), DIABETES, 0.02),
    ("LogisticRegression", _scaled(quorbin.LogisticRegression),
     _scaled(skl.LogisticRegression), CANCER, 0.03),
    ("DecisionTreeClassifier", lambda: quorbin.DecisionTreeClassifier(max_depth=5, random_state=0),
     lambda: skt.DecisionTreeClassifier(max_depth=5, random_state=0), WINE, 0.1),
    ("RandomForestClassifier", lambda: quorbin.RandomForestClassifier(100, random_state=0),
     lambda: ske.RandomForestClassifier(100, random_state=0), CANCER, 0.04),
    ("SVC", _scaled(quorbin.SVC), _scaled(sks.SVC), CANCER, 0.03),
]


@pytest.mark.parametrize("name, ours, theirs, data, slack", SUPERVISED,
                         ids=[row[0] for row in SUPERVISED])
def test_supervised_estimators_score_like_scikit_learn(name, ours, theirs, data, slack):
    Xtr, Xte, ytr, yte = data
    ours_score = ours().fit(Xtr, ytr).score(Xte, yte)
    theirs_score = theirs().fit(Xtr, ytr).score(Xte, yte)
    assert ours_score >= theirs_score - slack, (ours_score, theirs_score)


def test_kmeans_and_pca_match_scikit_learn():
    X_iris, _ = load_iris(return_X_y=True)
    ours = quorbin.KMeans(3, n_init=10, random_state=0).fit(X_iris).inertia_
    theirs = skc.KMeans(3, n_init=10, random_state=0).fit(X_iris).inertia_
    assert ours <= theirs * 1.01

    X_digits, _ = load_digits(return_X_y=True)
    ours = quorbin.PCA(10).fit(X_digits)
    theirs = skd.PCA(10).fit(X_digits)
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_, rtol=1e-8)


def test_the_core_module_fits_on_its_own():
    rng = np.random.default_rng(0)
    X = np.asfortranarray(rng.standard_normal((200, 3)))
    w = np.array([1.0, -2.0, 0.5])
    model = c_quorbin_core.LinearRegression()
    model.fit(X, X @ w + 3.0)
    np.testing.assert_allclose(model.predict(X), X @ w + 3.0, atol=1e-9)
