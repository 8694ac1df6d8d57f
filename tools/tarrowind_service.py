#!/usr/bin/env python3.12
"""Runs the navigation render service as a process until SIGINT or SIGTERM.

The module's main loop never returns; a stop signal is turned into an exception that leaves
it, after which the process reports its figures and exits with status 0. Any other exception
ends the process with its traceback on stderr and status 1.
"""

import argparse
import importlib.util
import json
import os
import resource
import signal
import sys
import time

import traceback_decoder

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = "corvane_private.wayfold.tarrowind"


class StopService(Exception):
    """Raised from the signal handler; carries the signal's name."""


def _find_paths(build_dir):
    # Respect an explicit PYTHONPATH; otherwise run from this checkout and its build tree.
    if importlib.util.find_spec("corvane") is None:
        sys.path.insert(0, os.path.join(REPO, "standin"))
    try:
        found = importlib.util.find_spec(MODULE) is not None
    except ModuleNotFoundError:
        found = False
    if not found:
        sys.path.insert(0, os.path.join(build_dir, "python"))


def _on_signal(signum, frame):
    # Ignore further signals so that the shutdown itself is not interrupted.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise StopService(signal.Signals(signum).name)


def _figures(started_wall, started_cpu):
    from corvane.common.realtime import loop_stats
    from corvane.plexan import messaging

    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu = usage.ru_utime + usage.ru_stime - started_cpu
    wall = time.monotonic() - started_wall
    counts = messaging.stats()
    loop = loop_stats()
    return {
        # A cycle is a step and its wait: every wait begun follows a step that ran to its end,
        # so a stop while waiting still counts that cycle's step and its message.
        "cycles": loop["waits"],
        "stopped_in": "wait" if loop["waits"] > loop["cycles"] else "step",
        "published": counts["sent"].get("cvNavRenderState", 0),
        "received": counts["received"],
        "rejected": counts["rejected"],
        "cpu_s": round(cpu, 3),
        "wall_s": round(wall, 3),
        "cpu_percent": round(100.0 * cpu / wall, 2) if wall > 0 else 0.0,
        "max_rss_kib": usage.ru_maxrss,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="corvane service", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"), help="build tree holding python/ (default: %(default)s)")
    parser.add_argument("--params-dir", help="settings store directory (sets CORVANE_PARAMS_DIR)")
    parser.add_argument("--msg-dir", help="message endpoint directory (sets CORVANE_MSG_DIR)")
    parser.add_argument("--stats-file", help="write the run's figures here as JSON on exit")
    args = parser.parse_args(argv)

    if args.params_dir:
        os.environ["CORVANE_PARAMS_DIR"] = os.path.abspath(args.params_dir)
    if args.msg_dir:
        os.environ["CORVANE_MSG_DIR"] = os.path.abspath(args.msg_dir)
    _find_paths(os.path.abspath(args.build_dir))

    signal.signal(signal.SIGINT, _on_signal)
    signal.signal(signal.SIGTERM, _on_signal)

    usage = resource.getrusage(resource.RUSAGE_SELF)
    started_cpu = usage.ru_utime + usage.ru_stime
    started_wall = time.monotonic()
    status = 0
    reason = None
    try:
        try:
            service = importlib.import_module(MODULE)
        except ModuleNotFoundError as exc:
            if exc.name is None or not MODULE.startswith(exc.name):
                raise
            print("tarrowind_service: %s is not built; build it with: cmake -S %s -B %s && cmake --build %s"
                  % (MODULE, REPO, args.build_dir, args.build_dir), file=sys.stderr)
            raise
        service.main()
        reason = "main returned"
        status = 2
    except (StopService, KeyboardInterrupt) as stop:
        reason = str(stop) or "SIGINT"
    except BaseException:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        traceback_decoder.print_exc(args.build_dir)
        reason = "exception"
        status = 1

    try:
        figures = _figures(started_wall, started_cpu)
    except ImportError:
        figures = {}
    figures["stopped_by"] = reason
    figures["status"] = status
    if args.stats_file:
        tmp = args.stats_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(figures, f, indent=1, sort_keys=True)
        os.replace(tmp, args.stats_file)
    print("tarrowind_service: stopped (%s): %s" % (reason, json.dumps(figures, sort_keys=True)), file=sys.stderr, flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
