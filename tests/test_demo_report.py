"""The demo's closing figures, from the files a run leaves behind."""

import json
import os
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import demo_report  # noqa: E402

SERVICE = {"cycles": 100, "published": 101, "wall_s": 20.0, "received": {"gpsLocation": 50, "cvNavState": 30},
           "cpu_s": 0.5, "cpu_percent": 2.5, "max_rss_kib": 30720, "stopped_by": "SIGTERM", "status": 0}
VIEWER = {"received": 99, "png": "/o/nav_view.png", "svg": "/o/nav_view.svg", "png_by": "rsvg-convert",
          "replaced": True}
# Route log lines among other output, one of them torn by the stop.
SERVICE_LOG = ('starting\n{"event":"issue","suppressed":3}\n{"event":"issue"}\n'
               '{"event":"info"}\n{"event":"issue", "supp')


class DemoReportTest(unittest.TestCase):

    def run_report(self, service, viewer, log):
        with tempfile.TemporaryDirectory() as out:
            with open(os.path.join(out, "service.stats.json"), "w") as f:
                json.dump(service, f)
            if viewer is not None:
                with open(os.path.join(out, "viewer.stats.json"), "w") as f:
                    json.dump(viewer, f)
            with open(os.path.join(out, "service.log"), "w") as f:
                f.write(log)
            return demo_report.report(out)

    def test_full_run(self):
        self.assertEqual(self.run_report(SERVICE, VIEWER, SERVICE_LOG), [
            "== demo: figures",
            "  cycles run:          100 in 20.0 s (5.00 per second)",
            "  messages published:  101 cvNavRenderState in 100 cycles (one more than the cycles: the stop cut"
            " short a cycle after its message had gone out)",
            "  inputs received:     cvNavState 30, gpsLocation 50 (the newest of each per cycle)",
            "  viewer received:     99 of the 101 published (a subscriber misses what was sent before it"
            " connected, and keeps only the newest)",
            "  route log lines:     2 in service.log (at most one per 5 s; 3 held back between them)",
            "  service CPU use:     0.50 s CPU = 2.5 % of one core (max RSS 30.0 MiB)",
            "  service stopped by:  SIGTERM (status 0)",
            "== demo: map view picture: /o/nav_view.png (replaces the previous run's)",
            "                      svg: /o/nav_view.svg (PNG made by rsvg-convert)",
        ])

    def test_varied_runs(self):
        cases = [
            # (what differs, service figures, viewer figures, the line expected among the report's)
            ("fewer messages than cycles", dict(published=40), VIEWER,
             "  messages published:  40 cvNavRenderState in 100 cycles (a cycle publishes when what it shows"
             " changed, or every 2 s when nothing did)"),
            ("more than one extra message", dict(published=150), VIEWER,
             "  messages published:  150 cvNavRenderState in 100 cycles (more than the cycles: unexpected,"
             " see service.log)"),
            ("no inputs", dict(received={}), VIEWER,
             "  inputs received:     none (the newest of each per cycle)"),
            ("no time went by", dict(wall_s=0), VIEWER, "  cycles run:          100 in 0.0 s (0.00 per second)"),
            ("viewer got all", {}, dict(VIEWER, received=101), "  viewer received:     101 of the 101 published"),
        ]
        for what, service, viewer, line in cases:
            with self.subTest(what):
                self.assertIn(line, self.run_report(dict(SERVICE, **service), viewer, ""))

    def test_without_viewer_figures(self):
        lines = self.run_report(SERVICE, None, "")
        self.assertEqual(lines[-1], "  service stopped by:  SIGTERM (status 0)")
        self.assertFalse([line for line in lines if "viewer" in line or "picture" in line])


if __name__ == "__main__":
    unittest.main()
