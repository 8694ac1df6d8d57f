"""The `corvane` command: runs the render service and the stand-in host's tools.

From a checkout `tools/corvane` runs this file with the interpreter `find_python` chooses and the
build tree on the import path; an installed package runs `main` as its console entry point.
Each command replaces this process with its tool, so signals and exit statuses are the tool's.
"""

# _signal first, not signal: that imports enum, which takes long enough for a Ctrl-C to land in.
import _signal

if __name__ == "__main__" and _signal.getsignal(_signal.SIGINT) != _signal.SIG_IGN:
    # Ctrl-C before a tool runs ends this process as the signal would, with no traceback.
    _signal.signal(_signal.SIGINT, _signal.SIG_DFL)

import difflib
import os
import signal
import sys
from collections import namedtuple

TOOLS = os.path.dirname(os.path.abspath(__file__))
# runs: a file of this directory, or "-m MODULE"; takes_build: the tool is told the build tree;
# held_sigint: the tool starts with SIGINT blocked and unblocks it once its own handling is in
# place, so that a Ctrl-C while the interpreter starts waits for that instead of ending it with a
# traceback of whatever it was reading.
Command = namedtuple("Command", ("name", "runs", "takes_build", "arguments", "summary", "held_sigint"), defaults=(False,))
COMMANDS = (
    Command("service", "tarrowind_service.py", True,
            "[--supervise] [--stats-file F] [--params-dir D] [--msg-dir D]",
            "run the render service (--supervise: restart it after a failure); Ctrl-C or SIGTERM stops it", True),
    Command("param", "-m corvane.cli param", False,
            "get|put|remove|list|path [KEY [VALUE|-]] [--force] [--params-dir D]",
            "read and write the settings store (corvane help param lists the keys)", True),
    Command("pub", "-m corvane.cli pub", False, "SERVICE field=value ... [--rate HZ] [--count N]",
            "publish messages of one service (corvane help pub lists services and fields)", True),
    Command("watch", "-m corvane.cli watch", False, "SERVICE ... [--count N] [--timeout S]",
            "print received messages as JSON lines", True),
    Command("view", "viewer.py", False, "[--duration S] [--out DIR]", "print render states, draw the map when stopped"),
    Command("drive", "drive_sim.py", False, "[--duration S] [--params-dir DIR]",
            "simulated drive: route, GPS fixes and nav state"),
    Command("map", "mapserver.py", False, "[--port PORT] [--bind ADDRESS] [--tiles URL-TEMPLATE|FOLDER]",
            "live map view in the browser (open the address it prints: it carries the page's token)"),
    Command("traceback", "traceback_decoder.py", True, "[--table FILE] [FILE]",
            "name the module functions in a traceback (stdin by default)"),
)
BY_NAME = {command.name: command for command in COMMANDS}


def usage():
    lines = ["usage: corvane COMMAND [ARGUMENTS]   (corvane help COMMAND, or COMMAND --help, for its options)", ""]
    for command in COMMANDS:
        lines.append("  corvane %-9s %s" % (command.name, command.arguments))
        lines.append("  %19s %s" % ("", command.summary))
    lines += ["", "Settings live in CORVANE_PARAMS_DIR, message endpoints in CORVANE_MSG_DIR (per-user defaults)."]
    return "\n".join(lines)


def build_dir():
    """The build tree a checkout runs from (BUILD_DIR, else <checkout>/build); None when installed."""
    if os.environ.get("BUILD_DIR"):
        return os.path.abspath(os.environ["BUILD_DIR"])
    if os.path.isfile(os.path.join(TOOLS, "_env.sh")):
        return os.path.join(os.path.dirname(TOOLS), "build")
    return None


def command_line(command, arguments):
    """The argv that runs `command` with the user's `arguments`."""
    words = command.runs.split()
    if words[0] != "-m":
        words[0] = os.path.join(TOOLS, words[0])
    built = build_dir()
    if command.takes_build and built:
        words += ["--build-dir", built]
    return [sys.executable, *words, *arguments]


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    names = ", ".join(BY_NAME)
    if not argv:
        print(usage(), file=sys.stderr)
        return 2
    if argv[0] in ("-h", "--help") or argv == ["help"]:
        print(usage())
        return 0
    if argv[0] == "help":
        if argv[1] not in BY_NAME:
            print("corvane: unknown command: %s (commands: %s)" % (argv[1], names), file=sys.stderr)
            return 2
        argv = [argv[1], "--help"]
    command = BY_NAME.get(argv[0])
    if command is None:
        close = difflib.get_close_matches(argv[0], BY_NAME, n=1)
        hint = "did you mean %s? " % close[0] if close else ""
        print("corvane: unknown command: %s (%scommands: %s; corvane --help for more)" % (argv[0], hint, names),
              file=sys.stderr)
        return 2
    line = command_line(command, argv[1:])
    # A Ctrl-C held since the start waits for a tool that takes it; for the others it ends this
    # process now.
    signal.pthread_sigmask(signal.SIG_BLOCK if command.held_sigint else signal.SIG_UNBLOCK, {signal.SIGINT})
    sys.stdout.flush()
    os.execv(line[0], line)


if __name__ == "__main__":
    sys.exit(main())
