"""Run every benchmark module (benchmarks/cases_*.py) and print one table.

Times are medians in milliseconds over interleaved repeats; ratio is
ours / scikit-learn (below 1 means we are faster). MiB is the rise of the
resident high-water mark during one fit.

    python benchmarks/bench.py              # full sizes
    python benchmarks/bench.py --quick      # small sizes, a smoke run
    python benchmarks/bench.py linear kmeans  # only cases_linear.py, cases_kmeans.py
"""
from __future__ import annotations

import argparse
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import HEADER, format_row, run_case  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("families", nargs="*", help="benchmark modules to run (default: all)")
    parser.add_argument("--quick", action="store_true", help="small sizes (smoke run)")
    args = parser.parse_args()
    scale = 0.05 if args.quick else 1.0
    names = args.families or sorted(p.stem[len("cases_"):] for p in HERE.glob("cases_*.py"))
    print(HEADER)
    for name in names:
        module = importlib.import_module(f"cases_{name}")
        for case in module.cases(scale):
            if args.quick:
                case.repeats = min(case.repeats, 2)
            print(format_row(run_case(case)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
