"""Run every benchmark module (benchmarks/cases_*.py) and print one table.

Times are medians in milliseconds over interleaved repeats: ours, scikit-learn
(sk) and scikit-learn-intelex (ix, timed in a worker process of the benchmark
environment; "-" where intelex has no such estimator, "*" where it fell back
to stock scikit-learn). Each ratio is ours / the faster of sk and ix (below 1
means we are faster). MiB is the rise of the resident high-water mark during
one fit. Rows with a known least amount of work are followed by a "limit"
line: that work at the dense-product rate and read bandwidth measured at the
start of the same run, and our time over it.

    python benchmarks/bench.py                    # full sizes, no intelex column
    python benchmarks/bench.py --peer-python .venv-bench/bin/python
    python benchmarks/bench.py --quick            # small sizes, a smoke run
    python benchmarks/bench.py linear cluster     # only cases_linear.py, cases_cluster.py
    python benchmarks/bench.py --cpus 1 linear    # confined to one CPU
    python benchmarks/bench.py threads            # the thread rows, at 1 and at 2 CPUs
    python benchmarks/bench.py --ours-only        # our side only: to compare two builds
    python benchmarks/bench.py cluster --match seeding   # only the rows whose name holds it
"""
from __future__ import annotations

import argparse
import importlib
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def _confine(cpus: int) -> None:
    """Keep this process (and its children) on the first `cpus` usable CPUs.

    Done before NumPy, OpenBLAS, oneTBB or OpenMP load: each sizes its thread
    pool from the affinity mask it finds at start-up.
    """
    usable = sorted(os.sched_getaffinity(0))
    if cpus < 1 or cpus > len(usable):
        raise SystemExit(f"--cpus must be between 1 and {len(usable)}")
    os.sched_setaffinity(0, usable[:cpus])


def _thread_rows(args) -> int:
    """The thread rows at 1 CPU and at every CPU, each in a fresh process."""
    usable = len(os.sched_getaffinity(0))
    for cpus in sorted({1, usable}):
        cmd = [sys.executable, str(HERE / "bench.py"), "--cpus", str(cpus), "--no-header",
               "thread_rows"]
        if args.quick:
            cmd.insert(2, "--quick")
        if args.peer_python:
            cmd[2:2] = ["--peer-python", args.peer_python]
        rc = subprocess.call(cmd)
        if rc:
            return rc
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("families", nargs="*", help="benchmark modules to run (default: all)")
    parser.add_argument("--quick", action="store_true", help="small sizes (smoke run)")
    parser.add_argument("--peer-python", help="interpreter of the environment with "
                        "scikit-learn-intelex (adds the intelex column)")
    parser.add_argument("--ours-only", action="store_true",
                        help="time only our side (the scikit-learn column stays empty)")
    parser.add_argument("--cpus", type=int, help="confine the run to this many CPUs")
    parser.add_argument("--match", action="append", default=[],
                        help="only the rows whose name contains this text (repeatable)")
    parser.add_argument("--no-header", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cpus:
        _confine(args.cpus)

    from harness import HEADER, PeerProcess, format_row, machine_line, measure_machine, run_case

    scale = 0.05 if args.quick else 1.0
    names = args.families or sorted(p.stem[len("cases_"):] for p in HERE.glob("cases_*.py")
                                    if p.stem != "cases_thread_rows")
    peer = PeerProcess(args.peer_python) if args.peer_python else None
    machine = measure_machine()
    try:
        if not args.no_header:
            print(machine_line(machine))
            if peer is not None:
                print(f"intelex column: scikit-learn-intelex {peer.version}, worker process")
            print(HEADER, flush=True)
        else:
            print(machine_line(machine), flush=True)
        for name in names:
            if name == "threads":
                sys.stdout.flush()
                rc = _thread_rows(args)
                if rc:
                    return rc
                continue
            module = importlib.import_module(f"cases_{name}")
            for case in module.cases(scale):
                if args.match and not any(text in case.name for text in args.match):
                    continue
                if args.quick:
                    case.repeats = min(case.repeats, 2)
                print(format_row(run_case(case, peer, args.ours_only), machine), flush=True)
            if peer is not None:
                peer.forget()
    finally:
        if peer is not None:
            peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
