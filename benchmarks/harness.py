"""Side-by-side timing of Quorbin, scikit-learn and scikit-learn-intelex.

Each benchmark module (benchmarks/cases_*.py) defines ``cases(scale)`` that
yields ``Case`` objects. Ours and scikit-learn run in this process; the
intelex side (``Case.peer``) runs in a separate worker process (peer.py, in
the benchmark environment) that holds its own copy of the data. Repeats are
interleaved (ours, scikit-learn, intelex, ours, ...) and medians reported.
The ratio is ours / the faster of the two peers. Peak memory is the rise of
each process's resident high-water mark during one fit (Linux only).

A case may describe the least work its fit must do (``Case.work``): the
row then also gives the machine's limit (that work at the dense-product
rate and memory bandwidth measured at the start of the run) and our
distance to it.
"""
from __future__ import annotations

import dataclasses
import math
import os
import pickle
import statistics
import struct
import subprocess
import sys
import time
from typing import Any, Callable, Optional


@dataclasses.dataclass
class Peer:
    """A scikit-learn-intelex estimator, rebuilt and fitted in the worker process.

    ``estimator`` is a dotted class path, ``params`` its keyword arguments.
    ``units`` names a fitted attribute divided into the fit time (e.g.
    "n_iter_"); ``score`` is a held-out (X, y) whose accuracy is reported;
    ``attrs`` are fitted attributes sent back once (for notes).
    """
    estimator: str
    params: dict
    X: Any
    y: Any = None
    predict: Optional[str] = None  # method name, e.g. "predict"
    predict_X: Any = None
    units: Optional[str] = None
    score: Optional[tuple] = None
    attrs: tuple = ()


@dataclasses.dataclass
class Work:
    """The least work one fit (or one iteration, with per-iteration timing) does."""
    flops: float = 0.0
    bytes: float = 0.0  # bytes that must be read from memory
    kernel: str = "dgemm"  # the dense product whose measured rate bounds the flops
    what: str = ""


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
    peer: Optional[Peer] = None
    # Turns the worker's report (accuracy, attributes) into a note fragment.
    peer_note: Optional[Callable[[dict], str]] = None
    work: Optional[Work] = None
    # Paired timing, for rows whose two sides do the same native work (the
    # package's overhead over the core): each repeat times both sides back to
    # back, in alternating order, and the row also reports the median of the
    # per-repeat ratios, which load that drifts between repeats leaves
    # unbiased (see `run_case`).
    paired: bool = False


# ---------------------------------------------------------------- memory

def _rss_kib(field: str) -> Optional[int]:
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _release_free_memory() -> None:
    """Hand freed heap memory back to the system, so that a later allocation
    shows in the resident size instead of reusing pages already counted."""
    import ctypes
    import gc
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def peak_memory_mib(fn: Callable[[], Any]) -> Optional[float]:
    """Rise of the resident high-water mark while fn runs, in MiB."""
    _release_free_memory()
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


# ---------------------------------------------------------------- peer process

def send(stream, obj) -> None:
    data = pickle.dumps(obj, protocol=5)
    stream.write(struct.pack("<Q", len(data)))
    stream.write(data)
    stream.flush()


def receive(stream):
    head = stream.read(8)
    if len(head) < 8:
        raise EOFError("peer process closed its pipe")
    (size,) = struct.unpack("<Q", head)
    return pickle.loads(stream.read(size))


