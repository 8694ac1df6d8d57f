"""The benchmark matrix of one interpreter: instructions and times per step of the native module
with the look-up cache and without it, against the plain-Python peer on the same interpreter,
for an idle and a publishing cycle with every message shape of the zero-cost host, at each
route size; optionally against the peer compiled by Cython and by mypyc, as a team's
alternative. bench/matrix.sh runs it on every interpreter and prints the whole matrix.

  matrix.py run --label NAME --on BUILD --off BUILD --out FILE.json [--alternatives]
  matrix.py print FILE.json...

Instructions are callgrind's: a run of CYCLES cycles minus a run of 0 cycles (same warm-up,
fixed hash seed), divided by CYCLES; they repeat exactly from run to run. Times are medians of
rounds in which the implementations take turns, in one process per build tree, so that the
machine's drift hits all alike; they are as noisy as the machine.
"""

import argparse
import ast
import concurrent.futures
import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile

# What the benchmark shares with the tests, and the path set-up, are in harness.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

BENCH_DIR = pathlib.Path(__file__).resolve().parent
CYCLES_PY = BENCH_DIR / "cycles.py"

# The rows: (case, messages). An idle cycle makes no message. "reused" is the look-up cache's
# most favourable case (bench/callgrind.sh's publishing row); the others make new objects in
# every cycle, in the shapes of zero_cost_host.fresh_shapes().
ROWS = (("idle", "reused"), ("publish", "reused"), ("publish", "fresh"),
        ("publish", "dict-record"), ("publish", "mapping-record"), ("publish", "member-message"))
ROUTES = (0, 100, 1000)
# What the module must reach against the plain peer, route of 100 points (and the stretch).
GOALS = {"idle": (0.25, 0.20), "publish": (0.35, 0.30)}
ALTERNATIVES = ("cython", "mypyc")


# -- the peer compiled -------------------------------------------------------------------------

def stripped_peer_source():
    """The peer's source without annotations: the compilers would take them for type checks
    that the plain peer never makes (a float parameter given an int)."""
    tree = ast.parse(pathlib.Path(paths.HARNESS_DIR, "peer_daemon.py").read_text())
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            node.returns = None
            arguments = node.args
            for arg in (arguments.posonlyargs + arguments.args + arguments.kwonlyargs
                        + [a for a in (arguments.vararg, arguments.kwarg) if a is not None]):
                arg.annotation = None
    return ast.unparse(tree) + "\n"


def compile_cython(work):
    """The peer compiled by Cython 3 into `work`; its path, or None with the reason."""
    cython = shutil.which("cython3") or shutil.which("cython")
    if cython is None:
        return None, "no cython3"
    source = work / "tarrowind_peer.py"
    source.write_text(stripped_peer_source())
    c_file = work / "tarrowind_peer.c"
    module = work / ("tarrowind_peer" + sysconfig.get_config_var("EXT_SUFFIX"))
    steps = [
        [cython, "-3", "--module-name", "corvane_private.wayfold.tarrowind_peer", str(source),
         "-o", str(c_file)],
        [sysconfig.get_config_var("CC").split()[0], "-O2", "-DNDEBUG", "-fPIC", "-shared",
         "-I" + sysconfig.get_paths()["include"], str(c_file), "-o", str(module)],
    ]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            return None, "%s failed: %s" % (pathlib.Path(step[0]).name, done.stderr.strip()[-400:])
    version = subprocess.run([cython, "--version"], capture_output=True, text=True)
    return module, (version.stdout + version.stderr).strip().splitlines()[0]


def compile_mypyc(work):
    """The peer compiled by mypyc into `work` (as a module of the package, so that its
    relative import stays one); its path, or None with the reason."""
    try:
        import mypy.version
    except ImportError:
        return None, "no mypyc for this interpreter"
    if importlib.util.find_spec("mypyc") is None:
        return None, "no mypyc for this interpreter"
    package = work / "corvane_private" / "wayfold"
    package.mkdir(parents=True)
    for folder in (work / "corvane_private", package):
        (folder / "__init__.py").write_text("")
    (package / "tarrowind_peer.py").write_text(stripped_peer_source())
    done = subprocess.run(
        [sys.executable, "-m", "mypyc", "--ignore-missing-imports",
         "corvane_private/wayfold/tarrowind_peer.py"],
        cwd=work, capture_output=True, text=True)
    built = list(package.glob("tarrowind_peer*" + sysconfig.get_config_var("EXT_SUFFIX")))
    if done.returncode != 0 or not built:
        return None, "mypyc failed: %s" % (done.stdout + done.stderr).strip()[-400:]
    # Its runtime library lies beside it (loading.load_compiled_peer finds it there).
    return built[0], "mypyc %s" % mypy.version.__version__


def compile_alternatives(work):
    """{name: (path or None, note)} for ALTERNATIVES."""
    results = {}
    for name, make in (("cython", compile_cython), ("mypyc", compile_mypyc)):
        folder = work / name
        folder.mkdir()
        results[name] = make(folder)
    return results


# -- instructions ------------------------------------------------------------------------------

