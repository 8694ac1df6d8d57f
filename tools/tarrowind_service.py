#!/usr/bin/env python3.12
"""Runs the navigation render service as a process until SIGINT, SIGTERM or SIGHUP.

The module's main loop never returns; a stop signal is turned into an exception that leaves
it, after which the process reports its figures and exits with status 0, within a second of
the signal. Any other exception ends the process with its traceback on stderr and status 1.
Log output never blocks: lines that cannot be written at once are dropped and counted.

With --supervise the service runs as a child process that is started again after every
failure, after a pause that doubles with each failure in a row (from --restart-delay up to
--restart-delay-max) and starts over after a run of at least --healthy-after seconds. Each
failure is logged with the child's traceback. A child whose render cycles stop for
--stall-after seconds (stopped, or hung) is killed and counts as failed. SIGINT, SIGTERM and
SIGHUP are passed on to the child, and the supervisor exits once it has stopped.
"""

# _signal first, not signal: that imports enum, which takes long enough for a stop to land in.
import _signal


def _stopped_before_start(signum, frame):
    raise SystemExit(0)


if __name__ == "__main__":
    # A stop that comes before the service's own handlers are in place: nothing ran, nothing to
    # report, and no traceback from whatever import it cut short. `corvane service` starts this
    # with SIGINT blocked, so that one sent while the interpreter started waits until now.
    for _sig in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):
        if _signal.getsignal(_sig) != _signal.SIG_IGN:
            _signal.signal(_sig, _stopped_before_start)
    _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGINT})

import signal
import sys

import argparse
import ctypes
import errno
import importlib.machinery
import importlib.util
import json
import math
import os
import re
import resource
import select
import subprocess
import tempfile
import threading
import time
import traceback

import traceback_decoder

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = "corvane_private.wayfold.tarrowind"
# SIGHUP too: a closed terminal stops the service as Ctrl-C does, with its figures written.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# A stop signal ends the process within this time even when the orderly stop hangs.
STOP_GRACE_S = 0.9
# How long the supervisor waits for a child to stop before it kills it.
CHILD_STOP_S = 2.0
# A supervised child beats once a second while its render cycles go on; one that has not for
# --stall-after seconds (stopped, or hung) is killed and started again. Its first beat may take
# longer: the module loads first.
HEARTBEAT_S = 1.0
FIRST_BEAT_S = 30.0
PR_SET_PDEATHSIG = 1
# Bounds of the supervisor's times: a stall is told from a late beat only past two beats, and
# beyond a billion seconds a deadline would no longer fit the clock's arithmetic.
MIN_STALL_S = 2 * HEARTBEAT_S
MAX_SECONDS = 1e9
# Errors of a folder that may pass by themselves (a full disk, no descriptor free): a failure to
# restart from, not a start that can never work.
PASSING_ERRNOS = frozenset((errno.ENOSPC, errno.EDQUOT, errno.EMFILE, errno.ENFILE, errno.ENOMEM, errno.EAGAIN,
                            errno.EINTR, errno.EIO, errno.EBUSY))
# The service's own status (ServiceStatus): whether it navigates, and why not.
STATUS_SERVICE = "tarrowindStatus"


class StopService(BaseException):
    """Raised from the signal handler; carries the signal's name.

    Not an Exception: code that guards a call with `except Exception` must not swallow it.
    """


_stopping = None


class Heartbeat(threading.Thread):
    """Writes a byte to the supervisor's pipe each second in which render cycles were run."""

    def __init__(self, fd):
        super().__init__(name="heartbeat", daemon=True)
        self.fd = fd
        os.set_blocking(fd, False)

    def run(self):
        from corvane.common.realtime import loop_stats

        seen = None
        while True:
            cycles = loop_stats()["cycles"]
            if cycles != seen:
                seen = cycles
                try:
                    os.write(self.fd, b".")
                except BlockingIOError:
                    pass  # the supervisor has not read the last ones: it knows
                except OSError:
                    return  # the supervisor has gone
            time.sleep(HEARTBEAT_S)


class CannotStart(Exception):
    """The service cannot start, and starting it again would not mend that (no module for this
    interpreter, an endpoint another process holds); the text is the whole one-line reason."""


