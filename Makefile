# Every target installs what it needs and is quick when everything is there.
VENV    := .venv
PY      := $(VENV)/bin/python
STAMP   := $(VENV)/.requirements-stamp
BUILT   := $(VENV)/.module-stamp
SOURCES := $(shell find src python -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi') CMakeLists.txt pyproject.toml
CLANG_FORMAT := $(VENV)/bin/clang-format
PYTEST_ARGS ?=
# The benchmark environment: ours and scikit-learn plus scikit-learn-intelex.
BENCH_VENV  := .venv-bench
BENCH_PY    := $(BENCH_VENV)/bin/python
BENCH_STAMP := $(BENCH_VENV)/.requirements-stamp


.PHONY: demo test test-generic bench build wheel wheel-smoke sanitize format format-check clean sklearn-suite

demo: $(BUILT)
	$(PY) demo/demo.py

# The native sources must be formatted (.clang-format). The suite runs at the
# highest instruction-set level of this CPU; under CI (CI=true) the tests of
# the native code then run again at the generic level, the whole suite in
# the sanitizer build, and the smoke suite against the installed wheel.
test: $(BUILT) format-check
	$(PY) -m pytest -q $(or $(PYTEST_ARGS),tests)
	@if [ "$(CI)" = true ]; then \
	  $(MAKE) --no-print-directory test-generic && \
	  $(MAKE) --no-print-directory sanitize && \
	  $(MAKE) --no-print-directory wheel-smoke; fi

# The tests that drive the native code, at the generic level.
NATIVE_TESTS := $(filter-out tests/test_front_%,$(wildcard tests/test_*.py))
test-generic: $(BUILT)
	QUORBIN_SIMD=generic $(PY) -m pytest -q -p no:cacheprovider $(NATIVE_TESTS)

# Ours and scikit-learn run in the test environment; scikit-learn-intelex in
# a worker process of its own environment (.venv-bench), so that each side
# runs on the oneTBB it was built with.
bench: $(BUILT) $(BENCH_STAMP)
	$(PY) benchmarks/bench.py --peer-python $(BENCH_PY) $(BENCH_ARGS)

build: $(BUILT)

# scikit-learn's own test modules of the classes we replace, run on ours (a
# table per module; fails on any failure not listed in
# tools/sklearn_suite/expected_failures.txt). Several minutes: not part of
# `make test`.
sklearn-suite: $(BUILT)
	$(PY) tools/sklearn_suite/run.py $(SUITE_ARGS)

CXX_SOURCES = $(shell find src -name '*.cpp' -o -name '*.hpp')

format: $(STAMP)
	$(CLANG_FORMAT) -i $(CXX_SOURCES)

format-check: $(STAMP)
	@$(CLANG_FORMAT) --dry-run -Werror $(CXX_SOURCES) || \
	  { echo "native sources not formatted: run 'make format'" >&2; exit 1; }

# CPython 3.10: the plain command when it works, else pyenv's installed version.
define make_venv
	@py=""; \
	if python3.10 -c 'import sys' >/dev/null 2>&1; then py=python3.10; \
	else for c in $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.10*/bin/python3.10; do \
	  [ -x "$$c" ] && py="$$c"; done; fi; \
	[ -n "$$py" ] || { echo "CPython 3.10 not found (python3.10 or pyenv versions/3.10.*)" >&2; exit 1; }; \
	echo "creating $(1) with $$py"; "$$py" -m venv $(1)
endef

$(PY):
	$(call make_venv,$(VENV))

$(STAMP): requirements.txt | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements.txt
	touch $@

$(BUILT): $(STAMP) $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	touch $@

# The cp310 wheel, repaired by auditwheel into a manylinux wheel in dist/.
# OpenBLAS and oneTBB stay out of it: the wheel depends on their PyPI wheels
# (scipy-openblas32, tbb), whose libraries it finds where pip installs them,
# so that one oneTBB serves every package of the process.
WHEEL_EXCLUDES := --exclude libscipy_openblas.so --exclude libtbb.so.12
wheel: $(STAMP) $(SOURCES)
	rm -rf build/wheel-raw dist
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -C install.components=Unspecified \
	  -w build/wheel-raw .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m auditwheel repair $(WHEEL_EXCLUDES) -w dist build/wheel-raw/quorbin-*.whl
	@ls -l dist/

# The wheel installed into a fresh environment (its dependencies from PyPI),
# and the smoke suite run against it from outside the source tree: once at
# the generic level, once at the CPU's highest.
SMOKE_VENV := build/venv-smoke
wheel-smoke: wheel
	rm -rf $(SMOKE_VENV)
	$(call make_venv,$(SMOKE_VENV))
	$(SMOKE_VENV)/bin/python -m pip install -q --upgrade pip
	sed 's/\[[^]]*\]//' requirements.txt > build/smoke-constraints.txt
	$(SMOKE_VENV)/bin/python -m pip install -q -c build/smoke-constraints.txt dist/quorbin-*.whl pytest
	rm -rf build/smoke-run && mkdir -p build/smoke-run && cp tests/smoke/test_*.py build/smoke-run/
	cd build/smoke-run && QUORBIN_SIMD=generic ../../$(SMOKE_VENV)/bin/python -m pytest -q -p no:cacheprovider -c /dev/null --rootdir . .
	cd build/smoke-run && ../../$(SMOKE_VENV)/bin/python -m pytest -q -p no:cacheprovider -c /dev/null --rootdir . .

$(BENCH_PY):
	$(call make_venv,$(BENCH_VENV))

$(BENCH_STAMP): requirements.txt benchmarks/requirements.txt | $(BENCH_PY)
	$(BENCH_PY) -m pip install -q --upgrade pip
	$(BENCH_PY) -m pip install -q -r benchmarks/requirements.txt
	touch $@

# AddressSanitizer + UndefinedBehaviorSanitizer build in its own environment,
# then the whole suite under it.
SAN_VENV  := .venv-sanitize
SAN_PY    := $(SAN_VENV)/bin/python
SAN_STAMP := $(SAN_VENV)/.requirements-stamp

$(SAN_PY):
	$(call make_venv,$(SAN_VENV))

$(SAN_STAMP): requirements.txt | $(SAN_PY)
	$(SAN_PY) -m pip install -q --upgrade pip
	$(SAN_PY) -m pip install -q -r requirements.txt
	touch $@

# The sanitized run covers the tests that drive the native code directly
# (both extensions); the front's tests run Python over the same entry points
# and start worker processes, which would all inherit the preloaded runtimes.
SAN_TESTS := $(NATIVE_TESTS)
# Only the CPU's own level is built there: the suite runs at that level.
SAN_LEVEL := $(shell grep -qw avx512dq /proc/cpuinfo && echo avx512 || \
               { grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo && echo avx2; } || echo generic)

sanitize: $(SAN_STAMP)
	$(SAN_PY) -m pip install -q --no-build-isolation --no-deps \
	  -C cmake.define.QUORBIN_SANITIZE=ON -C cmake.define.QUORBIN_SIMD_TARGETS=$(SAN_LEVEL) \
	  -C build-dir=build/sanitize -C cmake.build-type=RelWithDebInfo .
	QUORBIN_SANITIZED=1 ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  $(SAN_PY) -m pytest -q -p no:cacheprovider $(or $(PYTEST_ARGS),$(SAN_TESTS))

clean:
	rm -rf build dist $(VENV) $(SAN_VENV) $(BENCH_VENV)
