"""The instruction-set levels: the native code is built once per level
(generic = x86-64-v2, avx2 = x86-64-v3, avx512 = x86-64-v4) and the process
runs the highest level its CPU has, capped by QUORBIN_SIMD. Every level the
CPU runs is exercised here in a process of its own and compared with the
others; the rest of the suite runs at one level (CI runs the native tests
again at generic)."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quorbin import _native

LEVELS = ["generic", "avx2", "avx512"]
CPU = _native.cpu_simd_level()
# The levels this build has (a sanitizer build has only the CPU's own) and
# this CPU runs.
SIMD_DIR = pathlib.Path(_native.__file__).resolve().parent / "_simd"
RUNNABLE = [level for level in LEVELS[: LEVELS.index(CPU) + 1] if CPU in LEVELS
            and (SIMD_DIR / f"_quorbin_{level}.so").is_file()]


def _python(code, simd=None, **kwargs):
    env = dict(os.environ)
    env.pop("QUORBIN_SIMD", None)
    if simd is not None:
        env["QUORBIN_SIMD"] = simd
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=600, **kwargs)


@pytest.mark.parametrize("value", ["sse2", "AVX2", "avx-512", "native", "1"])
def test_an_unknown_level_is_an_import_error_naming_the_accepted_values(value):
    run = _python("import quorbin", simd=value)
    assert run.returncode != 0
    assert "ImportError" in run.stderr
    assert f"QUORBIN_SIMD='{value}'" in run.stderr
    assert "accepted values: generic, avx2, avx512" in run.stderr
    assert f"this CPU: {CPU}" in run.stderr


@pytest.mark.skipif(CPU == "avx512", reason="this CPU runs every level")
def test_a_level_above_the_cpu_is_an_import_error():
    above = LEVELS[LEVELS.index(CPU) + 1]
    run = _python("import c_quorbin_core", simd=above)
    assert run.returncode != 0
    assert "ImportError" in run.stderr
    assert f"QUORBIN_SIMD={above} asks for more than this CPU runs ({CPU})" in run.stderr


@pytest.mark.parametrize("level", LEVELS)
def test_each_level_loads_and_runs_where_the_cpu_has_it(level):
    if level not in RUNNABLE:
        pytest.skip(f"this CPU runs up to {CPU}: the {level} library is built but not run here")
    run = _python("""
        import c_quorbin_core, numpy as np
        from quorbin import _native
        X = np.asfortranarray([[0.0, 0], [0, 1], [1, 0], [100, 100], [100, 101], [101, 100]])
        model = c_quorbin_core.KMeans(2, 20, 1e-4)
        model.fit(X)
        print(_native.simd_level(), sorted(int(v) for v in model.predict(X)))
    """, simd=level)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[0] == level
    assert run.stdout.split(" ", 1)[1].strip() == "[0, 0, 0, 1, 1, 1]"


@pytest.mark.parametrize("value", ["", "  "])
def test_an_empty_setting_caps_nothing(value):
    run = _python("from quorbin import _native; print(_native.simd_level())", simd=value)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == CPU


def test_both_modules_share_the_level_the_first_one_loaded():
    run = _python("""
        import os
        import c_quorbin_core
        os.environ["QUORBIN_SIMD"] = "not a level"   # read once, by the first module
        from quorbin import _native
        print(_native.simd_level())
        model = c_quorbin_core.KMeans(2, 10, 1e-4)
        print(_native.kmeans_n_iter(model))
    """, simd=RUNNABLE[0])
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[0] == RUNNABLE[0]


def test_a_missing_library_is_an_import_error_naming_it(tmp_path):
    # The package copied away from the environment's lib/ directory and
    # site-packages/scipy_openblas32, where its libraries find their
    # dependencies.
    site = pathlib.Path(_native.__file__).resolve().parent.parent
    target = tmp_path / "a" / "b" / "c" / "site"
    shutil.copytree(site / "quorbin", target / "quorbin")
    for module in site.glob("c_quorbin_core*.so"):
        shutil.copy(module, target)
    run = _python("import c_quorbin_core", cwd=target)
    assert run.returncode != 0
    assert "ImportError" in run.stderr and "cannot load" in run.stderr
    assert "libscipy_openblas.so" in run.stderr or "libtbb.so.12" in run.stderr


# Every kernel family through the package, on fixed data; the outputs as
# lists, keyed by case.
FAMILIES = """
    import json
    import numpy as np
    import quorbin
    from quorbin import _native
    from sklearn.datasets import make_blobs, make_classification

    rng = np.random.default_rng(7)
    X = rng.standard_normal((3000, 12))
    y = X @ rng.standard_normal(12) + 0.1 * rng.standard_normal(3000)
    Xc, yc = make_classification(3000, 12, n_informative=6, n_classes=3, random_state=0)
    Xb, _ = make_blobs(4000, 6, centers=16, cluster_std=0.5, random_state=0)
    Xs, _ = make_blobs(6000, 2, centers=300, cluster_std=0.02, center_box=(-50, 50),
                       random_state=0)
    out = {"level": _native.simd_level()}
    for name, model in [
        ("linear_qr", quorbin.LinearRegression()),
        ("ridge", quorbin.Ridge(alpha=1.0)),
        ("lasso", quorbin.Lasso(alpha=0.01)),
        ("elasticnet", quorbin.ElasticNet(alpha=0.01)),
    ]:
        out[name] = model.fit(X, y).predict(X).tolist()
    out["logistic"] = quorbin.LogisticRegression().fit(Xc, yc).predict_proba(Xc).tolist()
    tree = quorbin.DecisionTreeClassifier(random_state=0).fit(Xc, yc)
    out["tree"] = tree.predict_proba(Xc).tolist()
    forest = quorbin.RandomForestClassifier(20, random_state=0).fit(Xc, yc)
    out["forest"] = forest.predict_proba(Xc).tolist()
    for algorithm in ("lloyd", "elkan"):
        km = quorbin.KMeans(16, algorithm=algorithm, n_init=1, random_state=0).fit(Xb)
        out["kmeans_" + algorithm] = km.labels_.tolist() + km.cluster_centers_.ravel().tolist()
    km = quorbin.KMeans(300, n_init=1, random_state=0, use_kdtree=True).fit(Xs)
    out["kmeans_kdtree"] = km.labels_.tolist()
    out["pca"] = np.abs(quorbin.PCA(4).fit(X).transform(X)).tolist()
    out["svc"] = quorbin.SVC().fit(Xc[:1500], yc[:1500]).decision_function(Xc).tolist()
    print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def outputs():
    results = {}
    for level in RUNNABLE:
        run = _python(FAMILIES, simd=level)
        assert run.returncode == 0, run.stderr
        results[level] = json.loads(run.stdout)
        assert results[level].pop("level") == level
    return results