class PeerProcess:
    """The intelex worker: a child interpreter from the benchmark environment.

    It is a separate process so that each library runs on the oneTBB and
    OpenBLAS it was built with: the intelex wheel ships a newer oneTBB under
    the same soname, which would otherwise replace ours in this process.
    """

    def __init__(self, python: str):
        worker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer.py")
        self.proc = subprocess.Popen([python, worker], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self._sent: dict = {}  # id(array) -> array, kept alive so ids stay unique
        hello = self._call(("hello",))
        self.version = hello["version"]

    def _call(self, msg):
        send(self.proc.stdin, msg)
        reply = receive(self.proc.stdout)
        if isinstance(reply, dict) and "error" in reply:
            raise RuntimeError(f"intelex worker: {reply['error']}")
        return reply

    def _ref(self, array):
        """The worker's key for an array, sending it the first time."""
        if array is None:
            return None
        key = id(array)
        if key not in self._sent:
            self._call(("data", key, array))
            self._sent[key] = array
        return key

    def setup(self, peer: Peer) -> dict:
        score = None if peer.score is None else (self._ref(peer.score[0]), self._ref(peer.score[1]))
        spec = dict(estimator=peer.estimator, params=peer.params, X=self._ref(peer.X),
                    y=self._ref(peer.y), predict=peer.predict,
                    predict_X=self._ref(peer.predict_X), units=peer.units, score=score,
                    attrs=tuple(peer.attrs))
        return self._call(("setup", spec))

    def fit(self) -> dict:
        return self._call(("fit",))

    def memory(self) -> Optional[float]:
        return self._call(("memory",))["mib"]

    def forget(self) -> None:
        """Drop the worker's copies of every array sent so far."""
        self._call(("forget",))
        self._sent.clear()

    def close(self) -> None:
        try:
            send(self.proc.stdin, ("quit",))
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=30)


# ---------------------------------------------------------------- machine limits

class _Blas:
    """The CBLAS entry points of one OpenBLAS library under their plain names
    (scipy-openblas prefixes every symbol with ``scipy_``)."""

    def __init__(self, lib, prefix):
        self._lib, self._prefix = lib, prefix

    def __getattr__(self, name):
        return getattr(self._lib, self._prefix + name)


def _blas():
    """cblas_dgemm / cblas_dsyrk of the OpenBLAS our extension links, via ctypes."""
    import ctypes

    from quorbin import _native
    try:
        lib = ctypes.CDLL(_native.runtime_libraries()["openblas"])
    except OSError:
        return None
    for prefix in ("scipy_", ""):
        try:
            getattr(lib, prefix + "cblas_dgemm"), getattr(lib, prefix + "cblas_dsyrk")
            return _Blas(lib, prefix)
        except AttributeError:
            continue
    return None


def measure_machine(repeats: int = 5) -> dict:
    """Best dgemm and dsyrk rates (FLOP/s) and read bandwidth (B/s) seen.

    The best of several tries: the limit is what the machine can do, and on a
    shared machine the slower tries measure the neighbours.
    """
    import ctypes
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np

    out = {"dgemm": math.nan, "dsyrk": math.nan, "bandwidth": math.nan, "blas": "n/a"}
    lib = _blas()
    rng = np.random.default_rng(0)
    if lib is not None:
        p = ctypes.POINTER(ctypes.c_double)
        A = np.asfortranarray(rng.standard_normal((1500, 1500)))
        B = np.asfortranarray(rng.standard_normal((1500, 1500)))
        C = np.zeros((1500, 1500), order="F")
        T = np.asfortranarray(rng.standard_normal((2000, 1000)))
        G = np.zeros((1000, 1000), order="F")
        ptr = lambda a: a.ctypes.data_as(p)  # noqa: E731
        # Column-major enums: 102 ColMajor, 111 NoTrans, 112 Trans, 121 Upper.
        dgemm = lambda: lib.cblas_dgemm(102, 111, 111, 1500, 1500, 1500, ctypes.c_double(1.0),  # noqa: E731
                                        ptr(A), 1500, ptr(B), 1500, ctypes.c_double(0.0), ptr(C),
                                        1500)
        # T^T T: 1000 x 1000 from 2000 rows, in cache-sized panels (compute-bound).
        dsyrk = lambda: lib.cblas_dsyrk(102, 121, 112, 1000, 2000, ctypes.c_double(1.0),  # noqa: E731
                                        ptr(T), 2000, ctypes.c_double(0.0), ptr(G), 1000)
        out["dgemm"] = 2.0 * 1500 ** 3 / min(_timed(dgemm)[0] for _ in range(repeats))
        out["dsyrk"] = 2000.0 * 1000 * 1001 / min(_timed(dsyrk)[0] for _ in range(repeats))
        try:
            lib.openblas_get_num_threads.restype = ctypes.c_int
            out["blas"] = f"OpenBLAS, {lib.openblas_get_num_threads()} threads"
        except AttributeError:
            out["blas"] = "OpenBLAS"
    # Read bandwidth: sums over a 256 MiB array on 1 and on all usable CPUs
    # (NumPy's reductions release the interpreter lock).
    V = rng.standard_normal(32 * 1024 * 1024)
    workers = len(os.sched_getaffinity(0))
    parts = np.array_split(V, workers)
    best = math.inf
    with ThreadPoolExecutor(workers) as pool:
        for _ in range(repeats):
            best = min(best, _timed(lambda: V.sum())[0],
                       _timed(lambda: list(pool.map(np.sum, parts)))[0])
    out["bandwidth"] = V.nbytes / best
    return out


