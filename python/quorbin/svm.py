"""Support vector classification with scikit-learn's interface.

``SVC`` solves the dual problem of each pair of classes natively (sequential
minimal optimisation with second-order working-set selection, shrinking and
a bounded kernel-row cache) and keeps its fitted state as NumPy arrays, so a
fitted model pickles as plain data. Its parameters and fitted attributes
have scikit-learn's meanings.

``RFFClassifier`` is the random-feature approximation of the Gaussian kernel
(100 random cosine features and a linear machine on them), for data where
the exact kernel machine is too costly.
"""
from __future__ import annotations

import numbers
import warnings

import numpy as np
from sklearn.base import ClassifierMixin
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.utils import assert_all_finite, check_random_state, compute_class_weight
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import _ovr_decision_function, check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

import c_quorbin_core as _core
from quorbin import _bridge, _native
from quorbin._base import QuorbinEstimator, validated_sample_weight

__all__ = ["SVC", "RFFClassifier"]

_KERNELS = ("linear", "poly", "rbf", "sigmoid")


def _platt(decision, positive):
    """Sigmoid P(positive | f) = 1 / (1 + exp(A f + B)) fitted by the core's
    logistic regression on decision values f; returns (A, B)."""
    model = _core.LogisticRegression()
    model.fit(np.asfortranarray(decision.reshape(-1, 1)), positive.astype(np.float64))
    return -float(model.get_weights()[0]), -float(model.get_bias())


def _sigmoid(decision, A, B):
    z = A * decision + B
    # 1 / (1 + exp(z)) without overflow for large |z|.
    out = np.empty_like(z)
    pos = z >= 0
    ez = np.exp(-z[pos])
    out[pos] = ez / (1.0 + ez)
    out[~pos] = 1.0 / (1.0 + np.exp(z[~pos]))
    return out


def _couple(r, k):
    """Class probabilities from pairwise ones (Wu, Lin and Weng, "Probability
    estimates for multi-class classification by pairwise coupling", JMLR 5,
    2004, method 2). r[:, (i, j)] = P(i | i or j) in pair order."""
    n = r.shape[0]
    R = np.zeros((n, k, k))
    p = 0
    for i in range(k):
        for j in range(i + 1, k):
            R[:, i, j] = r[:, p]
            R[:, j, i] = 1.0 - r[:, p]
            p += 1
    # Q[t, t] = sum_{s != t} r_st^2 and Q[t, s] = -r_st r_ts, with
    # r_st = P(s | s or t); p minimises p^T Q p subject to sum p = 1, found
    # by the fixed-point iteration of the paper.
    Q = -R * np.transpose(R, (0, 2, 1))
    idx = np.arange(k)
    Q[:, idx, idx] = np.sum(R ** 2, axis=1)
    prob = np.full((n, k), 1.0 / k)
    eps = 0.005 / k
    Qp = np.einsum("nts,ns->nt", Q, prob)
    pQp = np.einsum("nt,nt->n", prob, Qp)
    # Each sample iterates until its own error is small, so that its result
    # does not depend on the other samples of the batch.
    live = np.arange(n)
    for _ in range(max(100, k)):
        err = np.max(np.abs(Qp[live] - pQp[live, None]), axis=1)
        live = live[err >= eps]
        if live.size == 0:
            break
        q, p, qp, pqp = Q[live], prob[live], Qp[live], pQp[live]
        for t in range(k):
            diff = (-qp[:, t] + pqp) / q[:, t, t]
            p[:, t] += diff
            pqp = (pqp + diff * (diff * q[:, t, t] + 2 * qp[:, t])) / (1 + diff) ** 2
            qp = (qp + diff[:, None] * q[:, t, :]) / (1 + diff)[:, None]
            p /= (1 + diff)[:, None]
        prob[live], Qp[live], pQp[live] = p, qp, pqp
    return prob


