"""DecisionTreeClassification and RandomForestClassification against scikit-learn
(and the forest against scikit-learn-intelex, which has no single tree).

The forest's note gives the accuracy of each side on a held-out set as large
as the training set, from the same generator.
"""
import math

import numpy as np
from sklearn.datasets import make_classification
from sklearn.ensemble import RandomForestClassifier
from sklearn.tree import DecisionTreeClassifier

import c_quorbin_core as q
from harness import Case, Peer

UNLIMITED_LEAVES = 1 << 30


def _data(n, m, seed=0):
    X, y = make_classification(n_samples=n, n_features=m, n_informative=m // 2,
                               n_redundant=m // 4, n_classes=2, random_state=seed)
    # Ours reads feature-major (Fortran order); scikit-learn's trees prefer C order.
    return np.asfortranarray(X), np.ascontiguousarray(X, dtype=np.float32), y.astype(float)


def _fitted(model, X, y):
    model.fit(X, y)
    return model


def _accuracy_note(ours, theirs, Xf, Xc, y, which="train"):
    a = (ours.predict(Xf) == y).mean()
    b = (theirs.predict(Xc) == y).mean()
    return f"{which} acc {a:.4f} vs {b:.4f}"


def cases(scale):
    m = 20
    n_tree = max(2000, int(100_000 * scale))
    Xf, Xc, y = _data(n_tree, m)
    ours = lambda: _fitted(q.DecisionTreeClassification(  # noqa: E731
        10, 2, 256, max_leaf_nodes=UNLIMITED_LEAVES, max_features=0), Xf, y)
    theirs = lambda: _fitted(DecisionTreeClassifier(max_depth=10, random_state=0), Xc, y)  # noqa: E731
    yield Case(
        "DecisionTree depth 10, 256 bins", f"{n_tree}x{m}",
        ours_fit=ours, theirs_fit=theirs,
        ours_predict=lambda mdl: mdl.predict(Xf),
        theirs_predict=lambda mdl: mdl.predict(Xc),
        note=_accuracy_note(ours(), theirs(), Xf, Xc, y),
    )

    n_forest = max(2000, int(50_000 * scale))
    Xf, Xc, y = _data(2 * n_forest, m, seed=1)
    Xf_te, Xc_te, y_te = np.asfortranarray(Xf[n_forest:]), Xc[n_forest:], y[n_forest:]
    Xf, Xc, y = np.asfortranarray(Xf[:n_forest]), Xc[:n_forest], y[:n_forest]
    k = int(round(math.sqrt(m)))
    ours = lambda: _fitted(q.RandomForestClassification(  # noqa: E731
        100, 10, 1, 2, 0.0, UNLIMITED_LEAVES, 256, q.Gini, q.Histogram, k, random_seed=0), Xf, y)
    theirs = lambda: _fitted(RandomForestClassifier(  # noqa: E731
        100, max_depth=10, max_features="sqrt", n_jobs=-1, random_state=0), Xc, y)
    yield Case(
        "RandomForest 100 trees, depth 10", f"{n_forest}x{m}",
        ours_fit=ours, theirs_fit=theirs,
        ours_predict=lambda mdl: mdl.predict(Xf),
        theirs_predict=lambda mdl: mdl.predict(Xc),
        repeats=3,
        note=_accuracy_note(ours(), theirs(), Xf_te, Xc_te, y_te, "test"),
        peer=Peer("sklearnex.ensemble.RandomForestClassifier",
                  dict(n_estimators=100, max_depth=10, max_features="sqrt", n_jobs=-1,
                       random_state=0), Xc, y, predict="predict", predict_X=Xc,
                  score=(Xc_te, y_te)),
        peer_note=lambda info: f"intelex test acc {info['accuracy']:.4f}",
    )
    yield from front_cases(scale)


def front_cases(scale):
    """quorbin.DecisionTreeClassifier's splitter="random", ccp_alpha and
    monotonic_cst against scikit-learn's with the same settings; the note
    gives held-out accuracy and leaf counts."""
    import quorbin

    m = 20
    n = max(2000, int(50_000 * scale))
    X, _, y = _data(2 * n, m, seed=2)
    # Each side gets the memory order it reads fastest.
    Xtr, ytr, Xte, yte = np.asfortranarray(X[:n]), y[:n], np.asfortranarray(X[n:]), y[n:]
    Xc, Xc_te = np.ascontiguousarray(Xtr), np.ascontiguousarray(Xte)
    settings = [
        ("splitter random", dict(splitter="random", random_state=0)),
        ("ccp_alpha 1e-3", dict(ccp_alpha=1e-3, random_state=0)),
        ("monotonic_cst", dict(monotonic_cst=[1] + [0] * (m - 1), random_state=0)),
    ]
    for label, params in settings:
        ours = lambda p=params: _fitted(quorbin.DecisionTreeClassifier(**p), Xtr, ytr)  # noqa: E731
        theirs = lambda p=params: _fitted(DecisionTreeClassifier(**p), Xc, ytr)  # noqa: E731
        a, b = ours(), theirs()
        yield Case(
            f"DecisionTreeClassifier {label}", f"{n}x{m}",
            ours_fit=ours, theirs_fit=theirs,
            ours_predict=lambda mdl: mdl.predict(Xte),
            theirs_predict=lambda mdl: mdl.predict(Xc_te),
            note=(f"test acc {a.score(Xte, yte):.4f} vs {b.score(Xc_te, yte):.4f}, "
                  f"leaves {a.get_n_leaves()} vs {b.get_n_leaves()}"),
        )
