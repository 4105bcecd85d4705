"""python3 -m devtools COMMAND: vorn's one runner (make's targets are a line each calling it).

  interpreters   list every place's interpreters (--json: the records as CMake reads them)
  build          configure and build the module for the host's interpreters (make all)
  test           every test in every place, ctest's summary summed over them last (make test)
  wheels         dist/: the sdist and a wheel per interpreter of every place (make wheels)
  serve          build for one interpreter and serve the checkout with uvicorn (make serve)
  sanitize       scenarios against an ASan/UBSan build, then under valgrind (make sanitize)
  bench          the benchmarks' one table (make bench)
  docs           the documentation with Sphinx, warnings as errors (make docs)
  lint           ruff and shellcheck over the checkout (make lint; in make test too)
"""
import argparse
import sys

from . import options, runner


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m devtools", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-j", "--jobs", default="2", help="parallel jobs for builds and ctest (2)")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    listing = commands.add_parser("interpreters", help="list the interpreters of every place")
    listing.add_argument("--json", action="store_true")
    listing.add_argument("--place", action="append", help="only these places (host, sid, ...)")
    commands.add_parser("build", help="build the module for the host's interpreters")
    test = commands.add_parser("test", help="every test in every place")
    test.add_argument("--place", action="append", help="only these places (host, sid, ...)")
    wheels = commands.add_parser("wheels", help="dist/: the sdist and every interpreter's wheel")
    wheels.add_argument("--place", action="append", help="only these places (host, sid, ...)")
    serve = commands.add_parser("serve", help="serve the checkout with uvicorn")
    serve.add_argument("--python", default="python3", help="the interpreter to serve with (python3)")
    serve.add_argument("--port", type=int, default=8000)
    sanitize = commands.add_parser("sanitize", help="ASan/UBSan and valgrind passes over the scenarios")
    sanitize.add_argument("--place", action="append", help="only these places (host, sid, ...)")
    bench = commands.add_parser("bench", help="the benchmarks' table")
    bench.add_argument("--place", action="append", help="only these places (host, sid, ...)")
    bench.add_argument("--rst", help="also write the table here as a reStructuredText list-table")
    docs = commands.add_parser("docs", help="the documentation, warnings as errors")
    docs.add_argument("--out", help="output directory (build/docs/BUILDER)")
    docs.add_argument("--builder", default="html", help="Sphinx builder (html)")
    lint = commands.add_parser("lint", help="ruff and shellcheck over the checkout")
    lint.add_argument("linters", nargs="*", help="only these: ruff, shellcheck (both)")
    args = parser.parse_args(argv)
    if not args.command:
        parser.print_help()
        return 2
    # Read once and checked before anything is prepared; every place and tool is handed this record.
    try:
        args.options = options.read(jobs=args.jobs, places=getattr(args, "place", None))
    except options.OptionError as err:
        print("python3 -m devtools: %s" % err, file=sys.stderr)
        return 2
    try:
        return getattr(runner, args.command)(args)
    finally:
        runner.finish()


if __name__ == "__main__":
    sys.exit(main())