def machine_line(machine: dict) -> str:
    return (f"machine: dgemm {machine['dgemm'] / 1e9:.1f} GFLOP/s, "
            f"dsyrk {machine['dsyrk'] / 1e9:.1f} GFLOP/s, "
            f"read {machine['bandwidth'] / 1e9:.1f} GB/s ({machine['blas']}; "
            f"{len(os.sched_getaffinity(0))} CPUs usable, load average "
            f"{os.getloadavg()[0]:.1f})")


def limit_seconds(work: Work, machine: dict) -> float:
    """Roofline bound: the flops at the measured product rate, or the bytes at
    the measured bandwidth, whichever takes longer."""
    rate = machine.get(work.kernel, math.nan)
    return max(work.flops / rate if work.flops else 0.0,
               work.bytes / machine["bandwidth"] if work.bytes else 0.0)


# ---------------------------------------------------------------- running a case

# Pause before each timed side. Libraries keep their worker threads spinning
# for a while after a parallel call (OpenMP, OpenBLAS); on a small machine the
# next side's threads then share the cores with them. Measured here: a 7 ms
# fit took about 100 ms right after scikit-learn's and 7 ms after a 300 ms
# pause, so each side starts from a quiet machine.
SETTLE_SECONDS = 0.3


def run_case(case: Case, peer: Optional[PeerProcess] = None, ours_only: bool = False) -> dict:
    """Times one case. With ours_only, the other side runs only in paired
    rows (where it is our own core): for comparing two builds of ours."""
    sides = ["ours"] if ours_only and not case.paired else ["ours", "theirs"]
    info = None
    if peer is not None and case.peer is not None:
        try:
            info = peer.setup(case.peer)
            sides.append("peer")
        except RuntimeError as err:
            info = {"failed": str(err)}
    fit = {s: [] for s in sides}
    pred = {s: [] for s in sides}
    units = {s: [] for s in sides}
    fallback = False
    for repeat in range(case.repeats):
        # Paired rows alternate which side goes first, so that neither
        # always runs right after the other's work.
        order = sides[::-1] if case.paired and repeat % 2 else sides
        for side in order:
            time.sleep(SETTLE_SECONDS)
            if side == "peer":
                r = peer.fit()
                fit[side].append(r["fit"] / r["units"])
                units[side].append(r["units"])
                if r.get("predict") is not None:
                    pred[side].append(r["predict"])
                fallback = fallback or r["fallback"]
                continue
            fit_fn = case.ours_fit if side == "ours" else case.theirs_fit
            pred_fn = case.ours_predict if side == "ours" else case.theirs_predict
            units_fn = case.ours_units if side == "ours" else case.theirs_units
            t, model = _timed(fit_fn)
            u = units_fn(model) if units_fn else 1.0
            fit[side].append(t / u)
            units[side].append(u)
            if pred_fn is not None:
                tp, _ = _timed(lambda: pred_fn(model))
                pred[side].append(tp)
            del model
    row = {"name": case.name, "size": case.size, "note": case.note, "fallback": fallback}
    row["fit_theirs"] = row["mem_theirs"] = None
    for side in sides:
        row[f"fit_{side}"] = statistics.median(fit[side])
        if pred[side]:
            row[f"pred_{side}"] = statistics.median(pred[side])
        row[f"units_{side}"] = statistics.median(units[side])
    # The best try as well, for the distance to the machine's limit, which is
    # itself the best of several tries (see `measure_machine`).
    row["fit_ours_best"] = min(fit["ours"])
    row["repeats"] = case.repeats
    if case.paired:
        # The median over repeats of ours / theirs within each repeat: both
        # sides of a pair ran within the same fraction of a second, so a
        # change of load between repeats scales both and cancels, where the
        # ratio of the two medians can mix a quiet repeat on one side with a
        # loaded one on the other.
        for what, times in (("fit", fit), ("pred", pred)):
            if times["ours"] and len(times["ours"]) == len(times["theirs"]):
                row[f"{what}_pair"] = statistics.median(
                    a / b if b > 0 else math.inf for a, b in zip(times["ours"], times["theirs"]))
        row["pairs"] = case.repeats
    row["per_unit"] = bool(case.ours_units or case.theirs_units)
    row["mem_ours"] = peak_memory_mib(case.ours_fit)
    if "theirs" in sides:
        row["mem_theirs"] = peak_memory_mib(case.theirs_fit)
    if "peer" in sides:
        row["mem_peer"] = peer.memory()
    if info is not None:
        if "failed" in info:
            row["note"] = (row["note"] + "; " if row["note"] else "") + info["failed"]
        elif case.peer_note is not None:
            extra = case.peer_note(info)
            if extra:
                row["note"] = (row["note"] + "; " if row["note"] else "") + extra
    if case.work is not None:
        row["work"] = case.work
    return row


