"""The demo's closing figures, from the files its processes left in the output directory:
service.stats.json, viewer.stats.json (optional) and the route log lines in service.log.

    python3 tools/demo_report.py OUT_DIR
"""

import json
import os
import sys


def _load(path):
    with open(path) as f:
        return json.load(f)


def route_log_lines(service_log):
    """The issue records (route log lines) the service wrote to its log, in order."""
    issues = []
    with open(service_log, errors="replace") as f:
        for line in f:
            if line.startswith("{") and '"event":"issue"' in line:
                try:
                    issues.append(json.loads(line))
                except ValueError:
                    pass
    return issues


def why_published(cycles, published):
    """Why the number of messages differs from the number of cycles."""
    if published == cycles + 1:
        return "one more than the cycles: the stop cut short a cycle after its message had gone out"
    if published <= cycles:
        return "a cycle publishes when what it shows changed, or every 2 s when nothing did"
    return "more than the cycles: unexpected, see service.log"


def report(out):
    """The lines of the report on the run whose files are in `out`."""
    svc = _load(os.path.join(out, "service.stats.json"))
    try:
        view = _load(os.path.join(out, "viewer.stats.json"))
    except OSError:
        view = {}
    issues = route_log_lines(os.path.join(out, "service.log"))
    cycles, published = svc["cycles"], svc["published"]
    lines = ["== demo: figures"]
    lines.append("  cycles run:          %d in %.1f s (%.2f per second)"
                 % (cycles, svc["wall_s"], cycles / svc["wall_s"] if svc["wall_s"] else 0))
    lines.append("  messages published:  %d cvNavRenderState in %d cycles (%s)"
                 % (published, cycles, why_published(cycles, published)))
    received = ", ".join("%s %d" % kv for kv in sorted(svc["received"].items())) or "none"
    lines.append("  inputs received:     %s (the newest of each per cycle)" % received)
    if view:
        got = view.get("received", 0)
        note = "" if got == published else (
            " (a subscriber misses what was sent before it connected, and keeps only the newest)")
        lines.append("  viewer received:     %d of the %d published%s" % (got, published, note))
    held = sum(int(i.get("suppressed", 0)) for i in issues)
    lines.append("  route log lines:     %d in service.log (at most one per 5 s; %d held back between them)"
                 % (len(issues), held))
    lines.append("  service CPU use:     %.2f s CPU = %.1f %% of one core (max RSS %.1f MiB)"
                 % (svc["cpu_s"], svc["cpu_percent"], svc["max_rss_kib"] / 1024.0))
    lines.append("  service stopped by:  %s (status %d)" % (svc["stopped_by"], svc["status"]))
    if view:
        lines.append("== demo: map view picture: %s%s"
                     % (view["png"], " (replaces the previous run's)" if view.get("replaced") else ""))
        lines.append("                      svg: %s (PNG made by %s)" % (view["svg"], view["png_by"]))
    return lines


def main(argv):
    if len(argv) != 2:
        print("usage: demo_report.py OUT_DIR", file=sys.stderr)
        return 2
    for line in report(argv[1]):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