class SVC(ClassifierMixin, QuorbinEstimator):
    """C-support vector classification.

    Parameters
    ----------
    C : float, default=1.0
        Penalty of the hinge loss (upper bound of the dual multipliers).
    kernel : {"linear", "poly", "rbf", "sigmoid"}, default="rbf"
    degree : int, default=3
        Degree of the "poly" kernel (gamma <x, x'> + coef0)^degree.
    gamma : {"scale", "auto"} or float, default="scale"
        Kernel coefficient of "rbf", "poly" and "sigmoid": "scale" uses
        1 / (n_features * X.var()), "auto" 1 / n_features. With unequal
        sample weights, "scale" takes the variance of X's entries with each
        row weighted by its sample weight, so that integer weights equal
        repeated rows and a zero weight a dropped row (documented
        difference: scikit-learn takes the unweighted variance).
    coef0 : float, default=0.0
        Constant term of "poly" and "sigmoid".
    shrinking : bool, default=True
        Whether the solver shrinks the active set.
    probability : bool, default=False
        Fit Platt sigmoids on out-of-fold decision values of an internal
        5-fold cross-validation (seeded by ``random_state``) so that
        ``predict_proba`` is available.
    tol : float, default=1e-3
        Stop when the maximal violation of the optimality conditions is
        below tol.
    cache_size : float, default=200
        Memory for cached kernel rows, in MB.
    class_weight : dict, "balanced" or None, default=None
        Multiplies C per class.
    verbose : bool, default=False
        Accepted for compatibility; nothing is printed.
    max_iter : int, default=-1
        Bound on the solver iterations per pair of classes; -1 means
        max(10^7, 100 n). Hitting it raises a ``ConvergenceWarning``.
    decision_function_shape : {"ovr", "ovo"}, default="ovr"
    break_ties : bool, default=False
        With "ovr" and more than two classes, predict by the largest
        decision value instead of by votes.
    random_state : int, RandomState instance or None, default=None
        Seeds the cross-validation folds of ``probability``.

    ``fit(X, y, sample_weight)`` multiplies C per sample by its weight (and
    its class weight); a sample of weight zero cannot become a support
    vector. The weights are checked by scikit-learn's helper: negative,
    NaN or infinite weights, a wrong length, or weights summing to zero
    raise ValueError (documented difference: scikit-learn's SVC accepts
    negative weights and treats them as zero).
    """

    _parameter_constraints = {
        "C": [Interval(numbers.Real, 0.0, None, closed="neither")],
        "kernel": [StrOptions(set(_KERNELS))],
        # Bounded by the native int the degree is passed as.
        "degree": [Interval(numbers.Integral, 0, np.iinfo(np.int32).max, closed="both")],
        "gamma": [StrOptions({"scale", "auto"}), Interval(numbers.Real, 0.0, None, closed="left")],
        "coef0": [Interval(numbers.Real, None, None, closed="neither")],
        "shrinking": ["boolean"],
        "probability": ["boolean"],
        "tol": [Interval(numbers.Real, 0.0, None, closed="neither")],
        "cache_size": [Interval(numbers.Real, 0, None, closed="neither")],
        "class_weight": [StrOptions({"balanced"}), dict, None],
        "verbose": ["verbose"],
        "max_iter": [Interval(numbers.Integral, -1, np.iinfo(np.int64).max, closed="both")],
        "decision_function_shape": [StrOptions({"ovr", "ovo"})],
        "break_ties": ["boolean"],
        "random_state": ["random_state"],
    }

    def __init__(self, *, C=1.0, kernel="rbf", degree=3, gamma="scale", coef0=0.0,
                 shrinking=True, probability=False, tol=1e-3, cache_size=200,
                 class_weight=None, verbose=False, max_iter=-1,
                 decision_function_shape="ovr", break_ties=False, random_state=None):
        self.C = C
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.shrinking = shrinking
        self.probability = probability
        self.tol = tol
        self.cache_size = cache_size
        self.class_weight = class_weight
        self.verbose = verbose
        self.max_iter = max_iter
        self.decision_function_shape = decision_function_shape
        self.break_ties = break_ties
        self.random_state = random_state

    # ------------------------------------------------------------- fitting

    def _solve_pair(self, X, y_pm, upper, gamma):
        """Dual of one two-class problem: (support indices, coefficients,
        intercept, iterations, converged)."""
        if not np.any(upper[y_pm > 0] > 0):
            return np.zeros(0, np.int64), np.zeros(0), -1.0, 0, True
        if not np.any(upper[y_pm < 0] > 0):
            return np.zeros(0, np.int64), np.zeros(0), 1.0, 0, True
        r = _native.svm_fit_binary(
            np.asfortranarray(X), np.ascontiguousarray(y_pm, dtype=np.float64),
            np.ascontiguousarray(upper, dtype=np.float64), self.kernel, gamma,
            float(self.coef0), int(self.degree), float(self.tol), int(self.max_iter),
            float(self.cache_size), bool(self.shrinking))
        return r["support"], r["dual_coef"], r["intercept"], r["n_iter"], r["converged"]

    @staticmethod
    def _pairs(k):
        return [(i, j) for i in range(k) for j in range(i + 1, k)]

    def _fit_pairs(self, X, y, upper, k, gamma):
        """Every pairwise problem on (X, y) with per-sample bounds upper.
        Returns per pair (sample indices, coefficients on them, intercept)
        plus iteration counts and convergence flags. In a pair (i, j) class
        i is the positive side, except with two classes, where classes_[1]
        is, so that positive decision values mean classes_[1]."""
        out, iters, ok = [], [], []
        for i, j in self._pairs(k):
            mask = (y == i) | (y == j)
            rows = np.flatnonzero(mask)
            pos = i if k > 2 else j
            y_pm = np.where(y[rows] == pos, 1.0, -1.0)
            sv, coef, b, it, conv = self._solve_pair(X[rows], y_pm, upper[rows], gamma)
            out.append((rows[sv], coef, b))
            iters.append(it)
            ok.append(conv)
        return out, iters, ok

    def fit(self, X, y, sample_weight=None):
        """Fit on X (n_samples, n_features) and class labels y. A fit that
        fails or is interrupted leaves the estimator as it was."""
        with self._fitting():
            return self._fit(X, y, sample_weight)

    def _fit(self, X, y, sample_weight):
        X, y = validate_data(self, X, y, dtype=np.float64, order="F")
        check_classification_targets(y)
        classes, y_enc = np.unique(y, return_inverse=True)
        if len(classes) < 2:
            raise ValueError(
                f"The number of classes has to be greater than one; got {len(classes)} class")
        # As in libsvm, a sample of zero or negative weight is left out of
        # the fit (negative weights are accepted, unlike elsewhere).
        weights = None
        if sample_weight is not None:
            weights = _check_sample_weight(sample_weight, X, dtype=np.float64, copy=True)
            assert_all_finite(weights, input_name="sample_weight")
            if not np.any(weights > 0):
                raise ValueError("Invalid input - all samples have zero or negative weights.")
            weights = np.maximum(weights, 0.0)
        sample_weight = np.ones(X.shape[0]) if weights is None else weights
        class_weight = compute_class_weight(self.class_weight, classes=classes, y=y)
        upper = float(self.C) * sample_weight * class_weight[y_enc]
        upper = np.where(upper > 0, upper, 0.0)
        if len(np.unique(y_enc[upper > 0])) < 2:
            raise ValueError("Invalid input - all samples with positive weights belong to "
                             "the same class.")
        n, m = X.shape
        if self.gamma == "scale":
            if weights is None or weights.min() == weights.max():
                var = X.var()
            else:
                # The variance of the entries of X with each row weighted:
                # that of X with its rows repeated by integer weights.
                total = weights.sum() * m
                mean = (weights @ X).sum() / total
                var = (weights @ np.square(X - mean)).sum() / total
            gamma = 1.0 / (m * var) if var != 0 else 1.0
        elif self.gamma == "auto":
            gamma = 1.0 / m
        else:
            gamma = float(self.gamma)

        # Everything is computed before any attribute is set, so a fit that
        # fails (or is interrupted) leaves a fitted model as it was.
        k = len(classes)
        pairs, iters, ok = self._fit_pairs(X, y_enc, upper, k, gamma)

        # Support vectors: the union over pairs, grouped by class and in
        # sample order within each class.
        is_sv = np.zeros(n, bool)
        for rows, _, _ in pairs:
            is_sv[rows] = True
        support = np.concatenate([np.flatnonzero(is_sv & (y_enc == c))
                                  for c in range(len(classes))]).astype(np.int32)
        position = np.full(n, -1, np.int64)
        position[support] = np.arange(len(support))
        P = len(pairs)
        pair_coef = np.zeros((len(support), P))
        intercept = np.empty(P)
        dual = np.zeros((k - 1, len(support)))
        for p, ((i, j), (rows, coef, b)) in enumerate(zip(self._pairs(k), pairs)):
            pair_coef[position[rows], p] = coef
            intercept[p] = b
            if k > 2:
                # Coefficients of class i's vectors in row j - 1, of class
                # j's vectors in row i.
                cls = y_enc[rows]
                dual[j - 1, position[rows[cls == i]]] = coef[cls == i]
                dual[i, position[rows[cls == j]]] = coef[cls == j]
        if k == 2:
            dual[0] = pair_coef[:, 0]

        probA, probB = (self._fit_probability(X, y_enc, upper, k, gamma) if self.probability
                        else (np.zeros(0), np.zeros(0)))

        self.classes_ = classes
        self._gamma = gamma
        self.class_weight_ = class_weight
        self.support_ = support
        self.support_vectors_ = np.ascontiguousarray(X[support])
        self.n_support_ = np.bincount(y_enc[support], minlength=k).astype(np.int32)
        self.dual_coef_ = dual
        self.intercept_ = intercept
        self._pair_coef = pair_coef
        self.n_iter_ = np.asarray(iters, dtype=np.int32)
        self.fit_status_ = 0 if all(ok) else 1
        self.shape_fit_ = X.shape
        self.probA_, self.probB_ = probA, probB
        if self.fit_status_:
            warnings.warn(f"Solver terminated early (max_iter={self.max_iter}). Consider "
                          "pre-processing your data with StandardScaler or MinMaxScaler.",
                          ConvergenceWarning)
        return self

    def _fit_probability(self, X, y, upper, k, gamma):
        """Platt sigmoids per pair on out-of-fold decision values of a
        5-fold cross-validation with shuffled folds: (A, B) arrays."""
        rng = check_random_state(self.random_state)
        A, B = [], []
        for i, j in self._pairs(k):
            rows = np.flatnonzero((y == i) | (y == j))
            pos = i if k > 2 else j
            y_pm = np.where(y[rows] == pos, 1.0, -1.0)
            order = rng.permutation(len(rows))
            folds = np.array_split(order, min(5, len(rows)))
            dec = np.zeros(len(rows))
            for test in folds:
                train = np.setdiff1d(order, test, assume_unique=True)
                yt, ut = y_pm[train], upper[rows[train]]
                if not (np.any(ut[yt > 0] > 0) and np.any(ut[yt < 0] > 0)):
                    # One class only in this fold's training part.
                    dec[test] = 1.0 if np.any(ut[yt > 0] > 0) else -1.0
                    continue
                sv, coef, b, _, _ = self._solve_pair(X[rows[train]], yt, ut, gamma)
                SV = np.asfortranarray(X[rows[train][sv]])
                dec[test] = _native.svm_decision(
                    np.asfortranarray(X[rows[test]]), SV, coef.reshape(-1, 1), np.array([b]),
                    self.kernel, gamma, float(self.coef0), int(self.degree))[:, 0]
            a, bb = _platt(dec, y_pm > 0)
            A.append(a)
            B.append(bb)
        return np.asarray(A), np.asarray(B)

    # ---------------------------------------------------------- prediction

    def _pair_decision(self, X):
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, order="F", reset=False)
        return _native.svm_decision(X, np.asfortranarray(self.support_vectors_),
                                    self._pair_coef, self.intercept_, self.kernel, self._gamma,
                                    float(self.coef0), int(self.degree))

    def decision_function(self, X):
        """Decision values: (n,) with two classes (positive means
        classes_[1]); otherwise (n, k) one-vs-rest scores with "ovr", or the
        (n, k (k - 1) / 2) pairwise values with "ovo" (positive means the
        first class of the pair)."""
        dec = self._pair_decision(X)
        if len(self.classes_) == 2:
            return dec[:, 0]
        if self.decision_function_shape == "ovr":
            return _ovr_decision_function(dec < 0, -dec, len(self.classes_))
        return dec

    def predict(self, X):
        """Class labels: by sign with two classes, by one-vs-one votes
        otherwise (ties to the lowest class index)."""
        if self.break_ties and self.decision_function_shape == "ovo":
            raise ValueError("break_ties must be False when decision_function_shape is 'ovo'")
        dec = self._pair_decision(X)
        k = len(self.classes_)
        if k == 2:
            return self.classes_[(dec[:, 0] >= 0).astype(int)]
        if self.break_ties:
            return self.classes_[np.argmax(_ovr_decision_function(dec < 0, -dec, k), axis=1)]
        votes = np.zeros((dec.shape[0], k), np.int64)
        for p, (i, j) in enumerate(self._pairs(k)):
            win = dec[:, p] > 0
            votes[win, i] += 1
            votes[~win, j] += 1
        return self.classes_[np.argmax(votes, axis=1)]

    def _check_proba(self):
        if not self.probability:
            raise AttributeError("predict_proba is not available when probability=False")
        return True

    @available_if(_check_proba)
    def predict_proba(self, X):
        """Class probabilities (n, k) from the Platt sigmoids, coupled over
        the pairs with more than two classes."""
        dec = self._pair_decision(X)
        if self.probA_.size == 0:
            raise NotFittedError(
                "predict_proba is not available when fitted with probability=False")
        r = _sigmoid(dec, self.probA_[None, :], self.probB_[None, :])
        r = np.clip(r, 1e-7, 1 - 1e-7)
        if len(self.classes_) == 2:
            return np.column_stack([1.0 - r[:, 0], r[:, 0]])
        return _couple(r, len(self.classes_))

    @available_if(_check_proba)
    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))

    @property
    def coef_(self):
        """Primal weights (only for the linear kernel), one row per pair."""
        if self.kernel != "linear":
            raise AttributeError("coef_ is only available when using a linear kernel")
        check_is_fitted(self)
        coef = self._pair_coef.T @ self.support_vectors_
        # Derived from the dual model: writing into it would change nothing.
        coef.flags.writeable = False
        return coef


