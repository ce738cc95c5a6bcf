"""quorbin.svm.SVC against scikit-learn's SVC (rbf, C = 1, gamma "scale" on
standardised make_classification data, n = 5,000 and 20,000 x 20, and
50,000 x 20 when QUORBIN_BENCH_SVM_LARGE=1 is set: that row takes minutes):
fit, predict on a test set as large as the training set, and peak memory;
the note gives both test accuracies and the relative gap of the dual
objectives.

quorbin.svm.RFFClassifier against RBFSampler + LinearSVC (hinge and squared
hinge) at 2,000 and 50,000 x 20.

SVMClassification against scikit-learn's SVC (same kernel, C and gamma) at
two sizes, so that the growth of the fit time from n = 2,000 to 5,000 shows,
and the random feature map against SVC and against RBFSampler + LinearSVC.

The note of each row gives the held-out accuracy of both sides (one fit each,
on a test set as large as the training set) and how our sweep loop ended.
The exact-kernel rows also run scikit-learn-intelex's SVC with the same
settings.
"""
import os

import numpy as np
from sklearn.datasets import make_classification
from sklearn.kernel_approximation import RBFSampler
from sklearn.pipeline import make_pipeline
from sklearn.svm import SVC, LinearSVC

import c_quorbin_core as q
from harness import Case, Peer
from quorbin.svm import SVC as QuorbinSVC
from quorbin.svm import RFFClassifier

M = 20


def _data(n, seed=0):
    X, y = make_classification(n_samples=2 * n, n_features=M, n_informative=10,
                               random_state=seed)
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    y = np.where(y > 0, 1.0, -1.0)
    Xtr, Xte, ytr, yte = X[:n], X[n:], y[:n], y[n:]
    return (np.asfortranarray(Xtr), np.ascontiguousarray(Xtr), np.asfortranarray(Xte),
            np.ascontiguousarray(Xte), ytr, yte)


def _fitted(model, X, y):
    model.fit(X, y)
    return model


def _note(ours, theirs, Xf_te, Xc_te, yte):
    acc_ours = np.mean(ours.predict(Xf_te) == yte)
    acc_theirs = np.mean(theirs.predict(Xc_te) == yte)
    return (f"acc {acc_ours:.3f} vs {acc_theirs:.3f}; "
            f"{ours.get_stop_reason()} after {ours.get_n_sweeps()} sweeps")


def _dual_objective(model, X):
    """1/2 c^T K c - sum |c| of a fitted two-class model (rbf kernel)."""
    SV = X[model.support_]
    c = model.dual_coef_[0]
    sq = (SV ** 2).sum(1)
    quad = 0.0
    for b in range(0, len(SV), 2000):  # row blocks: no n_SV x n_SV table
        K = np.exp(-model._gamma * np.maximum(sq[b:b + 2000, None] + sq[None, :]
                                              - 2 * SV[b:b + 2000] @ SV.T, 0))
        quad += c[b:b + 2000] @ K @ c
    return 0.5 * quad - np.abs(c).sum()


def svc_cases(scale):
    sizes = [(5000, 3), (20000, 1)]
    if os.environ.get("QUORBIN_BENCH_SVM_LARGE") == "1":
        sizes.append((50000, 1))
    for full_n, repeats in sizes:
        n = max(200, int(full_n * scale))
        _, Xtr, _, Xte, y, yte = _data(n)
        ours, theirs = QuorbinSVC().fit(Xtr, y), SVC().fit(Xtr, y)
        o, t = _dual_objective(ours, Xtr), _dual_objective(theirs, Xtr)
        note = (f"acc {np.mean(ours.predict(Xte) == yte):.4f} vs "
                f"{np.mean(theirs.predict(Xte) == yte):.4f}; dual objective gap "
                f"{abs(o - t) / abs(t):.1e}; SVs {len(ours.support_)} vs {len(theirs.support_)}")
        yield Case(
            "SVC rbf C=1 gamma=scale", f"{n}x{M}",
            ours_fit=lambda Xtr=Xtr, y=y: QuorbinSVC().fit(Xtr, y),
            theirs_fit=lambda Xtr=Xtr, y=y: SVC().fit(Xtr, y),
            ours_predict=lambda mdl, Xte=Xte: mdl.predict(Xte),
            theirs_predict=lambda mdl, Xte=Xte: mdl.predict(Xte),
            repeats=repeats,
            note=note,
            peer=Peer("sklearnex.svm.SVC", {}, Xtr, y, predict="predict", predict_X=Xte,
                      score=(Xte, yte)),
            peer_note=lambda info: f"intelex acc {info['accuracy']:.4f}",
        )


