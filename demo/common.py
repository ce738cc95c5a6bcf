"""Shared helpers for the demo rows."""
import time

import numpy as np
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler


def timed(fn):
    """Best of three wall-clock times of fn() (seconds) and its last result."""
    best, out = float("inf"), None
    for _ in range(3):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def split_scaled(X, y, seed=0, stratify=True):
    """Standardised train/test split; X parts returned in Fortran order for Quorbin."""
    Xtr, Xte, ytr, yte = train_test_split(
        X, y, test_size=0.25, random_state=seed, stratify=y if stratify else None)
    scaler = StandardScaler().fit(Xtr)
    Xtr, Xte = scaler.transform(Xtr), scaler.transform(Xte)
    return np.asfortranarray(Xtr), np.asfortranarray(Xte), ytr.astype(float), yte.astype(float)
