# Describes interpreters as JSON: run by one interpreter of a place with the candidates' paths as
# arguments, it starts each candidate and prints one list, a reason in place of the facts of any
# candidate that cannot be used. Standalone and runnable by CPython 3.6 or later, since it runs in
# every place (the host, the Debian unstable root, ...), not only where devtools runs.
import json
import os
import subprocess
import sys

FACTS = r'''
import json, platform, sys, sysconfig
v = sysconfig.get_config_var
print(json.dumps({
    "executable": sys.executable,
    "version": list(sys.version_info[:3]),
    "full_version": platform.python_version(),
    "ext_suffix": v("EXT_SUFFIX") or "",
    "include": sysconfig.get_paths()["include"],
    "libdir": v("LIBDIR") or "",
    "ldlibrary": v("LDLIBRARY") or "",
    "free_threaded": bool(v("Py_GIL_DISABLED")),
    "platform": sysconfig.get_platform(),
    "prefix": getattr(sys, "base_prefix", sys.prefix),
}))
'''


def describe(python):
    if not os.access(python, os.X_OK):
        return {"python": python, "skip": "not found"}
    try:
        proc = subprocess.run([python, "-c", FACTS], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as err:
        return {"python": python, "skip": "it does not run (%s)" % err}
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["exit status %d" % proc.returncode])[-1]
        return {"python": python, "skip": "it does not run: %s" % last}
    facts = json.loads(proc.stdout)
    facts["python"] = python
    if tuple(facts["version"][:2]) < (3, 6):
        facts["skip"] = "CPython %d.%d is older than 3.6, the oldest vorn supports" % tuple(facts["version"][:2])
    elif not os.path.isfile(os.path.join(facts["include"], "Python.h")):
        facts["skip"] = ("no Python.h in %s; install its headers (Debian: python3-dev or python3.X-dev)"
                         % facts["include"])
    return facts


if __name__ == "__main__":
    print(json.dumps([describe(python) for python in sys.argv[1:]]))