def rff_cases(scale):
    """quorbin.svm.RFFClassifier (100 random features, C = 1) against
    RBFSampler (100 components, the same gamma) + LinearSVC with the same C:
    with the hinge loss (the problem RFFClassifier solves) and with
    LinearSVC's default squared hinge. The note gives the held-out accuracies
    and the passes / iterations."""
    for full_n in (2000, 50000):
        n = max(200, int(full_n * scale))
        _, Xtr, _, Xte, y, yte = _data(n)
        gamma = 1.0 / (M * Xtr.var())  # RFFClassifier's "scale"
        for loss in ("hinge", "squared_hinge"):
            def theirs(loss=loss):
                return make_pipeline(RBFSampler(gamma=gamma, n_components=100, random_state=0),
                                     LinearSVC(C=1.0, loss=loss)).fit(Xtr, y)

            ours_model, theirs_model = RFFClassifier(C=1.0).fit(Xtr, y), theirs()
            note = (f"acc {ours_model.score(Xte, yte):.4f} vs {theirs_model.score(Xte, yte):.4f}; "
                    f"passes {ours_model.n_iter_} vs iterations {theirs_model[-1].n_iter_}")
            yield Case(
                f"RFFClassifier C=1 vs RBFSampler + LinearSVC {loss}", f"{n}x{M}",
                ours_fit=lambda: RFFClassifier(C=1.0).fit(Xtr, y),
                theirs_fit=theirs,
                ours_predict=lambda mdl, Xte=Xte: mdl.predict(Xte),
                theirs_predict=lambda mdl, Xte=Xte: mdl.predict(Xte),
                repeats=3,
                note=note,
            )


def cases(scale):
    yield from svc_cases(scale)
    yield from rff_cases(scale)
    for full_n in (2000, 5000):
        n = max(200, int(full_n * scale))
        Xf, Xc, Xf_te, Xc_te, y, yte = _data(n)
        gamma = 1.0 / (M * Xf.var())  # what gamma_scale computes (SVC's "scale")
        size = f"{n}x{M}"
        svc = {"rbf C=1": dict(C=1.0, kernel="rbf", gamma=gamma),
               "linear C=0.01": dict(C=0.01, kernel="linear"),
               # Our polynomial kernel has no scale factor: SVC's gamma = 1.
               "poly C=0.01": dict(C=0.01, kernel="poly", gamma=1.0, coef0=0.0, degree=3)}
        settings = [
            # name, our kernel, C, approx, scikit-learn model
            ("rbf C=1", "rbf", 1.0, False, lambda: SVC(**svc["rbf C=1"])),
            ("linear C=0.01", "linear", 0.01, False, lambda: SVC(**svc["linear C=0.01"])),
            ("poly C=0.01", "poly", 0.01, False, lambda: SVC(**svc["poly C=0.01"])),
            # The random feature map with a linear machine on the 100 mapped
            # features, against the exact kernel and against the same idea in
            # scikit-learn; then the Gaussian kernel on the mapped features.
            ("linear approx C=1 vs SVC rbf", "linear", 1.0, True,
             lambda: SVC(C=1.0, kernel="rbf", gamma=gamma)),
            ("linear approx C=1 vs RBFSampler", "linear", 1.0, True,
             lambda: make_pipeline(RBFSampler(gamma=gamma, n_components=100, random_state=0),
                                   LinearSVC(C=1.0))),
            ("rbf approx C=1 vs SVC rbf", "rbf", 1.0, True,
             lambda: SVC(C=1.0, kernel="rbf", gamma=gamma)),
        ]
        for name, kernel, C, approx, theirs in settings:
            def ours(kernel=kernel, C=C, approx=approx):
                return _fitted(q.SVMClassification(C, 1e-3, 100, kernel, approx_kernel=approx),
                               Xf, y)

            note = _note(ours(), _fitted(theirs(), Xc, y), Xf_te, Xc_te, yte)
            yield Case(
                f"SVMClassification {name}", size,
                ours_fit=ours,
                theirs_fit=lambda theirs=theirs: _fitted(theirs(), Xc, y),
                ours_predict=lambda mdl: mdl.predict(Xf_te),
                theirs_predict=lambda mdl: mdl.predict(Xc_te),
                repeats=3,
                note=note,
                peer=None if name not in svc else Peer(
                    "sklearnex.svm.SVC", svc[name], Xc, y, predict="predict", predict_X=Xc_te,
                    score=(Xc_te, yte)),
                peer_note=lambda info: f"intelex acc {info['accuracy']:.3f}",
            )