# The levels with FMA (avx2, avx512) contract a * b + c into one rounding;
# generic (x86-64-v2) has no FMA and rounds the product and the sum apart.
# Their results therefore agree to rounding, amplified by each solver's
# conditioning and stopping rule, not to the bit; discrete results (labels,
# tree structure) agree on data without near-ties.
TOLERANCE = {
    "linear_qr": 1e-9, "ridge": 1e-9, "lasso": 1e-7, "elasticnet": 1e-7, "logistic": 1e-6,
    "tree": 0, "forest": 0, "kmeans_lloyd": 1e-9, "kmeans_elkan": 1e-9, "kmeans_kdtree": 0,
    "pca": 1e-8, "svc": 1e-5,
}


@pytest.mark.skipif(len(RUNNABLE) < 2, reason="this CPU runs one level only")
@pytest.mark.parametrize("case", sorted(TOLERANCE))
def test_every_level_computes_the_same_model(outputs, case):
    first = np.asarray(outputs["generic"][case])
    for level in RUNNABLE[1:]:
        np.testing.assert_allclose(np.asarray(outputs[level][case]), first,
                                   rtol=TOLERANCE[case], atol=TOLERANCE[case], err_msg=level)
    # avx2 and avx512 both contract into FMA and keep the same lane order, so
    # their kernels are written to give the same bits; the compiler's own
    # vectorisation of the other loops may still group sums by its vector
    # width, so between those two levels the tolerance above holds too.