def _ratio(row: dict, what: str) -> Optional[float]:
    ours = row.get(f"{what}_ours")
    peers = [row.get(f"{what}_{s}") for s in ("theirs", "peer")]
    peers = [v for v in peers if v is not None]
    if ours is None or not peers:
        return None
    best = min(peers)
    if what == "mem" and best < 0.5:
        return None  # below what the resident high-water mark resolves
    return math.inf if best == 0 else ours / best


def format_row(row: dict, machine: Optional[dict] = None) -> str:
    def ms(v):
        return "        -" if v is None else f"{v * 1e3:9.2f}"

    def mem(v):
        return "      -" if v is None else f"{v:7.1f}"

    def ratio(v):
        return "      -" if v is None else f"{v:6.2f}x"

    peer_mark = "*" if row.get("fallback") else " "
    text = (f"{row['name']:<38} {row['size']:>14} "
            f"{ms(row['fit_ours'])} {ms(row['fit_theirs'])} {ms(row.get('fit_peer'))}{peer_mark}"
            f"{ratio(_ratio(row, 'fit'))} "
            f"{ms(row.get('pred_ours'))} {ms(row.get('pred_theirs'))} {ms(row.get('pred_peer'))} "
            f"{ratio(_ratio(row, 'pred'))} "
            f"{mem(row['mem_ours'])} {mem(row['mem_theirs'])} {mem(row.get('mem_peer'))} "
            f"{ratio(_ratio(row, 'mem'))}")
    extras = []
    if row["per_unit"]:
        iters = [f"{row[f'units_{s}']:g}" for s in ("ours", "theirs", "peer") if f"units_{s}" in row]
        extras.append(f"per iteration (iterations {' / '.join(iters)})")
    if "fit_pair" in row:
        pair = f"paired ratio fit {row['fit_pair']:.3f}"
        if "pred_pair" in row:
            pair += f", predict {row['pred_pair']:.3f}"
        extras.append(f"{pair} (median of {row['pairs']} per-repeat ratios)")
    if row["note"]:
        extras.append(row["note"])
    if extras:
        text += "  " + "; ".join(extras)
    work = row.get("work")
    if work is not None and machine is not None:
        limit = limit_seconds(work, machine)
        if limit > 0 and math.isfinite(limit):
            parts = []
            if work.flops:
                parts.append(f"{work.flops / 1e9:.3g} GFLOP at the {work.kernel} rate")
            if work.bytes:
                parts.append(f"{work.bytes / 1e6:.3g} MB read")
            what = f"{work.what}: " if work.what else ""
            text += (f"\n{'':<38} {'limit':>14} {limit * 1e3:9.2f}  ({what}{', '.join(parts)}); "
                     f"ours {row['fit_ours'] / limit:.2f}x the limit (median), "
                     f"{row['fit_ours_best'] / limit:.2f}x (best of {row['repeats']})")
    return text


HEADER = (f"{'estimator':<38} {'size':>14} {'fit ours':>9} {'fit sk':>9} {'fit ix':>9} "
          f"{'ratio':>7} {'pred ours':>9} {'pred sk':>9} {'pred ix':>9} {'ratio':>7} "
          f"{'MiB ours':>7} {'MiB sk':>7} {'MiB ix':>7} {'ratio':>7}")