class RFFClassifier(ClassifierMixin, QuorbinEstimator):
    """Linear support vector machine on 100 random Fourier features of the
    Gaussian kernel exp(-gamma |x - x'|^2) (the random feature map of the
    core's approximate SVMClassification, drawn from its fixed seed). Two
    classes only; the fitted map and weights are kept as NumPy arrays.

    The machine minimises 1/2 |w|^2 + C sum_i max(0, 1 - y_i (w . z_i + b))
    over the mapped samples z_i by dual coordinate descent, natively, the
    intercept b being the weight of a constant feature of value 1 (so it is
    regularised with the weights, as in scikit-learn's
    ``LinearSVC(loss="hinge")``; the core class leaves it unregularised).
    Each pass over the samples costs O(n D), so the fit grows linearly with
    the number of samples.

    Parameters
    ----------
    C : float, default=1.0
        Penalty of the hinge loss; finite and > 0.
    gamma : {"scale", "auto"} or float, default="scale"
        Kernel coefficient: "scale" uses 1 / (n_features * X.var()) (1 when
        X is constant), "auto" 1 / n_features; a float must be >= 0.
    tol : float, default=1e-3
        Stop when the projected gradient of the dual spreads by at most tol
        over a pass through every sample.
    max_passes : int, default=1000
        Bound on the passes over the samples (the counterpart of
        ``LinearSVC``'s ``max_iter``); reaching it raises a
        ``ConvergenceWarning``. ``n_iter_`` holds the passes run.
    """

    _parameter_constraints = {
        "C": [Interval(numbers.Real, 0.0, None, closed="neither")],
        "gamma": [StrOptions({"scale", "auto"}), Interval(numbers.Real, 0.0, None, closed="left")],
        "tol": [Interval(numbers.Real, 0.0, None, closed="neither")],
        "max_passes": [Interval(numbers.Integral, 1, np.iinfo(np.int32).max, closed="both")],
    }

    def __init__(self, *, C=1.0, gamma="scale", tol=1e-3, max_passes=1000):
        self.C = C
        self.gamma = gamma
        self.tol = tol
        self.max_passes = max_passes

    def fit(self, X, y):
        """Fit on X (n_samples, n_features) and two-class labels y. A fit
        that fails or is interrupted leaves the estimator as it was."""
        with self._fitting():
            return self._fit(X, y)

    def _fit(self, X, y):
        X, y = validate_data(self, X, y, dtype=np.float64, order="F")
        check_classification_targets(y)
        classes, y_enc = np.unique(y, return_inverse=True)
        if len(classes) != 2:
            if len(classes) > 2:
                raise ValueError("Only binary classification is supported. RFFClassifier "
                                 f"needs exactly two classes; got {len(classes)}")
            raise ValueError("RFFClassifier needs exactly two classes; got 1 class")
        m = X.shape[1]
        if self.gamma == "scale":
            var = X.var()
            gamma = 1.0 / (m * var) if var > 0 and np.isfinite(var) else 1.0
        elif self.gamma == "auto":
            gamma = 1.0 / m
        else:
            gamma = float(self.gamma)
        if not np.isfinite(gamma):
            raise ValueError(f"gamma {gamma!r} is not finite (X has a tiny variance); pass a "
                             "float gamma")
        r = _bridge.svm_fit_random_features(
            X, np.where(y_enc == 1, 1.0, -1.0), gamma, float(self.C), float(self.tol),
            int(self.max_passes))
        self.classes_ = classes
        self.random_weights_ = r["random_weights"]
        self.random_offset_ = r["random_offset"]
        self.coef_ = r["coef"]
        self.intercept_ = float(r["intercept"])
        self.gamma_ = gamma
        self.n_iter_ = int(r["n_iter"])
        if not r["converged"]:
            warnings.warn(f"RFFClassifier did not converge within max_passes="
                          f"{self.max_passes} passes; increase max_passes.", ConvergenceWarning)
        return self

    def decision_function(self, X):
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        D = self.random_offset_.size
        Z = np.sqrt(2.0 / D) * np.cos(X @ self.random_weights_.T + self.random_offset_)
        return Z @ self.coef_ + self.intercept_

    def predict(self, X):
        dec = self.decision_function(X)
        return self.classes_[(dec >= 0).astype(int)]

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags
