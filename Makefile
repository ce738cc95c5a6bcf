# Every target installs what it needs and is quick when everything is there.
VENV    := .venv
PY      := $(VENV)/bin/python
STAMP   := $(VENV)/.requirements-stamp
BUILT   := $(VENV)/.module-stamp
SOURCES := $(shell find src python -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi') CMakeLists.txt pyproject.toml
APT_PKGS := libopenblas-dev liblapacke-dev libtbb-dev clang-format
SUDO    := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PYTEST_ARGS ?=
# The benchmark environment: ours and scikit-learn plus scikit-learn-intelex.
BENCH_VENV  := .venv-bench
BENCH_PY    := $(BENCH_VENV)/bin/python
BENCH_STAMP := $(BENCH_VENV)/.requirements-stamp


.PHONY: demo test bench build system-deps sanitize format format-check clean

demo: $(BUILT)
	$(PY) demo/demo.py

# The native sources must be formatted (.clang-format); under CI (CI=true)
# the suite then runs a second time in the sanitizer build.
test: $(BUILT) format-check
	$(PY) -m pytest -q $(or $(PYTEST_ARGS),tests)
	@if [ "$(CI)" = true ]; then $(MAKE) --no-print-directory sanitize; fi

# Ours and scikit-learn run in the test environment; scikit-learn-intelex in
# a worker process of its own environment (.venv-bench), so that each side
# runs on the oneTBB it was built with.
bench: $(BUILT) $(BENCH_STAMP)
	$(PY) benchmarks/bench.py --peer-python $(BENCH_PY) $(BENCH_ARGS)

build: $(BUILT)

CXX_SOURCES = $(shell find src -name '*.cpp' -o -name '*.hpp')

format: | system-deps
	clang-format -i $(CXX_SOURCES)

format-check: | system-deps
	@clang-format --dry-run -Werror $(CXX_SOURCES) || \
	  { echo "native sources not formatted: run 'make format'" >&2; exit 1; }

system-deps:
	@dpkg -s $(APT_PKGS) >/dev/null 2>&1 || { \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(APT_PKGS) g++ >/dev/null; }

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

$(BUILT): $(STAMP) $(SOURCES) | system-deps
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	touch $@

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
SAN_TESTS := $(filter-out tests/test_front_%,$(wildcard tests/test_*.py))

sanitize: $(SAN_STAMP) system-deps
	$(SAN_PY) -m pip install -q --no-build-isolation --no-deps \
	  -C cmake.define.QUORBIN_SANITIZE=ON -C build-dir=build/sanitize -C cmake.build-type=RelWithDebInfo .
	QUORBIN_SANITIZED=1 ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  $(SAN_PY) -m pytest -q -p no:cacheprovider $(or $(PYTEST_ARGS),$(SAN_TESTS))

clean:
	rm -rf build $(VENV) $(SAN_VENV) $(BENCH_VENV)
