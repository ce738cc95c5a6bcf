"""What this installation of quorbin runs on: ``quorbin.show_config()``."""
import os
import platform
import sys

import threadpoolctl

from . import _native

__all__ = ["config", "show_config"]


def _pool(path, user_api):
    """threadpoolctl's entry for the loaded library at ``path``, or None."""
    for entry in threadpoolctl.threadpool_info():
        if entry.get("user_api") == user_api and os.path.realpath(entry["filepath"]) == path:
            return entry
    return None


def config():
    """The versions, the instruction-set level in use and the native
    libraries loaded (with their thread counts), as a dict."""
    import numpy
    import scipy
    import sklearn

    from . import __version__

    paths = _native.runtime_libraries()
    libraries = {}
    for name, user_api in (("openblas", "blas"), ("tbb", "tbb")):
        path = os.path.realpath(paths[name])
        entry = _pool(path, user_api) or {}
        libraries[name] = {
            "path": path,
            "version": entry.get("version"),
            "num_threads": entry.get("num_threads"),
        }
    return {
        "quorbin": __version__,
        "python": platform.python_version(),
        "numpy": numpy.__version__,
        "scipy": scipy.__version__,
        "scikit-learn": sklearn.__version__,
        "simd": {
            "in_use": _native.simd_level(),
            "cpu": _native.cpu_simd_level(),
            "QUORBIN_SIMD": os.environ.get("QUORBIN_SIMD"),
        },
        "libraries": libraries,
    }


_LEVELS = {"generic": "x86-64-v2", "avx2": "x86-64-v3: AVX2, FMA", "avx512": "x86-64-v4: AVX-512"}


def show_config(file=None):
    """Print the versions, the instruction-set level in use, and the OpenBLAS
    and oneTBB libraries loaded with their thread counts."""
    file = sys.stdout if file is None else file
    info = config()
    simd = info["simd"]
    cap = simd["QUORBIN_SIMD"]
    lines = [
        f"quorbin {info['quorbin']}",
        f"  python        {info['python']}",
        f"  numpy         {info['numpy']}",
        f"  scipy         {info['scipy']}",
        f"  scikit-learn  {info['scikit-learn']}",
        f"instruction set: {simd['in_use']} ({_LEVELS.get(simd['in_use'], '?')}); "
        f"this CPU runs up to {simd['cpu']}; "
        + (f"QUORBIN_SIMD={cap}" if cap else "QUORBIN_SIMD not set"),
    ]
    for title, key in (("OpenBLAS", "openblas"), ("oneTBB", "tbb")):
        lib = info["libraries"][key]
        lines.append(f"{title}: {lib['version'] or 'version unknown'}, "
                     f"{lib['num_threads']} threads, {lib['path']}")
    print("\n".join(lines), file=file)
