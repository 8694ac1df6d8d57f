"""Figures of the render service under each fault of harness/service_faults.FAULTS.

For each fault: seconds until the output follows the input (from the start, and again after
what is injected while it runs), render states per second afterwards while the position
changes at every cycle, the service's RSS, and the seconds from the stop signal to its end.

--tree runs another source tree's launcher (with its own build/python and standin), for
instance an export of an earlier commit, to compare before and after; a tree without
--supervise runs the supervised rows unsupervised (a killed service then stays dead).
Inputs are always fed with this checkout's stand-in host.

    python3.12 bench/faults.py [--tree DIR] [--timeout 10] [--only NAME-PART]
"""

import argparse
import json
import os
import sys

# What the benchmark shares with the tests, and the path set-up, are in harness.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

paths.set_up()
from harness import service_faults  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", default=str(paths.REPO_DIR), help="source tree to run (default: this checkout)")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for output before a fault counts as not held")
    parser.add_argument("--only", help="run only the faults whose name contains this")
    parser.add_argument("--json", action="store_true", help="print one JSON object per fault as well")
    args = parser.parse_args(argv)

    tree = os.path.abspath(args.tree)
    launcher = os.path.join(tree, "tools", "tarrowind_service.py")
    with open(launcher, encoding="utf-8") as f:
        supervise_supported = "--supervise" in f.read()
    pythonpath = os.pathsep.join([os.path.join(tree, "build", "python"), os.path.join(tree, "standin")])
    print("faults: tree %s%s" % (tree, "" if supervise_supported else " (no --supervise: supervised rows run unsupervised)"))
    held = 0
    rows = [f for f in service_faults.FAULTS if not args.only or args.only in f.name]
    for fault in rows:
        outcome = service_faults.run_fault(fault, launcher=launcher, pythonpath=pythonpath,
                                           supervise_supported=supervise_supported, timeout=args.timeout)
        held += outcome.error is None
        print("faults: " + service_faults.describe(outcome), flush=True)
        if args.json:
            figures = {k: v for k, v in outcome._asdict().items() if k not in ("fault", "stats")}
            figures.update(fault=fault.name, log_dropped=outcome.stats.get("log_dropped"))
            print(json.dumps(figures, sort_keys=True), flush=True)
    print("faults: %d of %d held" % (held, len(rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
