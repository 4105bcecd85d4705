#!/usr/bin/env bash
# Serves the checkout's vorn.asgi:application with uvicorn on 127.0.0.1 (`make serve`).
#
# Builds the module for one interpreter only (PYTHON, default python3) and serves it from a
# cached venv that holds Django and uvicorn from the package index (made once per machine).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
PORT=${PORT:-8000}
PY=$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)') || {
  echo "serve.sh: ${PYTHON:-python3} does not run; set PYTHON to a CPython 3.6 or later" >&2; exit 1; }

line=$(VORN_PYTHONS=$PY tools/interpreters.sh) || exit 1
tag=${line%%|*}
if [ -e vorn/asgi.py ]; then
  echo "serve.sh: vorn/asgi.py must not exist; vorn.asgi is the native module" >&2
  exit 1
fi

# The venv (Django and uvicorn, made once) and the module (a build tree for this interpreter
# only) are independent: make them side by side.
venv_out=$(mktemp)
trap 'rm -f "$venv_out"' EXIT
"${PYTHON3:-python3}" tests/support/venvs.py serving "$PY" >"$venv_out" &
venv_job=$!
VORN_PYTHONS=$PY cmake -S . -B "build/serve-$tag" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "build/serve-$tag" --target "asgi_$tag" -j"${JOBS:-2}" >/dev/null
wait "$venv_job" || { echo "serve.sh: could not make the serving venv (see above)" >&2; exit 1; }
venv_python=$(cat "$venv_out")
echo "vorn: serving $ROOT/vorn with $("$venv_python" -c 'import platform; print("CPython", platform.python_version())'); point a browser at http://127.0.0.1:$PORT/ (Ctrl-C stops it)"
# Django answers no ASGI lifespan events: off, rather than uvicorn saying so on every start.
exec env -u PYTHONPATH -u PYTHONHOME "$venv_python" -m uvicorn vorn.asgi:application --host 127.0.0.1 --port "$PORT" --lifespan off