def _built_for(build_dir):
    """The interpreter the build tree's CMake cache names, or None."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("Python_EXECUTABLE:"):
                    return line.partition("=")[2].strip()
    except OSError:
        pass
    return None


def _env(function, *args):
    """What the shell function of tools/_env.sh prints (the checkout's one rule), or None."""
    script = os.path.join(REPO, "tools", "_env.sh")
    if not os.path.isfile(script):
        return None  # an installed package: no checkout, no build trees
    try:
        done = subprocess.run(["bash", "-c", '. "$0" && "$@"', script, function, *args], capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def _supported():
    """The CPython versions the checkout builds for, as (3, 12) pairs, or None when unknown."""
    try:
        with open(os.path.join(REPO, "tools", "supported_pythons"), encoding="ascii") as f:
            return [tuple(int(n) for n in word.split(".")) for word in f.read().split()]
    except (OSError, ValueError):
        return None


def _build_command(build_dir):
    jobs = " -j %s" % os.environ["JOBS"] if os.environ.get("JOBS", "").isdigit() else ""
    return ("cmake -S %s -B %s -DPython_EXECUTABLE=%s && cmake --build %s%s"
            % (REPO, build_dir, sys.executable, build_dir, jobs))


def _not_importable(build_dir):
    """Why MODULE cannot be imported by this interpreter, and the command that mends it: this
    interpreter not supported, the module not built, or built for another interpreter."""
    here = "Python %d.%d.%d (%s)" % (sys.version_info[:3] + (sys.executable,))
    supported = _supported()
    if supported and sys.version_info[:2] < min(supported):
        return ("this is %s, which is not supported (supported: %s): run it with PYTHON=/path/to/python3.X of one "
                "of those" % (here, ", ".join("%d.%d" % v for v in supported)))
    package = os.path.join(build_dir, "python", *MODULE.split(".")[:-1])
    try:
        built = sorted(name for name in os.listdir(package) if name.startswith("tarrowind.") and name.endswith(".so"))
    except OSError:
        built = []
    python = _built_for(build_dir)
    configured = _env("python_version", python) if python else None
    this_version = "%d.%d" % sys.version_info[:2]
    if not built and configured in (None, this_version):
        return "%s is not built in %s; build it with: %s" % (MODULE, build_dir, _build_command(build_dir))
    # A tree for another interpreter: this one builds in a tree of its own (by the checkout's
    # naming), or this tree starts afresh when that is the one.
    suffix = _env("build_suffix", sys.executable)
    own = os.path.join(REPO, "build" + suffix) if suffix is not None else None
    if own and os.path.abspath(own) != os.path.abspath(build_dir):
        mend = "build for this one with: %s" % _build_command(own)
        if _built_for_this(own):
            mend = "run it from the tree built for this one, %s (--build-dir %s)" % (own, own)
    else:
        mend = "start %s afresh for this one: rm -rf %s && %s" % (build_dir, build_dir, _build_command(build_dir))
    versions = sorted({"%s.%s" % m.groups() for m in map(re.compile(r"\.cpython-(\d)(\d+)").search, built) if m})
    if versions:
        needs = "Python %s" % "/".join(versions)
    elif configured:
        needs = "Python %s" % configured
    else:
        needs = "another interpreter (%s)" % ", ".join(built)
    if python:
        needs += " (%s)" % python
    what = "is built" if built else "is set up to be built"
    run_there = ""
    if built and configured and python:
        # tools/corvane finds that interpreter's tree by the same naming; another tree is named.
        theirs = _env("build_suffix", python)
        tree = "" if theirs is not None and os.path.join(REPO, "build" + theirs) == os.path.abspath(build_dir) else (
            "BUILD_DIR=%s " % build_dir)
        run_there = "run it with PYTHON=%s %s%s service, or " % (python, tree, os.path.join(REPO, "tools", "corvane"))
    return "%s in %s %s for %s, but this is %s: %s%s" % (MODULE, build_dir, what, needs, here, run_there, mend)


def _built_for_this(build_dir):
    """Whether build tree `build_dir` holds the module as this interpreter names its extensions."""
    package = os.path.join(build_dir, "python", *MODULE.split(".")[:-1])
    return any(os.path.isfile(os.path.join(package, "tarrowind" + suffix)) for suffix in importlib.machinery.EXTENSION_SUFFIXES)


def _causes(exc):
    """`exc` and the exceptions it was raised from or while handling, as its traceback shows them."""
    while exc is not None:
        yield exc
        exc = exc.__cause__ or (None if exc.__suppress_context__ else exc.__context__)


def _cannot_start_reason(exc):
    """The one-line reason when `exc` is a start failure that a restart cannot mend, else None.

    Only a service that has not run a cycle yet can fail to start: what ends a running one (its
    endpoint taken from it among others) is a failure to restart from.
    """
    from corvane.common.realtime import loop_stats
    from corvane.plexan import messaging

    if loop_stats()["waits"]:
        return None
    for seen in _causes(exc):
        if isinstance(seen, CannotStart):
            return str(seen)
        if isinstance(seen, messaging.EndpointBusy):
            return "%s: another render service runs with this message directory (CORVANE_MSG_DIR, --msg-dir)" % seen
    return None


def _known_failure(exc):
    """The one-line account of a failure whose traceback would tell no more, else None."""
    from corvane.plexan import messaging

    for seen in _causes(exc):
        if isinstance(seen, messaging.EndpointLost):
            return ("%s: its lock file was replaced and another process holds the lock; the service stops, as it "
                    "can no longer reach new subscribers" % seen)
    return None


def _check_folders():
    """Raises CannotStart when the settings store or the message folder cannot be used as they
    are (not a folder, another user's, a name too long for a socket), which no restart mends."""
    from corvane.common.gps import get_gps_location_service
    from corvane.common.params import Params, default_params_dir
    from corvane.plexan import messaging

    try:
        params = Params()
    except OSError as exc:
        if exc.errno in PASSING_ERRNOS:
            return
        raise CannotStart("the settings store %s cannot be used: %s; set CORVANE_PARAMS_DIR (or --params-dir) to a "
                          "folder of yours" % (default_params_dir(), exc)) from None
    # What the service subscribes to and publishes; a subscriber binds nothing.
    services = [get_gps_location_service(params), "cvNavState", "cvNavRenderState", STATUS_SERVICE]
    try:
        messaging.SubMaster(services, counted=False).close()
    except (OSError, ValueError) as exc:
        if isinstance(exc, OSError) and exc.errno in PASSING_ERRNOS:
            return
        hint = "" if "CORVANE_MSG_DIR" in str(exc) else "; set CORVANE_MSG_DIR (or --msg-dir) to a folder of yours"
        raise CannotStart("the message folder %s cannot be used: %s%s" % (messaging.endpoint_dir(), exc, hint)) from None


def _find_host():
    # Respect an explicit PYTHONPATH; otherwise run from this checkout and its build tree.
    if importlib.util.find_spec("corvane") is None:
        sys.path.insert(0, os.path.join(REPO, "standin"))


def _find_module(build_dir):
    try:
        found = importlib.util.find_spec(MODULE) is not None
    except ModuleNotFoundError:
        found = False
    if not found:
        sys.path.insert(0, os.path.join(build_dir, "python"))


def _force_exit_later():
    def force():
        print("tarrowind_service: stop took longer than %.1f s; exiting now" % STOP_GRACE_S, file=sys.stderr, flush=True)
        os._exit(0)

    timer = threading.Timer(STOP_GRACE_S, force)
    timer.daemon = True
    timer.start()


def _signal_name(signum):
    try:
        return signal.Signals(signum).name
    except ValueError:
        return str(signum)  # real-time signals have no name


def _on_signal(signum, frame):
    global _stopping
    if _stopping is not None:
        return  # already stopping or reporting a failure
    _stopping = _signal_name(signum)
    _force_exit_later()
    raise StopService(_stopping)


class StopSignalRelay(threading.Thread):
    """Hands a stop signal that the kernel gave to another thread on to the main thread.

    A signal sent to the process goes to any one of its threads. Python runs the handler only in
    the main thread, and only once that thread runs Python code again: a main thread asleep (the
    loop keeper's wait) would not wake for a signal another thread took, and the stop would wait
    for the sleep to end. The signal's wakeup byte wakes this thread, which sends the signal to
    the main thread once, unless the stop has begun by then; when the main thread had taken it
    itself, the handler runs a second time and ignores it.
    """

    def __init__(self):
        super().__init__(name="stop-signal-relay", daemon=True)
        self.wake_r, wake_w = os.pipe()
        os.set_blocking(wake_w, False)
        signal.set_wakeup_fd(wake_w, warn_on_full_buffer=False)

    def run(self):
        main = threading.main_thread().ident
        stop_numbers = {int(sig) for sig in STOP_SIGNALS}
        while _stopping is None:
            received = os.read(self.wake_r, 64)
            stops = [number for number in received if number in stop_numbers]
            if stops and _stopping is None:
                signal.pthread_kill(main, stops[0])
                return


class InactiveReasons(threading.Thread):
    """Logs, once per change, why the service is not navigating: a switch or debug flag off, no
    GPS fix yet, no usable route; and that it is once nothing stands in the way.

    It reads the same settings and GPS messages as the service, through its own store handle and
    an uncounted subscriber, so the service's figures stay its own; it never fails the service.
    """

    PERIOD_S = 1.0
    # A route longer than this is not decoded here (the service decodes it in steps, and one
    # decode here would hold the interpreter from its cycles): its polyline key is looked for.
    DECODE_LIMIT = 256 * 1024

    def __init__(self):
        super().__init__(name="inactive-reasons", daemon=True)
        self.stop = threading.Event()
        self._route = (None, "")  # the route text last judged, and what was wrong with it

    def run(self):
        try:
            from corvane.common.gps import get_gps_location_service
            from corvane.common.murkel import cloudlog
            from corvane.common.params import Params
            from corvane.plexan import messaging
            from corvane.plexan.schema import INACTIVE_REASON_CHARS
            from corvane_private.wayfold import runtime_common

            params = Params()
            gps_service = get_gps_location_service(params)
            sm = messaging.SubMaster([gps_service], counted=False)
        except Exception:
            return
        try:
            # Said every period, so that a tool started later (the map page) learns it too.
            pm = messaging.PubMaster([STATUS_SERVICE])
        except Exception:
            pm = None
        had_fix = False
        said = None
        try:
            while not self.stop.wait(self.PERIOD_S):
                sm.update(0)
                if not had_fix:
                    had_fix = runtime_common.extract_live_location_state(sm[gps_service])[1] is not None
                reason = self.reason(params, runtime_common, gps_service, had_fix)
                if reason is not None and reason != said:
                    if reason:
                        cloudlog.warning("tarrowind_service: not navigating: %s" % reason, inactive=reason)
                    elif said is not None:
                        cloudlog.info("tarrowind_service: navigating: switches on, a GPS fix and a route", inactive="")
                    said = reason
                if pm is not None and said is not None:  # what it last decided, while it decides anew
                    pm.send(STATUS_SERVICE, messaging.new_message(
                        STATUS_SERVICE, navigating=not said, inactiveReason=said[:INACTIVE_REASON_CHARS]))
        except Exception:
            pass
        finally:
            sm.close()
            if pm is not None:
                pm.close()

    def reason(self, params, runtime_common, gps_service, had_fix):
        """Why the service is not navigating, "" when it renders a route, None while it has not
        yet decided about the route it was given."""
        for key, _, _ in runtime_common.SERVICE_SETTINGS:
            if key in runtime_common.JSON_SETTINGS:
                continue
            if not params.get_bool(key):
                return "%s is off (corvane param put %s 1)" % (key, key)
        flags = runtime_common.read_debug_flags(params)
        for flag in ("allow_render", "allow_on_screen_navigation"):
            if not flags.get(flag, True):
                return "debug flag %s is off in %s" % (flag, runtime_common.NAV_DEBUG_FLAGS_PARAM)
        if not had_fix:
            return "no GPS fix yet on %s" % gps_service
        key = runtime_common.NAV_RENDER_ROUTE_PARAM
        route_text = params.get(key)
        if not route_text:
            return "no route: %s is not set" % key
        if route_text is not self._route[0] and route_text != self._route[0]:
            problem = self.route_problem(runtime_common, route_text)
            if problem is None:
                return None
            self._route = (route_text, problem)
        return self._route[1]

    def route_problem(self, runtime_common, route_text):
        """What the service decided about `route_text`; None when it has not yet (a long route,
        still being decoded). A short one that it has not seen yet is judged here alike."""
        key, polyline = runtime_common.NAV_RENDER_ROUTE_PARAM, runtime_common.ROUTE_POLYLINE_KEY
        decision = getattr(runtime_common, "last_decision", lambda key: None)(key)
        if decision is not None and _same_text(decision[0], route_text):
            refusal, route = decision[1], decision[2]
        elif len(route_text) > self.DECODE_LIMIT:
            return None
        else:
            try:
                refusal, route = None, runtime_common.ROUTE_SETTING.decode(route_text)
            except ValueError as exc:
                refusal, route = str(exc), None
        if refusal is not None:
            return "no route: %s does not fit: %s" % (key, refusal)
        if not isinstance(route, dict) or polyline not in route:
            return "no route: %s has no %s" % (key, polyline)
        if not route[polyline]:
            return "no route: the %s of %s holds no points" % (polyline, key)
        return ""


def _same_text(value, stored):
    """Whether `value`, what the service decided about (the stored bytes, as a rule), is the
    stored bytes `stored`."""
    if isinstance(value, (bytes, bytearray)):
        return value == stored
    if isinstance(value, str) and len(value) <= InactiveReasons.DECODE_LIMIT:
        return value == stored.decode("utf-8", "replace")
    return False


def _die_with_parent(parent_pid):
    """Has the kernel stop this process when the supervisor that started it goes."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent_pid:
        os.kill(os.getpid(), signal.SIGTERM)  # it went before the request took effect


def _figures(started_wall, started_cpu):
    from corvane.common.murkel import log_stats
    from corvane.common.realtime import loop_stats
    from corvane.plexan import messaging

    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu = usage.ru_utime + usage.ru_stime - started_cpu
    wall = time.monotonic() - started_wall
    counts = messaging.stats()
    loop = loop_stats()
    logged = log_stats()
    return {
        # A cycle is a step and its wait: every wait begun follows a step that ran to its end,
        # so a stop while waiting still counts that cycle's step and its message.
        "cycles": loop["waits"],
        "stopped_in": "start" if not loop["waits"] else "wait" if loop["waits"] > loop["cycles"] else "step",
        "published": counts["sent"].get("cvNavRenderState", 0),
        "received": counts["received"],
        "rejected": counts["rejected"],
        "refused": counts["refused"],
        "reconnected": counts["reconnected"],
        "cpu_s": round(cpu, 3),
        "wall_s": round(wall, 3),
        "cpu_percent": round(100.0 * cpu / wall, 2) if wall > 0 else 0.0,
        "max_rss_kib": usage.ru_maxrss,
        "log_lines": logged["written"],
        "log_dropped": logged["dropped"],
    }


def _report(figures, stats_file, what, report_fd=None, quiet=False):
    """Writes the figures to the stats file (and the supervisor's report file) and, unless quiet,
    one closing line to stderr."""
    from corvane.common.murkel import cloudlog
    from corvane.common.safe_write import write_atomic

    if report_fd is not None:
        try:
            os.ftruncate(report_fd, 0)
            os.pwrite(report_fd, json.dumps(figures).encode("utf-8"), 0)
        except OSError as exc:
            cloudlog.error("tarrowind_service: cannot report to the supervisor", error=str(exc))
    if stats_file:
        try:
            write_atomic(stats_file, json.dumps(figures, indent=1, sort_keys=True))
        except OSError as exc:
            cloudlog.error("tarrowind_service: cannot write the stats file", path=stats_file, error=str(exc))
    if quiet:
        return
    shown = {k: v for k, v in figures.items() if k != "traceback"}
    print("tarrowind_service: %s (%s): %s" % (what, figures["stopped_by"], json.dumps(shown, sort_keys=True)),
          file=sys.stderr, flush=True)


def run_service(args):
    global _stopping
    usage = resource.getrusage(resource.RUSAGE_SELF)
    started_cpu = usage.ru_utime + usage.ru_stime
    started_wall = time.monotonic()
    status = 0
    reason = failure = known = None
    try:
        for sig in STOP_SIGNALS:
            signal.signal(sig, _on_signal)
        StopSignalRelay().start()
        if args.supervised_by:
            _die_with_parent(args.supervised_by)
        try:
            service = importlib.import_module(MODULE)
        except ModuleNotFoundError as exc:
            if exc.name is None or not MODULE.startswith(exc.name):
                raise
            raise CannotStart(_not_importable(args.build_dir)) from None
        _check_folders()
        InactiveReasons().start()
        if args.heartbeat_fd is not None:
            Heartbeat(args.heartbeat_fd).start()
        service.main()
        reason = "main returned"
        status = 2
    except StopService as stop:
        reason = str(stop)
    except BaseException as exc:
        _stopping = "exception"
        cannot_start = _cannot_start_reason(exc)
        known = None if cannot_start else _known_failure(exc)
        if cannot_start:
            # One line, no traceback and no figures of a run that never was.
            print("tarrowind_service: cannot start: %s" % cannot_start, file=sys.stderr, flush=True)
            reason = "cannot start"
        elif known:
            print("tarrowind_service: failed: %s" % known, file=sys.stderr, flush=True)
            reason = "exception"
        else:
            failure = traceback_decoder.format_exc(args.build_dir)
            sys.stderr.write(failure)
            reason = "exception"
        status = 1

    figures = _figures(started_wall, started_cpu)
    figures["stopped_by"] = reason
    figures["status"] = status
    if failure:
        figures["traceback"] = failure
    if known:
        figures["failure"] = known
    if reason == "cannot start":
        figures["cannot_start"] = cannot_start
        # A run that never was has no share of the processor to speak of.
        for key in ("cpu_s", "wall_s", "cpu_percent"):
            del figures[key]
    _report(figures, args.stats_file, "stopped", args.report_fd, quiet=reason == "cannot start")
    return status


def _add_run(totals, figures):
    """Adds one run's figures to the totals over all runs: counts summed, peaks kept."""
    for key, value in figures.items():
        if key == "max_rss_kib":
            totals[key] = max(totals.get(key, 0), value)
        elif isinstance(value, dict):
            counts = totals.setdefault(key, {})
            for name, n in value.items():
                counts[name] = counts.get(name, 0) + n
        elif isinstance(value, (int, float)) and not isinstance(value, bool) and key not in ("status", "cpu_percent"):
            totals[key] = round(totals.get(key, 0) + value, 3)


class Supervisor:
    """Runs the service as a child process and restarts it after each failure."""

    def __init__(self, args):
        self.args = args
        self.stop_signal = None
        self.child = None
        self.pidfd = None
        self.report = None
        self.beats = None
        self.last_beat = None
        self.wake_r, wake_w = os.pipe()
        os.set_blocking(wake_w, False)
        os.set_blocking(self.wake_r, False)
        # Makes a waiting select return at once when a signal arrives.
        signal.set_wakeup_fd(wake_w, warn_on_full_buffer=False)
        for sig in STOP_SIGNALS:
            signal.signal(sig, self._on_signal)

    def _on_signal(self, signum, frame):
        if self.stop_signal is None:
            self.stop_signal = signum
        self._forward(signum)

    def _forward(self, signum):
        if self.child is not None and self.child.returncode is None:
            try:
                if self.pidfd is not None:
                    signal.pidfd_send_signal(self.pidfd, signum)
                else:
                    self.child.send_signal(signum)
            except ProcessLookupError:
                pass

    def _wait(self, timeout):
        """Waits until the child has exited, a signal arrived or the time is up."""
        fds = [self.wake_r]
        if self.beats is not None:
            fds.append(self.beats)
        if self.pidfd is not None:
            fds.append(self.pidfd)
        elif self.child is not None and self.child.returncode is None:
            timeout = 0.1 if timeout is None else min(timeout, 0.1)  # no pidfd: poll the child
        readable = select.select(fds, [], [], timeout)[0]
        try:
            while os.read(self.wake_r, 512):
                pass
        except BlockingIOError:
            pass
        if self.beats is not None and self.beats in readable:
            try:
                if os.read(self.beats, 512):
                    self.last_beat = time.monotonic()
            except BlockingIOError:
                pass

    def _start(self):
        # The child's figures come back in a file without a name: nothing is left behind,
        # however the supervisor ends.
        self.report = tempfile.TemporaryFile()
        fd = self.report.fileno()
        self.beats, beat_w = os.pipe()
        os.set_blocking(self.beats, False)
        self.last_beat = None
        argv = [sys.executable, os.path.abspath(__file__), "--build-dir", self.args.build_dir,
                "--report-fd", str(fd), "--heartbeat-fd", str(beat_w), "--supervised-by", str(os.getpid())]
        try:
            self.child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, pass_fds=(fd, beat_w))
        except BaseException:
            self.report.close()
            os.close(self.beats)
            self.beats = None
            raise
        finally:
            os.close(beat_w)
        try:
            self.pidfd = os.pidfd_open(self.child.pid)
        except (AttributeError, OSError):
            self.pidfd = None
        if self.stop_signal is not None:
            self._forward(self.stop_signal)

    def _run_child(self):
        """Runs one child to its end; returns its exit status and figures."""
        from corvane.common.murkel import cloudlog

        self._start()
        started = time.monotonic()
        deadline = None
        while self.child.poll() is None:
            now = time.monotonic()
            if self.stop_signal is not None and deadline is None:
                deadline = now + CHILD_STOP_S
            if deadline is not None and now >= deadline:
                self.child.kill()
                self.child.wait()
                break
            # No beat for too long: stopped (SIGSTOP) or hung. A kill ends even a stopped one.
            beat_due = (started + FIRST_BEAT_S) if self.last_beat is None else (self.last_beat + self.args.stall_after)
            if deadline is None and now >= beat_due:
                cloudlog.error("tarrowind_service: service makes no progress; killing it",
                               child_pid=self.child.pid, silent_s=round(now - (self.last_beat or started), 3))
                self.child.kill()
                self.child.wait()
                break
            self._wait(max(0.0, (deadline if deadline is not None else beat_due) - now))
        if self.pidfd is not None:
            os.close(self.pidfd)
            self.pidfd = None
        if self.beats is not None:
            os.close(self.beats)
            self.beats = None
        try:
            self.report.seek(0)
            figures = json.loads(self.report.read() or b"{}")
        except (OSError, ValueError):
            figures = {}
        finally:
            self.report.close()
        return self.child.returncode, figures

    def run(self):
        from corvane.common.murkel import cloudlog

        args = self.args
        supervised_since = time.monotonic()
        delay = args.restart_delay
        runs = failures = 0
        totals = {}
        stopped_by = None
        status_out = 0
        cloudlog.info("tarrowind_service: supervising the render service", pid=os.getpid())
        while self.stop_signal is None:
            started = time.monotonic()
            try:
                status, figures = self._run_child()
            except OSError as exc:
                # No process to be had now (EAGAIN, ENOMEM, ...): a failure like any other.
                status, figures = None, {"traceback": traceback.format_exc(), "stopped_by": "not started: %s" % exc}
            run_s = time.monotonic() - started
            runs += 1
            _add_run(totals, figures)
            if self.stop_signal is not None:
                break
            if status == 0:
                # Stopped by a signal sent to it directly: a stop, not a failure.
                stopped_by = "service " + str(figures.get("stopped_by"))
                break
            failures += 1
            if figures.get("cannot_start"):
                # Starting it again would meet the same: give up, and say so.
                cloudlog.error("tarrowind_service: service cannot start; not restarting it", reason=figures["cannot_start"])
                stopped_by = "cannot start"
                status_out = 1
                break
            if run_s >= args.healthy_after:
                delay = args.restart_delay
            if status is None:
                how = "not started"
            elif status < 0:
                how = "signal %s" % _signal_name(-status)
            else:
                how = "status %d" % status
            cloudlog.error("tarrowind_service: service failed; restarting", exit=how, run_s=round(run_s, 3),
                           restart_in_s=delay, failures=failures, child_pid=None if status is None else self.child.pid,
                           failure=figures.get("failure"), traceback=figures.get("traceback"),
                           stopped_by=figures.get("stopped_by"))
            until = time.monotonic() + delay
            while self.stop_signal is None and time.monotonic() < until:
                self._wait(until - time.monotonic())
            delay = min(delay * 2.0, args.restart_delay_max)
        if self.stop_signal is not None:
            stopped_by = _signal_name(self.stop_signal)
        signal.set_wakeup_fd(-1)
        # wall_s is the supervisor's own time; the runs' is run_wall_s, over which cpu_percent is.
        run_wall = totals.pop("wall_s", 0)
        figures = dict(totals, supervised=True, runs=runs, failures=failures, stopped_by=stopped_by, status=status_out,
                       wall_s=round(time.monotonic() - supervised_since, 3), run_wall_s=run_wall)
        if run_wall:
            figures["cpu_percent"] = round(100.0 * totals["cpu_s"] / run_wall, 2)
        _report(figures, args.stats_file, "supervisor stopped", quiet=stopped_by == "cannot start")
        return status_out


def _seconds(low, low_open=False):
    """An argparse type: a number of seconds above (or from) `low`, up to MAX_SECONDS."""
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not ((value > low) if low_open else (value >= low)) or not value <= MAX_SECONDS:
            raise argparse.ArgumentTypeError("must be a number of seconds %s %g and at most %g, got %r"
                                             % ("above" if low_open else "from", low, MAX_SECONDS, text))
        return value
    return parse


def main(argv=None):
    _find_host()
    from corvane.common.murkel import protect_stdio

    # Before anything is written: even a usage error must not block on a full stderr.
    protect_stdio()
    parser = argparse.ArgumentParser(
        prog="corvane service", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"), help="build tree holding python/ (default: %(default)s)")
    parser.add_argument("--params-dir", help="settings store directory (sets CORVANE_PARAMS_DIR)")
    parser.add_argument("--msg-dir", help="message endpoint directory (sets CORVANE_MSG_DIR)")
    parser.add_argument("--stats-file", help="write the run's figures here as JSON on exit")
    parser.add_argument("--supervise", action="store_true", help="run the service as a child and restart it after failures")
    parser.add_argument("--restart-delay", type=_seconds(0.0, low_open=True), default=1.0, metavar="S",
                        help="pause before the first restart (default: %(default)s s)")
    parser.add_argument("--restart-delay-max", type=_seconds(0.0, low_open=True), default=30.0, metavar="S",
                        help="longest pause between restarts (default: %(default)s s)")
    parser.add_argument("--healthy-after", type=_seconds(0.0, low_open=True), default=60.0, metavar="S",
                        help="a run this long resets the pause (default: %(default)s s)")
    parser.add_argument("--stall-after", type=_seconds(MIN_STALL_S), default=10.0, metavar="S",
                        help="a child whose render cycles stop this long is killed and restarted (default: %%(default)s s, "
                             "at least %g: the child beats once a second)" % MIN_STALL_S)
    parser.add_argument("--supervised-by", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--heartbeat-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--report-fd", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.stats_file:
        folder = os.path.dirname(os.path.abspath(args.stats_file))
        if not os.path.isdir(folder):
            parser.error("--stats-file: folder %s does not exist" % folder)
        if os.path.isdir(args.stats_file):
            parser.error("--stats-file: %s is a folder" % args.stats_file)
    if args.restart_delay_max < args.restart_delay:
        parser.error("--restart-delay-max must not be shorter than --restart-delay")

    if args.params_dir:
        os.environ["CORVANE_PARAMS_DIR"] = os.path.abspath(args.params_dir)
    if args.msg_dir:
        os.environ["CORVANE_MSG_DIR"] = os.path.abspath(args.msg_dir)
    args.build_dir = os.path.abspath(args.build_dir)
    _find_module(args.build_dir)
    if args.supervise:
        return Supervisor(args).run()
    return run_service(args)


if __name__ == "__main__":
    sys.exit(main())
