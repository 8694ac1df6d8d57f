"""A short run of every leak-check path, for a run under valgrind.

    PYTHONMALLOC=malloc valgrind ... python3.12 checks/leak_loop.py [--cycles N]

Prints the number of cycles run. The checks themselves are valgrind's (scripts/valgrind_check.sh
reads its report); this only drives the module through every path, including each fault of
the fault-injection table and the module's own errors, with the exceptions caught.
"""

import argparse
import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

# The built package, the stand-in host and the suites, whose leak check this runs.
paths.set_up(suites=True)
import test_leaks  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=20,
                        help="cycles per path before weighting (default: %(default)s)")
    args = parser.parse_args(argv)
    total = test_leaks.run_paths(args.cycles, warmup=2)
    gc.collect()
    print("leak loop: %d cycles over every path" % total, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
