"""The thread rows: a few workloads that mix BLAS calls and parallel loops,
run by ``bench.py threads`` once confined to one CPU and once on all of
them (each in a fresh process, since every thread pool is sized at start).

- LinearRegression LU: one large BLAS product, OpenBLAS's threads only;
- KMeans ELKAN: a BLAS product (the centroid update) between parallel loops,
  every iteration;
- KMeans STANDARD at 50,000 x 50, k = 64: parallel loops only;
- RandomForest: nested parallel loops (trees, then split searches);
- PCA: parallel loops, then blocked BLAS products.

The same cases as the family modules, renamed with the CPU count.
"""
import os

import cases_cluster
import cases_decomposition
import cases_linear
import cases_tree

WANTED = [
    (cases_linear, lambda c: c.name == "LinearRegression LU"),
    (cases_cluster, lambda c: c.name == "KMeans ELKAN vs elkan" and c.size.endswith("x10 k16")),
    (cases_cluster, lambda c: c.name == "KMeans STANDARD vs lloyd" and c.size.endswith("x50 k64")),
    (cases_tree, lambda c: c.name.startswith("RandomForest")),
    (cases_decomposition, lambda c: "covariance" in c.name),
]


def cases(scale):
    cpus = len(os.sched_getaffinity(0))
    for module, wanted in WANTED:
        for case in module.cases(scale):
            if wanted(case):
                case.name = f"{case.name} [{cpus} CPU]"
                case.repeats = min(case.repeats, 3)
                yield case
