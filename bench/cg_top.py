"""Top functions of a callgrind profile by self cost, per cycle, from callgrind_annotate.

callgrind splits a function whose code is partly inlined from other files into one entry per
file, and names recursive calls name'2; the entries of one function are summed here, so each
function appears once. Only self costs add up this way (inclusive ones of split entries
overlap), so inclusive figures are measured with --toggle-collect instead (callgrind.sh).

  python cg_top.py FILE CYCLES [COUNT]
"""

import collections
import re
import subprocess
import sys

LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(\S.*)$")


def self_costs(path):
    text = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no", path],
        check=True, capture_output=True, text=True).stdout
    totals = collections.Counter()
    for line in text.splitlines():
        match = LINE.match(line)
        if not match or "PROGRAM TOTALS" in line:
            continue
        name = re.sub(r"\s+\[[^\]]*\]$", "", match.group(2))  # the object file
        name = re.sub(r"^[^:]*:(?!:)", "", name, count=1)     # the source file
        name = re.sub(r"'\d+$", "", name)                     # recursion depth
        totals[name] += int(match.group(1).replace(",", ""))
    return totals


def short(name, width=100):
    name = name.replace("(anonymous namespace)::", "")
    name = re.sub(r"\(.*\)", "(...)", name)
    return name if len(name) <= width else name[:width - 3] + "..."


def main(argv):
    path, cycles = argv[1], int(argv[2])
    count = int(argv[3]) if len(argv) > 3 else 20
    total = None
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                total = int(line.split()[1])
    print("  %7d  100.0%%  (all)" % (total // cycles))
    for name, ir in self_costs(path).most_common(count):
        print("  %7d  %5.1f%%  %s" % (ir // cycles, 100.0 * ir / total, short(name)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
