#!/usr/bin/env python3.12
"""Makes the render module's tracebacks readable.

The module names its functions in tracebacks by opaque identifiers (__tw_ and 24 hex digits).
The build writes the table that maps them back to the functions' qualified names
(traceback_ids.tsv, beside the build's python/ tree); an install carries it in its debug
component, under <prefix>/lib/debug/ at the same path as the package, and a wheel beside the
module. This reads a traceback
from FILE (or stdin) and writes it with every identifier replaced by its function's name.

Exit status: 0 when every identifier was named; 1 when the table was not found or lacks an
identifier (the text is then written as it came, or as far as it could be named); 2 for bad
arguments.
"""

import argparse
import importlib.util
import os
import re
import sys
import traceback

IDENTIFIER = re.compile(r"\b__tw_[0-9a-f]{24}\b")
TABLE_NAME = "traceback_ids.tsv"
MODULE = "corvane_private.wayfold.tarrowind"
# Where the module sits below the build tree and below an install's site directory.
PACKAGE_PATH = os.path.join("corvane_private", "wayfold")
BUILD_PACKAGE_PATH = os.path.join("python", PACKAGE_PATH)


class TableError(ValueError):
    pass


def load_table(path):
    """Reads an identifier table: '# ...' comments and 'identifier<TAB>qualified name' rows."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            identifier, sep, name = line.partition("\t")
            if not sep or not IDENTIFIER.fullmatch(identifier) or not name.strip():
                raise TableError("%s:%d: expected '__tw_<24 hex digits><TAB>function', got %r" % (path, number, line))
            table[identifier] = name.strip()
    return table


def module_dir():
    """The directory of the module on the import path, without importing it (or None)."""
    try:
        spec = importlib.util.find_spec(MODULE)
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.origin:
        return None
    return os.path.dirname(os.path.abspath(spec.origin))


def candidates(build_dir=None, package_dir=None):
    """Paths where a table may be, in the order they are tried."""
    paths = []
    if build_dir:
        paths.append(os.path.join(os.path.abspath(build_dir), TABLE_NAME))
    if package_dir:
        package_dir = os.path.abspath(package_dir)
        if package_dir.endswith(os.sep + BUILD_PACKAGE_PATH):
            paths.append(os.path.join(package_dir[: -len(BUILD_PACKAGE_PATH)], TABLE_NAME))
        # An installed wheel keeps its table beside the module.
        paths.append(os.path.join(package_dir, TABLE_NAME))
        # An install: <prefix>/<site>/corvane_private/wayfold, its table under <prefix>/lib/debug/<site>.
        if package_dir.endswith(os.sep + PACKAGE_PATH) and not package_dir.endswith(os.sep + BUILD_PACKAGE_PATH):
            site = package_dir[: -len(PACKAGE_PATH) - 1]
            prefix = os.path.dirname(site)
            while True:
                paths.append(os.path.join(prefix, "lib", "debug", os.path.relpath(package_dir, prefix), TABLE_NAME))
                parent = os.path.dirname(prefix)
                if parent == prefix:
                    break
                prefix = parent
    seen = set()
    return [p for p in paths if not (p in seen or seen.add(p))]


def find_table(paths):
    for path in paths:
        if os.path.isfile(path):
            return path
    return None


def decode(text, table):
    """The text with every known identifier replaced; and the identifiers the table lacks."""
    unknown = {}  # in the order first seen; a dict, so each look-up is one step

    def name(match):
        identifier = match.group(0)
        if identifier in table:
            return table[identifier]
        unknown.setdefault(identifier)
        return identifier

    return IDENTIFIER.sub(name, text), list(unknown)


def readable(text, build_dir=None, package_dir=None):
    """For a process's own crash report: the decoded text when a table is found, else the text
    with one line saying how to decode it."""
    if not IDENTIFIER.search(text):
        return text
    path = find_table(candidates(build_dir, package_dir))
    if path is None:
        return text + ("(the __tw_ frames are the render module's functions; no %s beside the build to name them:"
                       " tools/corvane traceback --table FILE does, with the build's table)\n" % TABLE_NAME)
    try:
        decoded, unknown = decode(text, load_table(path))
    except (OSError, TableError) as exc:
        return text + "(cannot name the __tw_ frames: %s)\n" % exc
    if unknown:
        decoded += "(not in %s: %s)\n" % (path, ", ".join(unknown))
    return decoded


def format_exc(build_dir=None):
    """The exception being handled, as traceback.format_exc gives it, with the module's frames
    named when the table is beside the build or the loaded module."""
    loaded = sys.modules.get(MODULE)
    package_dir = os.path.dirname(loaded.__file__) if getattr(loaded, "__file__", None) else module_dir()
    return readable(traceback.format_exc(), build_dir, package_dir)


def print_exc(build_dir=None, stream=None):
    """Prints the exception being handled, as traceback.print_exc does (see format_exc)."""
    (stream or sys.stderr).write(format_exc(build_dir))


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="corvane traceback", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", nargs="?", default="-", help="the traceback to read (default: stdin)")
    parser.add_argument("--table", help="the identifier table to use (default: found as described above)")
    parser.add_argument("--build-dir", help="a build tree whose %s to try first" % TABLE_NAME)
    args = parser.parse_args(argv)

    try:
        if args.file == "-":
            text = sys.stdin.read()
        else:
            with open(args.file, encoding="utf-8", errors="replace") as f:
                text = f.read()
    except OSError as exc:
        parser.error("cannot read %s: %s" % (args.file, exc.strerror or exc))

    if args.table:
        looked = [os.path.abspath(args.table)]
    else:
        looked = candidates(args.build_dir, module_dir())
    path = find_table(looked)
    if path is None:
        sys.stdout.write(text)
        print("corvane traceback: no identifier table found; looked in:\n  %s\n"
              "pass --table FILE (a build's %s)" % ("\n  ".join(looked) or "(nowhere: no build or module given)", TABLE_NAME),
              file=sys.stderr)
        return 1
    try:
        table = load_table(path)
    except (OSError, TableError) as exc:
        sys.stdout.write(text)
        print("corvane traceback: cannot read the identifier table: %s" % exc, file=sys.stderr)
        return 1
    decoded, unknown = decode(text, table)
    sys.stdout.write(decoded)
    if unknown:
        print("corvane traceback: %d identifier(s) not in %s (a table of another module?): %s"
              % (len(unknown), path, ", ".join(unknown)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
