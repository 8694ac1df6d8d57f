"""Reads a memcheck log of checks/leak_loop.py and fails on what the module's own C++ did.

The interpreter itself reports a few hundred "definitely lost" records (immortal interned
strings, names compiled or unmarshalled during imports); a record counts against the module
only when a frame of the module's sources comes before any frame of the interpreter's
evaluation loop, i.e. when the module's own C++ made the allocation. Strings the module
interns once per process are immortal by design and allowed, unless one record holds so many
blocks that the interning evidently happens per call. A suppression file cannot say "before
the evaluation loop", hence a script.

    valgrind_findings.py MEMCHECK_LOG REPO_DIR
"""

import os
import re
import sys

log_path, repo = sys.argv[1], sys.argv[2]
text = open(log_path, encoding="utf-8", errors="replace").read()

sources = set()
for folder in ("wayfold/tarrowind", "wayfold/tarrowind/host", "pyglue"):
    for name in os.listdir(os.path.join(repo, folder)):
        if name.endswith((".cpp", ".hpp")):
            sources.add(re.escape(name))
module_frame = re.compile(
    r"\((?:%s):\d+\)|\b(?:tarrowind|pyglue)::|tarrowind\.cpython-\d+" % "|".join(sorted(sources)))
interpreter_frame = re.compile(r"_PyEval_EvalFrameDefault|_PyEval_Vector\b")
interning = re.compile(r"PyUnicode_InternFromString|PyUnicode_InternInPlace|_PyUnicode_InternMortal")
MAX_INTERNED_BLOCKS = 10

records = re.split(r"\n==\d+== \n", text)
definite = module_leaks = interned = errors = 0
failures = []
for record in records:
    lines = record.strip().splitlines()
    if not lines:
        continue
    head = re.sub(r"^==\d+==\s*", "", lines[0])
    is_leak = "definitely lost in loss record" in head
    is_error = bool(re.match(r"(Invalid (read|write|free)|Mismatched free|Conditional jump|"
                             r"Use of uninitialised|Syscall param|Source and destination overlap)",
                             head))
    if not (is_leak or is_error):
        continue
    if is_leak:
        definite += 1
    first = next((i for i, line in enumerate(lines) if module_frame.search(line)), None)
    if first is None or any(interpreter_frame.search(line) for line in lines[:first]):
        continue
    if is_error:
        errors += 1
        failures.append(record)
        continue
    blocks = int(re.search(r"in ([\d,]+) blocks", head).group(1).replace(",", ""))
    if any(interning.search(line) for line in lines[:first]) and blocks < MAX_INTERNED_BLOCKS:
        interned += 1
        continue
    module_leaks += 1
    failures.append(record)

summary = re.search(r"definitely lost: ([\d,]+ bytes in [\d,]+ blocks)", text)
print("valgrind_check: %d definitely-lost records in all (%s), %d made by the module "
      "(%d of them immortal interned names, allowed), %d memory errors in the module"
      % (definite, summary.group(1) if summary else "none", module_leaks + interned, interned,
         errors))
for record in failures[:10]:
    print(record, file=sys.stderr)
    print("----", file=sys.stderr)
if failures:
    print("valgrind_check: FAILED: %d module leak records, %d module memory errors (full log: %s)"
          % (module_leaks, errors, log_path), file=sys.stderr)
    sys.exit(1)
print("valgrind_check: no definite leak and no memory error from the module")
