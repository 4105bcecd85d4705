# Builds vorn.asgi for the interpreter running the build, from module_build.txt (the
# description make's CMake build reads too), and packages the project for setuptools.
import sys

# Before anything an old interpreter cannot import: one line, then stop. (The rest of this
# file must stay parseable by Python 2, so that this line is what its users see.)
if sys.version_info < (3, 6):
    sys.exit("vorn: CPython %d.%d is not supported: vorn needs CPython 3.6 or later (3.6 to 3.15 are tested)"
             % sys.version_info[:2])

import concurrent.futures  # noqa: E402
import os  # noqa: E402
import shlex  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sysconfig  # noqa: E402

import setuptools  # noqa: E402
from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402
from setuptools.command.build_py import build_py  # noqa: E402

SOURCE = os.path.dirname(os.path.abspath(__file__))


def module_build():
    """The keys of module_build.txt, each a list of words with {source} filled in."""
    description = {}
    with open(os.path.join(SOURCE, "module_build.txt")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                key, _, words = line.partition(" ")
                description[key] = shlex.split(words.replace("{source}", SOURCE))
    return description


def tool(variable, default, package):
    """The compiler driver to use, or one line naming the Debian package that provides it."""
    words = shlex.split(os.environ.get(variable, default))
    if not shutil.which(words[0]):
        sys.exit("vorn: no %s compiler found (%s): install Debian's %s package "
                 "(apt-get install %s) or set %s" % (variable, words[0], package, package, variable))
    return words


class BuildModule(build_ext):
    """Compiles and links the module with exactly the described flags, not the interpreter's."""

    def build_extension(self, ext):
        include = sysconfig.get_paths()["include"]
        if not os.path.isfile(os.path.join(include, "Python.h")):
            sys.exit("vorn: Python.h not found in %s: install this interpreter's development headers "
                     "(Debian: python3-dev, or python%d.%d-dev)" % ((include,) + sys.version_info[:2]))
        desc = module_build()
        cxx = tool("CXX", "g++", "g++")
        cc = tool("CC", "gcc", "gcc")
        includes = ["-I" + d for d in desc["include_dirs"]] + ["-isystem", include]
        os.makedirs(self.build_temp, exist_ok=True)

        def compile_one(source):
            obj = os.path.join(self.build_temp, source.replace("/", "_") + ".o")
            run(cxx + desc["cxx_flags"] + desc["release_flags"] + includes
                + ["-c", os.path.join(SOURCE, source), "-o", obj])
            return obj

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            objects = list(pool.map(compile_one, desc["sources"]))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        run(cc + objects + desc["link_flags"] + ["-o", target])


class BuildPackage(build_py):
    """Adds the deployment kit: the repository's deploy/ tree, as the package data vorn/kit
    (`python -m vorn deploykit DIR` writes it out). deploy/ stays the one copy developers edit."""

    def run(self):
        build_py.run(self)
        source = os.path.join(SOURCE, "deploy")
        if not os.path.isfile(os.path.join(source, "gunicorn.conf.py")):
            sys.exit("vorn: %s lacks the deployment kit (gunicorn.conf.py): build from a complete checkout or sdist"
                     % source)
        kit = os.path.join(self.build_lib, "vorn", "kit")
        if os.path.isdir(kit):
            shutil.rmtree(kit)
        shutil.copytree(source, kit, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))


def run(command):
    sys.stdout.write(" ".join(shlex.quote(word) for word in command) + "\n")
    sys.stdout.flush()
    if subprocess.call(command) != 0:
        sys.exit("vorn: the command above failed")


def legacy_metadata():
    """setuptools before 61 cannot read pyproject.toml's [project]: hand it over ourselves."""
    import tomli

    with open(os.path.join(SOURCE, "pyproject.toml"), "rb") as f:
        project = tomli.load(f)["project"]
    with open(os.path.join(SOURCE, project["readme"])) as f:
        readme = f.read()
    return dict(
        name=project["name"],
        version=package_version(),
        description=project["description"],
        long_description=readme,
        long_description_content_type="text/markdown",
        license=project["license"],
        author=project["authors"][0]["name"],
        python_requires=project["requires-python"],
        classifiers=project["classifiers"],
        install_requires=project["dependencies"],
        extras_require=project["optional-dependencies"],
        packages=project_packages(),
    )


def project_packages():
    import tomli

    with open(os.path.join(SOURCE, "pyproject.toml"), "rb") as f:
        return tomli.load(f)["tool"]["setuptools"]["packages"]


def package_version():
    """vorn.__version__, the one place the version is written (pyproject.toml reads it too)."""
    with open(os.path.join(SOURCE, "vorn", "__init__.py")) as f:
        for line in f:
            if line.startswith("__version__ = "):
                return line.split("=", 1)[1].strip().strip("\"'")
    sys.exit("vorn: vorn/__init__.py sets no __version__")


def setuptools_reads_pyproject():
    major = int(setuptools.__version__.split(".")[0])
    return major >= 61


setup(
    # An in-tree build (newer pips build there) keeps setuptools' files apart from CMake's.
    options={"build": {"build_base": os.path.join("build", "setuptools")}},
    ext_modules=[Extension("vorn.asgi", sources=module_build()["sources"])],
    cmdclass={"build_ext": BuildModule, "build_py": BuildPackage},
    **({} if setuptools_reads_pyproject() else legacy_metadata())
)
