"""The quorbin package beside scikit-learn: each estimator with the same
hyperparameters on the same split of a bundled data set, as a user writes it
(plain NumPy input, any labels, a pipeline with a scaler)."""
import numpy as np
import sklearn.cluster as skc
import sklearn.decomposition as skd
import sklearn.ensemble as ske
import sklearn.linear_model as skl
import sklearn.tree as skt
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, load_iris, load_wine
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import quorbin
from common import timed


def _split(loader, stratify=True):
    X, y = loader(return_X_y=True)
    return train_test_split(X, y, test_size=0.25, random_state=0,
                            stratify=y if stratify else None)


def _pair(name, dataset, metric, ours, theirs, data, score):
    Xtr, Xte, ytr, yte = data
    t_ours, m_ours = timed(lambda: ours().fit(Xtr, ytr))
    t_sk, m_sk = timed(lambda: theirs().fit(Xtr, ytr))
    return dict(estimator=name, dataset=dataset, metric=metric,
                ours=score(m_ours, Xte, yte), sklearn=score(m_sk, Xte, yte),
                fit_ours=t_ours, fit_sklearn=t_sk)


def _scaled(est):
    return lambda: make_pipeline(StandardScaler(), est())


def _accuracy(model, X, y):
    return model.score(X, y)


def rows():
    diabetes = _split(load_diabetes, stratify=False)
    for name, ours, theirs in [
        ("quorbin.LinearRegression()", quorbin.LinearRegression, skl.LinearRegression),
        ("quorbin.Ridge(alpha=1.0)", quorbin.Ridge, skl.Ridge),
        ("quorbin.Lasso(alpha=0.05)", lambda: quorbin.Lasso(alpha=0.05),
         lambda: skl.Lasso(alpha=0.05)),
        ("quorbin.ElasticNet(alpha=0.01)", lambda: quorbin.ElasticNet(alpha=0.01),
         lambda: skl.ElasticNet(alpha=0.01)),
    ]:
        yield _pair(f"{name} in a pipeline", "diabetes", "R^2 (test)", _scaled(ours),
                    _scaled(theirs), diabetes, _accuracy)

    cancer = _split(load_breast_cancer)
    wine = _split(load_wine)
    # String labels: the classifiers encode them themselves.
    names = np.array(["barolo", "grignolino", "barbera"])
    wine_named = (wine[0], wine[1], names[wine[2]], names[wine[3]])
    yield _pair("quorbin.LogisticRegression() in a pipeline", "breast_cancer", "accuracy (test)",
                _scaled(quorbin.LogisticRegression), _scaled(skl.LogisticRegression), cancer,
                _accuracy)
    yield _pair("quorbin.LogisticRegression() one-vs-rest", "wine (str)", "accuracy (test)",
                _scaled(quorbin.LogisticRegression), _scaled(skl.LogisticRegression), wine_named,
                _accuracy)
    yield _pair("quorbin.DecisionTreeClassifier(max_depth=5)", "wine (str)", "accuracy (test)",
                lambda: quorbin.DecisionTreeClassifier(max_depth=5, random_state=0),
                lambda: skt.DecisionTreeClassifier(max_depth=5, random_state=0), wine_named,
                _accuracy)
    yield _pair("quorbin.RandomForestClassifier(100)", "breast_cancer", "accuracy (test)",
                lambda: quorbin.RandomForestClassifier(100, random_state=0),
                lambda: ske.RandomForestClassifier(100, random_state=0), cancer, _accuracy)
    if hasattr(quorbin, "SVC"):
        yield _pair("quorbin.SVC() in a pipeline", "breast_cancer", "accuracy (test)",
                    _scaled(quorbin.SVC), _scaled(__import__("sklearn.svm").svm.SVC), cancer,
                    _accuracy)

    X_iris, _ = load_iris(return_X_y=True)
    t_ours, km_ours = timed(lambda: quorbin.KMeans(3, n_init=10, random_state=0).fit(X_iris))
    t_sk, km_sk = timed(lambda: skc.KMeans(3, n_init=10, random_state=0).fit(X_iris))
    yield dict(estimator="quorbin.KMeans(3, n_init=10)", dataset="iris", metric="inertia",
               ours=km_ours.inertia_, sklearn=km_sk.inertia_, fit_ours=t_ours, fit_sklearn=t_sk)

    X_digits, _ = load_digits(return_X_y=True)
    t_ours, p_ours = timed(lambda: quorbin.PCA(10).fit(X_digits))
    t_sk, p_sk = timed(lambda: skd.PCA(10).fit(X_digits))
    yield dict(estimator="quorbin.PCA(10)", dataset="digits", metric="explained var ratio",
               ours=p_ours.explained_variance_ratio_.sum(),
               sklearn=p_sk.explained_variance_ratio_.sum(), fit_ours=t_ours, fit_sklearn=t_sk)
