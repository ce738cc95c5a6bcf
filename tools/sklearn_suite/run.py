"""scikit-learn's own test modules, run against quorbin's classes.

The test modules of the classes quorbin replaces are copied from the
installed scikit-learn into a scratch directory. In each copy, right after
its imports, every module-level name bound to one of those scikit-learn
classes is rebound to quorbin's class of the same name, and attribute
references such as ``tree.DecisionTreeClassifier`` are rewritten the same
way; nothing else in the tests changes. The copies then run under pytest
with scikit-learn's own fixtures, and a table per module reports the tests
that build one of our classes: how many passed and failed.

Failures are expected only where `expected_failures.txt` lists them (each
with its reason). The run exits non-zero on any other failure, and names
listed tests that now pass, so the file can shrink.

    python tools/sklearn_suite/run.py [-k EXPR] [--keep DIR] [pytest args]
"""
from __future__ import annotations

import argparse
import ast
import fnmatch
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

# (scikit-learn subpackage, test module) pairs, and the classes swapped in.
MODULES = [
    ("linear_model", "test_base.py"),
    ("linear_model", "test_ridge.py"),
    ("linear_model", "test_coordinate_descent.py"),
    ("linear_model", "test_logistic.py"),
    ("tree", "test_tree.py"),
    ("ensemble", "test_forest.py"),
    ("cluster", "test_k_means.py"),
    ("decomposition", "test_pca.py"),
    ("svm", "test_svm.py"),
]
CLASSES = {
    "linear_model": ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression"],
    "tree": ["DecisionTreeClassifier"],
    "ensemble": ["RandomForestClassifier"],
    "cluster": ["KMeans"],
    "decomposition": ["PCA"],
    "svm": ["SVC"],
}
ALL_NAMES = [name for names in CLASSES.values() for name in names]

_SWAP = """
# --- quorbin's classes in place of scikit-learn's (added by the suite runner)
import quorbin as _quorbin_suite


def _quorbin_swap(namespace):
    import importlib

    for _package, _names in {classes!r}.items():
        _module = importlib.import_module("sklearn." + _package)
        for _name in _names:
            _theirs = getattr(_module, _name)
            for _key, _value in list(namespace.items()):
                if _value is _theirs:
                    namespace[_key] = getattr(_quorbin_suite, _name)


_quorbin_swap(globals())
# ---
"""


def _last_import_line(tree):
    """End line of the module's leading block of imports (docstring, imports
    and guarded imports), after which the swap goes."""
    last = 0
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            last = node.end_lineno
        elif isinstance(node, ast.Expr) and isinstance(getattr(node, "value", None), ast.Constant):
            continue
        elif isinstance(node, ast.Try) and all(
                isinstance(n, (ast.Import, ast.ImportFrom)) for n in node.body):
            last = node.end_lineno
        else:
            break
    return last


def rewrite(source):
    """The test module's source with quorbin's classes swapped in."""
    tree = ast.parse(source)
    lines = source.splitlines(keepends=True)
    cut = _last_import_line(tree)
    swapped = "".join(lines[:cut]) + _SWAP.format(classes=CLASSES) + "".join(lines[cut:])
    # References through a scikit-learn subpackage (tree.DecisionTreeClassifier).
    pattern = r"\b(?:sklearn\.)?(?:%s)\.(%s)\b" % ("|".join(CLASSES), "|".join(ALL_NAMES))
    return re.sub(pattern, r"_quorbin_suite.\1", swapped)


def prepare(directory):
    import sklearn

    root = Path(sklearn.__file__).resolve().parent
    directory.mkdir(parents=True, exist_ok=True)
    copies = []
    for package, module in MODULES:
        source = (root / package / "tests" / module).read_text()
        target = directory / f"{package}__{module}"
        target.write_text(rewrite(source))
        copies.append(target)
    (directory / "conftest.py").write_text((HERE / "plugin.py").read_text())
    return copies


def load_expected():
    entries = []
    for line in (HERE / "expected_failures.txt").read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        pattern, _, reason = line.partition("#")
        entries.append((pattern.strip(), reason.strip()))
    return entries


def table(results):
    rows = {}
    for record in results:
        module = record["module"]
        row = rows.setdefault(module, {"ours": 0, "passed": 0, "failed": 0, "skipped": 0})
        if record["outcome"] == "collection error":
            row["collection error"] = True
            continue
        if not record["built"]:
            continue
        row["ours"] += 1
        outcome = record["outcome"]
        row["failed" if outcome in ("failed", "error") else
            "passed" if outcome in ("passed", "xpassed") else "skipped"] += 1
    print(f"\n{'module':<44}{'ours':>7}{'passed':>8}{'failed':>8}{'skipped':>9}{'pass %':>8}")
    total = {"ours": 0, "passed": 0, "failed": 0, "skipped": 0}
    for module, row in rows.items():
        for key in total:
            total[key] += row[key]
        share = 100.0 * row["passed"] / row["ours"] if row["ours"] else 0.0
        print(f"{module:<44}{row['ours']:>7}{row['passed']:>8}{row['failed']:>8}"
              f"{row['skipped']:>9}{share:>7.1f}%"
              + ("  (module failed to import)" if row.get("collection error") else ""))
    share = 100.0 * total["passed"] / total["ours"] if total["ours"] else 0.0
    print(f"{'total':<44}{total['ours']:>7}{total['passed']:>8}{total['failed']:>8}"
          f"{total['skipped']:>9}{share:>7.1f}%")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--keep", type=Path, help="write the copies and results here")
    args, pytest_args = parser.parse_known_args()
    with tempfile.TemporaryDirectory(prefix="sklearn-suite-") as scratch:
        directory = args.keep or Path(scratch)
        copies = prepare(directory)
        results_path = directory / "results.jsonl"
        if results_path.exists():
            results_path.unlink()
        env = dict(os.environ, QUORBIN_SUITE_RESULTS=str(results_path),
                   SKLEARN_SKIP_NETWORK_TESTS="1")
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                   "-p", "sklearn.conftest", "--rootdir", str(directory), "-o",
                   "addopts=", "--no-header", "-rN", "--continue-on-collection-errors", *pytest_args, *map(str, copies)]
        subprocess.run(command, cwd=directory, env=env, check=False)
        results = ([json.loads(line) for line in results_path.read_text().splitlines()]
                   if results_path.exists() else [])
    table(results)
    expected = load_expected()
    unexpected, now_passing = [], []
    for record in results:
        listed = any(fnmatch.fnmatchcase(record["nodeid"], pattern) for pattern, _ in expected)
        failed = record["outcome"] in ("failed", "error", "collection error")
        if failed and not listed:
            unexpected.append(record["nodeid"])
        elif listed and record["outcome"] == "passed" and record["built"]:
            now_passing.append(record["nodeid"])
    if now_passing:
        print(f"\n{len(now_passing)} listed tests pass now (take them out of "
              "expected_failures.txt):")
        for nodeid in now_passing[:50]:
            print("  " + nodeid)
    if unexpected:
        print(f"\n{len(unexpected)} failures not in expected_failures.txt:")
        for nodeid in unexpected[:200]:
            print("  " + nodeid)
        return 1
    print("\nno failure outside expected_failures.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
