"""Decision tree and random forest: accuracy on a held-out quarter."""
import math

from sklearn.datasets import load_breast_cancer, load_digits, load_wine
from sklearn.ensemble import RandomForestClassifier
from sklearn.tree import DecisionTreeClassifier

import c_quorbin_core as q
from common import split_scaled, timed

UNLIMITED_LEAVES = 1 << 30


def rows():
    for dataset, loader in (("digits", load_digits), ("wine", load_wine),
                            ("breast_cancer", load_breast_cancer)):
        X, y = loader(return_X_y=True)
        Xtr, Xte, ytr, yte = split_scaled(X, y)
        k = int(round(math.sqrt(X.shape[1])))
        pairs = [
            ("DecisionTree(depth 10)",
             lambda: q.DecisionTreeClassification(10, 2, 256, max_leaf_nodes=UNLIMITED_LEAVES,
                                                  max_features=0),
             lambda: DecisionTreeClassifier(max_depth=10, random_state=0)),
            ("RandomForest(100 trees, depth 10)",
             lambda: q.RandomForestClassification(100, 10, 1, 2, 0.0, UNLIMITED_LEAVES, 256,
                                                  q.Gini, q.Histogram, k, random_seed=0),
             lambda: RandomForestClassifier(100, max_depth=10, n_jobs=-1, random_state=0)),
        ]
        for name, ours, theirs in pairs:
            t_ours, m_ours = timed(lambda: _fit(ours(), Xtr, ytr))
            t_sk, m_sk = timed(lambda: _fit(theirs(), Xtr, ytr))
            yield dict(estimator=name, dataset=dataset, metric="accuracy (test)",
                       ours=(m_ours.predict(Xte) == yte).mean(),
                       sklearn=(m_sk.predict(Xte) == yte).mean(),
                       fit_ours=t_ours, fit_sklearn=t_sk)


def _fit(model, X, y):
    model.fit(X, y)
    return model
