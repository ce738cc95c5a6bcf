"""Thread pools of quorbin's native code, under threadpoolctl's control.

The estimators run on two pools: OpenBLAS's threads (dense algebra) and
oneTBB's workers (the parallel loops). threadpoolctl already finds OpenBLAS
through its shared library; this module adds a controller for oneTBB, so
that ``threadpoolctl.threadpool_info()`` lists it and
``threadpoolctl.threadpool_limits(n)`` limits it along with the BLAS.

Worker processes start with one thread per process: distributed's nanny and
joblib's loky put ``OMP_NUM_THREADS`` (and ``OPENBLAS_NUM_THREADS``) into the
environment of the processes they spawn. OpenBLAS reads its own variable when
it loads; oneTBB reads none, so ``import quorbin`` applies ``OMP_NUM_THREADS``
to oneTBB when it is set. Without it, both pools use every core.
"""
import ctypes
import os

import threadpoolctl

from . import _native

__all__ = ["OneTBBController", "environment_thread_limit"]


class OneTBBController(threadpoolctl.LibController):
    """threadpoolctl controller of the oneTBB pool quorbin's loops run on.

    The limit is process-wide (a oneTBB ``global_control``): it applies to
    every thread that calls into quorbin, not only to the one that set it.
    """

    user_api = "tbb"
    internal_api = "onetbb"
    filename_prefixes = ("libtbb",)
    # libtbbmalloc and libtbbbind share the prefix but not this entry point.
    check_symbols = ("TBB_runtime_version",)

    def get_num_threads(self):
        return _native.get_tbb_thread_limit()

    def set_num_threads(self, num_threads):
        _native.set_tbb_thread_limit(num_threads)

    def get_version(self):
        runtime_version = getattr(self.dynlib, "TBB_runtime_version", None)
        if runtime_version is None:
            return None
        runtime_version.restype = ctypes.c_char_p
        version = runtime_version()
        return version.decode() if version else None


def environment_thread_limit(environ=None):
    """The oneTBB limit that ``OMP_NUM_THREADS`` asks for, or None.

    As for OpenMP, the first entry of a comma-separated list is the
    outermost level's count; an empty, malformed or non-positive value
    asks for nothing.
    """
    environ = os.environ if environ is None else environ
    value = environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    try:
        count = int(value)
    except ValueError:
        return None
    return count if count >= 1 else None


_registered = False


def _install():
    global _registered
    if _registered:
        return
    threadpoolctl.register(OneTBBController)
    _registered = True
    limit = environment_thread_limit()
    if limit is not None:
        _native.set_tbb_thread_limit(limit)


_install()
