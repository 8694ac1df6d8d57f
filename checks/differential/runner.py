"""Running a scenario against each implementation and comparing the records; trials, in this
process or farmed out to worker processes (the command line, main)."""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

from harness import loading

from .generator import generate
from .model import World
from .report import report, show_divergence, show_scenario
from .shrinker import shrink

# The command line the workers are started with.
ENTRY = pathlib.Path(__file__).resolve().parent.parent / "fuzz_differential.py"

_PEER_CODE = {}


def peer_code(source=None):
    """The peer's code object, compiled once (from `source` when given: a planted fault)."""
    key = source
    code = _PEER_CODE.get(key)
    if code is None:
        if source is None:
            source = loading.PEER_PATH.read_text()
        code = _PEER_CODE[key] = compile(source, str(loading.PEER_PATH), "exec")
    return code


def run(impl, scenario, code=None):
    if impl == "peer" and code is None:
        code = peer_code()
    return World(impl, code, scenario["options"]).run(scenario["ops"])


def compare(scenario, left=("native", None), right=("peer", None)):
    """None when both runs leave the same record, else (index, left record, right record)."""
    a = run(left[0], scenario, left[1])
    b = run(right[0], scenario, right[1])
    if a == b:
        return None
    index = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return index, a, b


def implementations(against):
    left = ("native", None)
    right = ("peer", None)
    if against == "peer":
        left = ("peer", None)
    return left, right


def run_trials(seed, start, count, against="native", code=None, on_divergence=None,
               progress=None):
    """Runs trials start..start+count of `seed`; returns the list of (index, scenario, found)."""
    left, right = implementations(against)
    if code is not None:
        left = ("peer", code)
    found_all = []
    for index in range(start, start + count):
        if progress is not None:
            progress(index)
        scenario = generate(seed, index)
        found = compare(scenario, left, right)
        if found is not None:
            found_all.append((index, scenario, found))
            if on_divergence is not None and on_divergence(index, scenario, found):
                break
    return found_all


def shrunk_report(scenario, left, right, names):
    small = shrink(scenario, lambda s: compare(s, left, right) is not None)
    found = compare(small, left, right)
    if found is None:
        # A divergence that comes and goes (memory read after it was freed): the trial itself.
        small, found = scenario, compare(scenario, left, right)
    if found is None:
        return small, show_scenario(small) + "\ndiverged once, not again"
    return small, report(small, found, names)


def _worker(seed, start, count, against, out_path):
    left, right = implementations(against)
    with open(out_path, "w", buffering=1) as out:

        def progress(index):
            out.write("start %d\n" % index)

        def on_divergence(index, scenario, found):
            small, text = shrunk_report(scenario, left, right, (left[0], right[0]))
            out.write("divergence %d %s\n" % (index, json.dumps(
                {"text": text, "ops": len(small["ops"])})))
            return False

        begin = time.monotonic()
        run_trials(seed, start, count, against, on_divergence=on_divergence, progress=progress)
        out.write("done %d %.3f\n" % (count, time.monotonic() - begin))


def _seeds(text):
    seeds = []
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            seeds += list(range(int(lo), int(hi) + 1))
        else:
            seeds.append(int(part))
    return seeds


def long_run(seeds, trials, jobs, against, chunk):
    """Farms chunks of trials out to at most `jobs` worker processes; a worker that dies names
    the trial it was running, and the rest of its chunk goes to a new worker."""
    import tempfile
    tasks = [(seed, start, min(chunk, trials - start))
             for seed in seeds for start in range(0, trials, chunk)]
    running = []
    results = {"trials": 0, "divergences": [], "crashes": []}
    begin = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="tarrowind-fuzz-")
    try:
        _farm(tasks, running, results, begin, workdir, jobs, against)
    finally:
        for proc, *_ in running:  # stopped early: no worker outlives the run
            proc.kill()
            proc.wait()
        for name in os.listdir(workdir):
            os.unlink(os.path.join(workdir, name))
        os.rmdir(workdir)
    results["seconds"] = time.monotonic() - begin
    return results


def _farm(tasks, running, results, begin, workdir, jobs, against):
    serial = 0
    while tasks or running:
        while tasks and len(running) < jobs:
            seed, start, count = tasks.pop(0)
            serial += 1
            out_path = os.path.join(workdir, "worker%d.txt" % serial)
            proc = subprocess.Popen(
                [sys.executable, str(ENTRY), "--worker", str(seed), str(start), str(count),
                 "--against", against, "--out", out_path])
            running.append((proc, seed, start, count, out_path))
        time.sleep(0.2)
        for entry in list(running):
            proc, seed, start, count, out_path = entry
            rc = proc.poll()
            if rc is None:
                continue
            running.remove(entry)
            last = None
            with open(out_path) as lines:
                for line in lines:
                    if line.startswith("start "):
                        last = int(line.split()[1])
                    elif line.startswith("divergence "):
                        _, index, payload = line.split(" ", 2)
                        data = json.loads(payload)
                        results["divergences"].append((seed, int(index), data))
                        print("divergence in trial %d:%s (shrunk to %d operations)\n%s\n" % (
                            seed, index, data["ops"], data["text"]), flush=True)
                    elif line.startswith("done "):
                        results["trials"] += int(line.split()[1])
            os.unlink(out_path)
            if rc != 0:
                results["crashes"].append((seed, last, rc))
                print("worker died (exit %d) in trial %d:%s" % (rc, seed, last), flush=True)
                if last is not None:
                    results["trials"] += last - start + 1
                    if last + 1 < start + count:
                        tasks.insert(0, (seed, last + 1, start + count - last - 1))
            elapsed = time.monotonic() - begin
            print("  %d trials, %.0f s, %.0f trials/s" % (
                results["trials"], elapsed, results["trials"] / max(elapsed, 1e-9)), flush=True)


def main(argv=None):
    summary = sys.modules[__package__].__doc__.split("\n\n")[0]
    parser = argparse.ArgumentParser(description=summary)
    parser.add_argument("--trials", type=int, default=1000, help="trials per seed")
    parser.add_argument("--seeds", default="1", help="e.g. 1-4 or 3,7")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--chunk", type=int, default=25000)
    parser.add_argument("--against", choices=("native", "peer"), default="native",
                        help="compare native against peer, or the peer against itself")
    parser.add_argument("--replay", help="SEED:INDEX: print one trial and its outcome")
    parser.add_argument("--worker", nargs=3, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        _worker(*args.worker, args.against, args.out)
        return 0
    if args.replay:
        seed, index = args.replay.split(":")
        scenario = generate(seed, int(index))
        print(show_scenario(scenario))
        left, right = implementations(args.against)
        found = compare(scenario, left, right)
        if found is None:
            print("same record")
            return 0
        print(show_divergence(found, (left[0], right[0])))
        small, text = shrunk_report(scenario, left, right, (left[0], right[0]))
        print("\nshrunk:\n" + text)
        return 1
    jobs = max(1, min(args.jobs, 4))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    seeds = _seeds(args.seeds)
    results = long_run(seeds, args.trials, jobs, args.against, args.chunk)
    print("\n%d trials over seeds %s in %.1f s (%.0f trials/s) with %d processes: "
          "%d divergences, %d crashes" % (
              results["trials"], args.seeds, results["seconds"],
              results["trials"] / max(results["seconds"], 1e-9), jobs,
              len(results["divergences"]), len(results["crashes"])))
    return 1 if results["divergences"] or results["crashes"] else 0

