"""The differential fuzzer's command line (the fuzzer is the package checks/differential):

    python3.12 checks/fuzz_differential.py --trials 250000 --seeds 1-4 --jobs 4
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

# The built package, the stand-in host and the suites' helper modules.
paths.set_up(suites=True)
from checks.differential.runner import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