def child_env(build):
    env = dict(os.environ, TARROWIND_BUILD_DIR=str(build), PYTHONHASHSEED="0",
               PYTHONDONTWRITEBYTECODE="1")
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(build) / "python"), str(pathlib.Path(build) / "bench"),
         str(paths.REPO_DIR / "standin"), str(paths.HARNESS_DIR)])
    return env


def callgrind_total(out, build, impl_args, case, messages, route, cycles):
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + str(out),
               sys.executable, str(CYCLES_PY)] + impl_args + [
        "--case", case, "--messages", messages, "--route", str(route), "--cycles", str(cycles)]
    done = subprocess.run(command, env=child_env(build), capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError("failed: %s\n%s" % (" ".join(command), done.stderr[-2000:]))
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no total in " + str(out))


def instructions(impls, rows, routes, cycles, jobs):
    """{(impl, case, messages, route): instructions per step}, impls {name: (build, args)}."""
    results = {}
    with tempfile.TemporaryDirectory(prefix="tarrowind-matrix-") as out, \
            concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {}
        for impl, (build, impl_args) in impls.items():
            for case, messages in rows:
                for route in routes:
                    key = (impl, case, messages, route)
                    for n in (0, cycles):
                        name = "%s-%s-%s-%d-%d" % (impl, case, messages, route, n)
                        futures[key, n] = pool.submit(
                            callgrind_total, pathlib.Path(out, name), build, impl_args, case,
                            messages, route, n)
        for (key, n), future in futures.items():
            if n == cycles:
                results[key] = (future.result() - futures[key, 0].result()) / cycles
    return results


# -- times -------------------------------------------------------------------------------------

def time_rows(argv):
    """In a child: ns per step of each implementation, timed in alternating rounds."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", type=int, nargs="+")
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--compiled", nargs="*", default=[], metavar="NAME=PATH")
    args = parser.parse_args(argv)
    paths.set_up()
    sys.path.insert(0, str(BENCH_DIR))
    import run_bench
    from harness import zero_cost_host
    from harness.loading import ModuleSwap, load_compiled_peer, load_native, load_peer

    settings = run_bench.Settings(args.short)
    settings.rounds = 3 if args.short else 7
    settings.batch_s = 0.002 if args.short else 0.02
    settings.warmup = 20 if args.short else 200
    host = zero_cost_host.ZeroCostHost()
    with ModuleSwap(host.modules):
        mods = {"native": load_native(), "peer": load_peer()}
        for item in args.compiled:
            name, path = item.split("=", 1)
            mods[name] = load_compiled_peer(path)
    for mod in mods.values():
        host.prepare(mod)
    results = []
    for case, messages in ROWS:
        for route in args.routes:
            host.configure(route, case, messages)
            daemons = {name: mod.NavigationRenderDaemon() for name, mod in mods.items()}
            timed = run_bench.measure({name: d.step for name, d in daemons.items()}, settings)
            for name, daemon in daemons.items():
                if name != "native":
                    run_bench.check_agreement(case, daemons["native"]._last_signature,
                                              daemon._last_signature)
            for name, values in timed.items():
                results.append([name, case, messages, route, run_bench.summary(values)[0]])
    print(json.dumps(results))
    return 0


def times(build, routes, short, compiled):
    command = [sys.executable, str(pathlib.Path(__file__).resolve()), "time-rows",
               "--routes"] + [str(r) for r in routes] + (["--short"] if short else [])
    if compiled:
        command += ["--compiled"] + ["%s=%s" % item for item in compiled.items()]
    done = subprocess.run(command, env=child_env(build), capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError("failed: %s\n%s" % (" ".join(command), done.stderr[-2000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


# -- one interpreter ---------------------------------------------------------------------------

def run(argv):
    parser = argparse.ArgumentParser(prog="matrix.py run")
    parser.add_argument("--label", required=True)
    parser.add_argument("--on", required=True, help="build tree with the look-up cache")
    parser.add_argument("--off", required=True, help="build tree without it")
    parser.add_argument("--out", required=True)
    parser.add_argument("--alternatives", action="store_true",
                        help="also the peer compiled by Cython and by mypyc")
    parser.add_argument("--routes", type=int, nargs="+", default=list(ROUTES))
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "4")))
    parser.add_argument("--rows", nargs="+", metavar="CASE:MESSAGES",
                        help="only these rows (default: all), e.g. idle:reused publish:fresh")
    parser.add_argument("--no-times", action="store_true", help="instructions only")
    parser.add_argument("--short", action="store_true", help="smoke run: figures mean nothing")
    args = parser.parse_args(argv)
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed")
    on, off = (pathlib.Path(tree).resolve() for tree in (args.on, args.off))
    cycles = 20 if args.short else args.cycles
    rows = ROWS[:2] if args.short else ROWS
    if args.rows:
        rows = [tuple(row.split(":", 1)) for row in args.rows]
        unknown = set(rows) - set(ROWS)
        if unknown:
            raise SystemExit("unknown rows: %s" % sorted(unknown))
    record = {"label": args.label, "python": sys.version.split()[0], "cycles": cycles,
              "routes": args.routes, "builds": {"on": str(on), "off": str(off)}, "notes": {}}
    impls = {"on": (on, ["--impl", "native"]), "off": (off, ["--impl", "native"]),
             "peer": (on, ["--impl", "peer"])}
    with tempfile.TemporaryDirectory(prefix="tarrowind-peers-") as work:
        compiled = {}
        if args.alternatives:
            for name, (path, note) in compile_alternatives(pathlib.Path(work)).items():
                record["notes"][name] = note
                if path is not None:
                    compiled[name] = str(path)
                    impls[name] = (on, ["--impl", "peer", "--peer-module", str(path)])
        counts = instructions(impls, rows, args.routes, cycles, args.jobs)
        record["instructions"] = [list(key) + [value] for key, value in counts.items()]
        timed = timed_off = []
        if not args.no_times:
            timed = times(on, args.routes, args.short, compiled)
            timed_off = times(off, args.routes, args.short, {})
    # Each child's native against its own peer: the off build's native is "off".
    record["ns"] = ([[("on" if r[0] == "native" else r[0])] + r[1:] for r in timed]
                    + [["off"] + r[1:] for r in timed_off if r[0] == "native"]
                    + [["peer-off"] + r[1:] for r in timed_off if r[0] == "peer"])
    with open(args.out, "w") as f:
        json.dump(record, f)
    return 0


# -- the matrix --------------------------------------------------------------------------------

def ratio(a, b):
    return "%.3f" % (a / b) if a is not None and b else "-"


def table(lines):
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    for index, line in enumerate(lines):
        print("  ".join(cell.ljust(w) if i < 2 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(line, widths))))
        if index == 0:
            print("  ".join("-" * w for w in widths))


def print_matrix(files):
    records = []
    for name in files:
        with open(name) as f:
            records.append(json.load(f))
    goals = []
    for record in records:
        counts = {tuple(r[:4]): r[4] for r in record["instructions"]}
        ns = {tuple(r[:4]): r[4] for r in record["ns"]}
        alternatives = [a for a in ALTERNATIVES if any(k[0] == a for k in counts)]
        print("CPython %s (%s): instructions per step (callgrind, %d cycles minus 0) and ns per "
              "step (median)" % (record["python"], record["label"], record["cycles"]))
        print("  cache on: %s\n  cache off: %s" % (record["builds"]["on"], record["builds"]["off"]))
        header = ["case", "messages", "route", "on", "off", "peer", "on/peer", "off/peer",
                  "ns on", "ns off", "ns peer", "on/peer", "off/peer"]
        for a in alternatives:
            header += [a, "%s/peer" % a, "ns " + a, "ns %s/peer" % a]
        lines = [header]
        keys = sorted({k[1:] for k in counts},
                      key=lambda k: ([list(r) for r in ROWS].index([k[0], k[1]]), k[2]))
        for case, messages, route in keys:
            get = {impl: counts.get((impl, case, messages, route))
                   for impl in ("on", "off", "peer") + tuple(alternatives)}
            t = {impl: ns.get((impl, case, messages, route))
                 for impl in ("on", "off", "peer", "peer-off") + tuple(alternatives)}
            line = [case, messages, str(route)]
            line += ["%.0f" % get[i] if get[i] is not None else "-" for i in ("on", "off", "peer")]
            line += [ratio(get["on"], get["peer"]), ratio(get["off"], get["peer"])]
            line += ["%.0f" % t[i] if t[i] is not None else "-" for i in ("on", "off", "peer")]
            line += [ratio(t["on"], t["peer"]), ratio(t["off"], t["peer-off"])]
            for a in alternatives:
                line += ["%.0f" % get[a] if get[a] is not None else "-",
                         ratio(get[a], get["peer"]),
                         "%.0f" % t[a] if t[a] is not None else "-", ratio(t[a], t["peer"])]
            lines.append(line)
            if route == 100 and get["on"] is not None and get["peer"]:
                goals.append((record["python"], case, messages, get["on"] / get["peer"]))
        table(lines)
        for name, note in record["notes"].items():
            print("  %s: %s" % (name, note))
        print()
    if goals:
        print("route of 100 points, instructions, cache on against the peer (goal, stretch):")
        for case, (goal, stretch) in GOALS.items():
            mine = [g for g in goals if g[1] == case]
            if not mine:
                continue
            worst = max(mine, key=lambda g: g[3])
            print("  %-8s worst %.3f (CPython %s, %s)  goal %.2f: %s  stretch %.2f: %s" % (
                case, worst[3], worst[0], worst[2], goal, "met" if worst[3] <= goal else "MISSED",
                stretch, "met" if worst[3] <= stretch else "missed"))
    return 0


def main(argv):
    if len(argv) < 2 or argv[1] not in ("run", "print", "time-rows"):
        print(__doc__)
        return 2
    if argv[1] == "run":
        return run(argv[2:])
    if argv[1] == "time-rows":
        return time_rows(argv[2:])
    return print_matrix(argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
