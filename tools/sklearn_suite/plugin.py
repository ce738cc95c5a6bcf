"""pytest plugin of the scikit-learn suite runner (copied in as conftest.py):
records, for every test, whether it built one of quorbin's classes (in the
test, or as a parameter made at collection) and its outcome."""
import functools
import json
import os

import pytest

import quorbin

_NAMES = ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression",
          "DecisionTreeClassifier", "RandomForestClassifier", "KMeans", "PCA", "SVC"]
_OURS = tuple(getattr(quorbin, name) for name in _NAMES)
_built = [False]


def _counting(cls):
    original = cls.__init__

    @functools.wraps(original)
    def __init__(self, *args, **kwargs):
        _built[0] = True
        original(self, *args, **kwargs)

    cls.__init__ = __init__


for _cls in _OURS:
    _counting(_cls)


def _is_ours(value):
    if isinstance(value, type):
        return issubclass(value, _OURS)
    if isinstance(value, functools.partial):
        return _is_ours(value.func)
    if isinstance(value, (list, tuple)):
        return any(_is_ours(v) for v in value)
    return isinstance(value, _OURS)


_records = {}


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    callspec = getattr(item, "callspec", None)
    _built[0] = bool(callspec) and any(_is_ours(v) for v in callspec.params.values())
    yield
    record = _records.pop(item.nodeid, {"outcome": "passed"})
    record.update(nodeid=item.nodeid, module=item.nodeid.split("::")[0], built=_built[0])
    with open(os.environ["QUORBIN_SUITE_RESULTS"], "a") as out:
        out.write(json.dumps(record) + "\n")


def pytest_runtest_logreport(report):
    record = _records.setdefault(report.nodeid, {"outcome": "passed"})
    if report.when == "call":
        if hasattr(report, "wasxfail"):
            record["outcome"] = "xfailed" if report.skipped else "xpassed"
        elif report.outcome != "passed":
            record["outcome"] = report.outcome
    elif report.outcome == "skipped" and record["outcome"] == "passed":
        record["outcome"] = "skipped"
    elif report.outcome == "failed":
        record["outcome"] = "error"


def pytest_collectreport(report):
    # A module that cannot be imported (a parameter object built at import
    # time is refused, say) fails as a whole: one record for it.
    if report.failed:
        record = {"nodeid": report.nodeid, "module": report.nodeid.split("::")[0],
                  "built": True, "outcome": "collection error"}
        with open(os.environ["QUORBIN_SUITE_RESULTS"], "a") as out:
            out.write(json.dumps(record) + "\n")
