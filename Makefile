# Entry points: build every interpreter's module, wheels, test, serve, sanitize, bench.
BUILD ?= build
# The build directory of the suite in the Debian unstable root (CPython 3.14, 3.15, 3.13t); SID_BUILD= leaves it out.
SID_BUILD ?= build-sid
JOBS ?= 2
CMAKE_FLAGS ?=
# Runs the packaging tools (3.11 or later, or with tomli); VORN_PYTHONS narrows the interpreters.
PYTHON3 ?= python3

.PHONY: all setup configure test serve wheels clean

# Builds vorn/asgi<EXT_SUFFIX> for every CPython present (VORN_PYTHONS, or pyenv's 3.6 to 3.13
# and Debian's python3), saying which it skipped.
all: configure
	cmake --build $(BUILD) -j$(JOBS)

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVORN_TOOL_PYTHON="$$(command -v $(PYTHON3))" \
	  $(CMAKE_FLAGS) >/dev/null

# Installs what the machine lacks (Debian packages, idempotent).
setup:
	bash scripts/setup.sh

# dist/: the sdist and one manylinux wheel per interpreter present; downloads cached outside the tree.
wheels: setup
	$(PYTHON3) tools/wheels.py

# Set-up, every module, the wheels, every test, then the same in the Debian unstable root on
# CPython 3.14, 3.15 and 3.13t (made and cached outside the checkout on first use, beside the
# host's build; skipped with one line where it cannot be made); ctest's summary, summed over
# both, is the last thing printed.
test: setup
	@if [ -n "$(SID_BUILD)" ]; then bash tools/sid_suite.sh --prepare $(SID_BUILD) </dev/null >/dev/null 2>&1 & fi; \
	$(MAKE) --no-print-directory all && $(MAKE) --no-print-directory wheels && \
	bash tools/run_tests.sh $(BUILD) $(JOBS) $(SID_BUILD)

# Builds the module for one interpreter (PYTHON, default python3) and serves the checkout with
# uvicorn on 127.0.0.1:$${PORT:-8000}.
serve: setup
	bash scripts/serve.sh

# Benchmarks: the import against its floor, the operations, the footprint; one table (a few minutes),
# with CPython 3.14's rows measured in the Debian unstable root (build-sid-bench/) where it can be made.
.PHONY: bench
bench:
	bash tools/sid_bench.sh build-sid-bench || true
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS) --target vorn_bench >/dev/null
	python3 bench/run_bench.py --build $(BUILD) --rows-in build-sid-bench/rows.json

# Sanitizers: every scenario on CPython 3.6 and Debian's python3 against an ASan/UBSan build
# of the module (built into build-sanitize/, never over vorn/), and on CPython 3.14 in the
# Debian unstable root (build-sanitize-sid/), then the main scenarios under valgrind memcheck
# with the ordinary modules.
.PHONY: sanitize
sanitize: setup
	bash tools/sanitize.sh
	$(MAKE) --no-print-directory all
	bash tools/valgrind.sh

# The documentation (docs/) into build/docs/html, built with Sphinx from a venv cached outside
# the checkout; warnings are errors.
.PHONY: docs
docs:
	$(PYTHON3) docs/build.py

clean:
	rm -rf $(BUILD) $(SID_BUILD) build-sanitize build-sanitize-sid build-sid-bench dist vorn/asgi.*.so tests/support/_failalloc.*.so
