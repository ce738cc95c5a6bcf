"""Side-by-side timing of Quorbin and scikit-learn on the same data.

Each benchmark module (benchmarks/cases_*.py) defines ``cases(scale)`` that
yields ``Case`` objects. Both sides are timed in the same process, repeats
interleaved (ours, theirs, ours, theirs, ...), and the median is reported
together with the ratio ours/theirs. Peak memory is the rise of the
process's resident high-water mark during one fit (Linux only).
"""
from __future__ import annotations

import dataclasses
import statistics
import time
from typing import Any, Callable, Optional


@dataclasses.dataclass
class Case:
    name: str  # estimator and setting, e.g. "RidgeRegression"
    size: str  # data size, e.g. "200000x50"
    ours_fit: Callable[[], Any]  # fits and returns a fitted model
    theirs_fit: Callable[[], Any]
    ours_predict: Optional[Callable[[Any], Any]] = None  # takes the fitted model
    theirs_predict: Optional[Callable[[Any], Any]] = None
    repeats: int = 5
    note: str = ""
    # Optional per-side "work units" (e.g. iterations) to report time per unit.
    ours_units: Optional[Callable[[Any], float]] = None
    theirs_units: Optional[Callable[[Any], float]] = None


def _rss_kib(field: str) -> Optional[int]:
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def peak_memory_mib(fn: Callable[[], Any]) -> Optional[float]:
    """Rise of the resident high-water mark while fn runs, in MiB."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")  # resets VmHWM to the current RSS
    except OSError:
        return None
    base = _rss_kib("VmRSS")
    result = fn()
    peak = _rss_kib("VmHWM")
    del result
    if base is None or peak is None:
        return None
    return max(0.0, (peak - base) / 1024.0)


def _timed(fn: Callable[[], Any]):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def run_case(case: Case) -> dict:
    fit_ours, fit_theirs, pred_ours, pred_theirs = [], [], [], []
    units_ours, units_theirs = [], []
    for _ in range(case.repeats):
        for side in ("ours", "theirs"):
            fit = case.ours_fit if side == "ours" else case.theirs_fit
            pred = case.ours_predict if side == "ours" else case.theirs_predict
            units = case.ours_units if side == "ours" else case.theirs_units
            t, model = _timed(fit)
            u = units(model) if units else 1.0
            (fit_ours if side == "ours" else fit_theirs).append(t / u)
            (units_ours if side == "ours" else units_theirs).append(u)
            if pred is not None:
                tp, _ = _timed(lambda: pred(model))
                (pred_ours if side == "ours" else pred_theirs).append(tp)
            del model
    row = {
        "name": case.name,
        "size": case.size,
        "fit_ours": statistics.median(fit_ours),
        "fit_theirs": statistics.median(fit_theirs),
        "note": case.note,
    }
    row["fit_ratio"] = row["fit_ours"] / row["fit_theirs"]
    if case.ours_units or case.theirs_units:
        row["units"] = (statistics.median(units_ours), statistics.median(units_theirs))
    if pred_ours and pred_theirs:
        row["pred_ours"] = statistics.median(pred_ours)
        row["pred_theirs"] = statistics.median(pred_theirs)
        row["pred_ratio"] = row["pred_ours"] / row["pred_theirs"]
    row["mem_ours"] = peak_memory_mib(case.ours_fit)
    row["mem_theirs"] = peak_memory_mib(case.theirs_fit)
    return row


def format_row(row: dict) -> str:
    def ms(v):
        return f"{v * 1e3:9.2f}"

    def mem(v):
        return "      n/a" if v is None else f"{v:9.1f}"

    pred = "" if "pred_ratio" not in row else (
        f"{ms(row['pred_ours'])} {ms(row['pred_theirs'])} {row['pred_ratio']:6.2f}x")
    pred = pred or " " * 27
    units = ""
    if "units" in row:
        units = f"  per-iter (iters {row['units'][0]:g} vs {row['units'][1]:g})"
    return (f"{row['name']:<34} {row['size']:>12} {ms(row['fit_ours'])} {ms(row['fit_theirs'])} "
            f"{row['fit_ratio']:6.2f}x {pred} {mem(row['mem_ours'])} {mem(row['mem_theirs'])}"
            f"{units}{'  ' + row['note'] if row['note'] else ''}")


HEADER = (f"{'estimator':<34} {'size':>12} {'fit ours':>9} {'fit sk':>9} {'ratio':>7} "
          f"{'pred ours':>9} {'pred sk':>9} {'ratio':>7} {'MiB ours':>9} {'MiB sk':>9}")
