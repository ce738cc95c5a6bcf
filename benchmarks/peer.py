"""Worker process timing scikit-learn-intelex estimators for harness.py.

Runs in the benchmark environment's interpreter and never imports our
extension, so intelex runs on the oneTBB and oneDAL of its own wheels.
Requests and replies are length-prefixed pickles on stdin/stdout; nothing
else is written to stdout.

Requests: ("hello",), ("data", key, array), ("setup", spec), ("fit",),
("memory",), ("forget",), ("quit",).
"""
import importlib
import io
import logging
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import peak_memory_mib, receive, send  # noqa: E402


class _PathLog(logging.Handler):
    """Collects sklearnex's dispatch messages, which say whether a call ran
    on oneDAL or fell back to stock scikit-learn."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def _build(spec):
    module, _, name = spec["estimator"].rpartition(".")
    cls = getattr(importlib.import_module(module), name)
    return cls(**spec["params"])


def main():
    proto_in = sys.stdin.buffer
    proto_out = sys.stdout.buffer
    sys.stdout = sys.stderr  # stray prints must not corrupt the protocol
    warnings.simplefilter("ignore")
    import sklearnex  # noqa: F401  (fail early when the environment lacks it)

    log = _PathLog()
    logger = logging.getLogger("sklearnex")
    logger.handlers = [log]
    logger.setLevel(logging.INFO)
    logger.propagate = False

    data = {}
    spec = None

    def fit_once():
        model = _build(spec)
        X = data[spec["X"]]
        if spec["y"] is None:
            model.fit(X)
        else:
            model.fit(X, data[spec["y"]])
        return model

    while True:
        try:
            msg = receive(proto_in)
        except EOFError:
            return
        kind = msg[0]
        try:
            if kind == "quit":
                return
            if kind == "hello":
                from importlib.metadata import version
                send(proto_out, {"version": version("scikit-learn-intelex")})
            elif kind == "data":
                data[msg[1]] = msg[2]
                send(proto_out, {})
            elif kind == "forget":
                data.clear()
                send(proto_out, {})
            elif kind == "setup":
                spec = msg[1]
                log.messages.clear()
                model = fit_once()  # also a warm-up: the first call loads oneDAL's kernels
                info = {"path": list(log.messages)}
                if spec["score"] is not None:
                    Xs, ys = data[spec["score"][0]], data[spec["score"][1]]
                    info["accuracy"] = float((model.predict(Xs) == ys).mean())
                for attr in spec["attrs"]:
                    info[attr] = getattr(model, attr)
                send(proto_out, info)
            elif kind == "fit":
                log.messages.clear()
                t0 = time.perf_counter()
                model = fit_once()
                t_fit = time.perf_counter() - t0
                units = 1.0
                if spec["units"]:
                    units = float(max(1, int(np.max(getattr(model, spec["units"])))))
                t_pred = None
                if spec["predict"]:
                    Xp = data[spec["predict_X"]]
                    t0 = time.perf_counter()
                    getattr(model, spec["predict"])(Xp)
                    t_pred = time.perf_counter() - t0
                fallback = any("original Scikit-learn" in m or "not support" in m
                               for m in log.messages)
                del model
                send(proto_out, {"fit": t_fit, "units": units, "predict": t_pred,
                                 "fallback": fallback})
            elif kind == "memory":
                send(proto_out, {"mib": peak_memory_mib(fit_once)})
            else:
                send(proto_out, {"error": f"unknown request {kind!r}"})
        except Exception as err:  # reported to the harness, which notes it in the row
            send(proto_out, {"error": f"{type(err).__name__}: {err}"})


if __name__ == "__main__":
    io.DEFAULT_BUFFER_SIZE = 1 << 20
    main()
