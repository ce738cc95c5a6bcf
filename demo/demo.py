"""The Quorbin demo: every estimator on scikit-learn's bundled data sets.

demo/front_rows.py (the ``quorbin`` package, as users import it) and each
demo/rows_*.py module (the native ``c_quorbin_core`` classes) define
``rows()`` yielding dicts with the keys estimator, dataset, metric, ours,
sklearn, fit_ours and fit_sklearn (seconds). This script prints them as one
table, the package's rows first, with the fit-time ratio ours / scikit-learn.
"""
from __future__ import annotations

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main() -> int:
    names = ["front_rows"] + sorted(p.stem for p in HERE.glob("rows_*.py"))
    header = (f"{'estimator':<46} {'data set':<14} {'metric':<18} {'ours':>9} "
              f"{'sklearn':>9} {'fit ratio':>9}")
    print(header)
    print("-" * len(header))
    for name in names:
        if name == names[1]:
            print(f"{'-- the native classes of c_quorbin_core':-<{len(header)}}")
        for row in importlib.import_module(name).rows():
            ratio = row["fit_ours"] / row["fit_sklearn"] if row["fit_sklearn"] > 0 else float("nan")
            print(f"{row['estimator']:<46} {row['dataset']:<14} {row['metric']:<18} "
                  f"{row['ours']:>9.4f} {row['sklearn']:>9.4f} {ratio:>8.2f}x", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
