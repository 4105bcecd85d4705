#!/usr/bin/env bash
# Lists the CPython interpreters vorn builds and tests for, one line each:
#   tag|python|include dir|library dir|EXT_SUFFIX|builds module (1/0)|shared libpython name
# VORN_PYTHONS (interpreter paths, space-separated) names them; otherwise pyenv's 3.6 to 3.13
# and Debian's /usr/bin/python3 are taken where present. None is required: an interpreter that
# is missing, too old or without headers is skipped with a line on stderr. The module is built
# once per distinct EXT_SUFFIX; an interpreter whose suffix is already built only runs the tests.
# Exits 1 only when no interpreter at all can be built for.
set -u

describe() {  # python -> fields, or a reason on stderr
  "$1" - <<'PY'
import sys
if sys.version_info < (3, 6):
    sys.stderr.write("CPython %d.%d is older than 3.6, the oldest vorn supports (3.6 and later)\n"
                     % sys.version_info[:2])
    sys.exit(2)
import sysconfig
v = sysconfig.get_config_var
print("|".join([
    sysconfig.get_paths()["include"],
    v("LIBDIR") or "",
    v("EXT_SUFFIX") or "",
    v("LDLIBRARY") or "",
    "%d%d" % sys.version_info[:2] + ("t" if v("Py_GIL_DISABLED") else ""),
]))
PY
}

tag_of() {  # python version -> tag; Debian's own python3 keeps its historical tag
  if [ "$1" = /usr/bin/python3 ]; then echo debian; else echo "py$2"; fi
}

seen_suffixes=" "
seen_tags=" "
found=0
emit() {  # python
  local info include libdir suffix ldlib version tag builds=1
  info=$(describe "$1" 2>&1) || { echo "interpreters: skipping $1: ${info:-it does not run}" >&2; return 0; }
  IFS='|' read -r include libdir suffix ldlib version <<<"$info"
  tag=$(tag_of "$1" "$version")
  case "$seen_tags" in *" $tag "*) echo "interpreters: skipping $1: $tag is already listed" >&2; return 0 ;; esac
  if [ ! -f "$include/Python.h" ]; then
    echo "interpreters: skipping $1 (3.${version#3}): no Python.h in $include; install its headers" \
         "(Debian: python3-dev or python3.X-dev; pyenv builds include them)" >&2
    return 0
  fi
  case "$seen_suffixes" in *" $suffix "*) builds=0 ;; esac
  seen_suffixes="$seen_suffixes$suffix "
  seen_tags="$seen_tags$tag "
  found=1
  echo "$tag|$1|$include|$libdir|$suffix|$builds|$ldlib"
}

pyenv_python() {  # minor -> path of pyenv's newest 3.minor.x, or nothing
  command -v pyenv >/dev/null 2>&1 || return 0
  local v
  v=$(pyenv versions --bare 2>/dev/null | grep -E "^3\.$1\.[0-9]+$" | sort -t. -k3 -n | tail -n 1)
  [ -n "$v" ] && [ -x "$(pyenv prefix "$v")/bin/python3" ] && echo "$(pyenv prefix "$v")/bin/python3"
}

if [ -n "${VORN_PYTHONS:-}" ]; then
  for py in $VORN_PYTHONS; do
    path=$(command -v "$py") || { echo "interpreters: skipping $py: not found" >&2; continue; }
    emit "$path"
  done
else
  for minor in 6 7 8 9 10 11 12 13; do
    py=$(pyenv_python "$minor")
    if [ -z "$py" ]; then
      echo "interpreters: skipping CPython 3.$minor: not installed under pyenv" >&2
      continue
    fi
    emit "$py"
  done
  if [ -x /usr/bin/python3 ]; then
    emit /usr/bin/python3
  else
    echo "interpreters: skipping Debian's python3: /usr/bin/python3 not found" >&2
  fi
fi

if [ "$found" -eq 0 ]; then
  echo "interpreters: no CPython 3.6 or later with its headers: nothing to build for" >&2
  exit 1
fi
exit 0
