# Entry points; each is a call of the one runner, python3 -m devtools (python3 -m devtools --help).
# JOBS: parallel jobs; PYTHON3: the interpreter running devtools and the packaging tools (3.11 or
# later, or with tomli); VORN_PYTHONS narrows the host's interpreters, VORN_SID=0 leaves out the
# Debian unstable root (CPython 3.14, 3.15, 3.13t), VORN_ARM64=0 the emulated Debian 12 arm64 root
# (Linux aarch64, CPython 3.11).
JOBS ?= 2
PYTHON3 ?= python3
DEVTOOLS = $(PYTHON3) -m devtools -j$(JOBS)

.PHONY: all setup test serve wheels sanitize bench lint clean

# vorn/asgi<EXT_SUFFIX> for every CPython on the host, built in build/host/main.
all:
	$(DEVTOOLS) build

# Installs what the machine lacks (Debian packages, idempotent).
setup:
	bash scripts/setup.sh

# dist/: the sdist and one wheel per interpreter of every place, the host's first, each other
# place's as soon as it is ready (python3 -m devtools wheels --place host: the host's alone).
wheels: setup
	$(DEVTOOLS) wheels

# Every module and wheel, then every test on the host, in the Debian unstable root and in the
# emulated arm64 root (each made and cached outside the checkout on first use, beside the host's
# build; skipped with one line where it cannot be made); the last line is ctest's summary summed
# over all of them.
test: setup
	$(DEVTOOLS) test

# The module for one interpreter (PYTHON, default python3), served with uvicorn on 127.0.0.1:$${PORT:-8000}.
serve: setup
	$(DEVTOOLS) serve --python "$${PYTHON:-python3}" --port "$${PORT:-8000}"

# Every scenario against an ASan/UBSan build on CPython 3.6 and Debian's python3, and on 3.14 in
# the root; then the main scenarios under valgrind memcheck.
sanitize:
	bash scripts/setup.sh valgrind
	$(DEVTOOLS) sanitize

# The import against its floor, the operations, the footprint: one table (a few minutes), with
# CPython 3.14's rows measured in the root where it can be made. The instruction counts need
# valgrind and the operations Google Benchmark. RST=FILE also writes the table for the docs.
bench:
	bash scripts/setup.sh valgrind libbenchmark-dev
	$(DEVTOOLS) bench $(if $(RST),--rst "$(RST)")

# ruff (the rules pyproject.toml names, from a cached venv) and shellcheck over the checkout;
# make test runs both as tests too.
lint: setup
	$(DEVTOOLS) lint

# The documentation (docs/) into build/docs/html, built with Sphinx from a venv cached outside
# the checkout; warnings are errors.
.PHONY: docs
docs:
	$(DEVTOOLS) docs

# Every build directory is under build/<place>/<purpose>; the modules are built in place.
clean:
	rm -rf build dist vorn/asgi.*.so vorn/asgi.*.pyd tests/support/_failalloc.*.so tests/support/_failalloc.*.pyd
