"""Loop keeper, rate-limited issue log and structured log of the stand-in host."""

import contextlib
import io
import json
import unittest

from corvane.common.issue_debug import IssueLimiter
from corvane.common.murkel import CloudLog
from corvane.common.realtime import Ratekeeper, loop_stats


class FakeClock:
    def __init__(self, start=1000.0):
        self.now = start
        self.sleeps = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds

    def work(self, seconds):
        self.now += seconds


def keeper(clock, rate=5.0, threshold=None):
    return Ratekeeper(rate, print_delay_threshold=threshold, clock=clock, sleep=clock.sleep)


class RatekeeperTest(unittest.TestCase):
    def test_long_run_does_not_drift(self):
        clock = FakeClock()
        start = clock.now
        rk = keeper(clock)
        for i in range(5000):
            clock.work(0.013 * (i % 7))  # uneven work, always shorter than the period
            self.assertFalse(rk.keep_time())
        # Every cycle ends on its own deadline: start + n periods, not n periods of "sleep 0.2".
        self.assertAlmostEqual(clock.now, start + 5000 * 0.2, places=6)
        self.assertEqual(rk.frame, 5000)

    def test_a_late_cycle_is_made_up_by_the_next(self):
        clock = FakeClock()
        start = clock.now
        rk = keeper(clock)
        clock.work(0.25)  # overruns the first period by 50 ms
        self.assertTrue(rk.keep_time())
        self.assertEqual(clock.sleeps, [])
        clock.work(0.05)
        self.assertFalse(rk.keep_time())
        self.assertAlmostEqual(clock.now, start + 0.4)

    def test_after_a_stall_the_schedule_restarts_instead_of_bursting(self):
        clock = FakeClock()
        rk = keeper(clock)
        clock.work(3.0)
        self.assertTrue(rk.keep_time())
        resumed = clock.now
        for _ in range(3):
            rk.keep_time()
        self.assertAlmostEqual(clock.now, resumed + 0.6)
        self.assertEqual(len(clock.sleeps), 3)

    def test_a_clock_that_goes_back_keeps_the_rate_and_is_reported_once(self):
        from unittest import mock
        from corvane.common import murkel

        for back in (0.3, 3600.0):
            with self.subTest(back=back):
                clock = FakeClock()
                rk = keeper(clock)
                logged = []
                with mock.patch.object(murkel.cloudlog, "warning", lambda msg, **fields: logged.append(msg)):
                    for i in range(50):
                        if i in (10, 30):
                            clock.now -= back
                        rk.keep_time()
                self.assertLessEqual(max(clock.sleeps), rk.interval + 1e-9)
                # Two cycles at most lose their wait, none sleeps the jump away.
                self.assertAlmostEqual(sum(clock.sleeps), 48 * rk.interval, delta=2 * rk.interval)
                self.assertEqual(rk.clock_jumps, 2)
                self.assertEqual(len(logged), 1)
                self.assertIn("went back by %.3f s" % back, logged[0])

    def test_lag_is_reported_past_the_threshold_and_never_with_none(self):
        cases = [(None, 0.5, False), (0.0, 0.05, True), (0.1, 0.05, False), (0.1, 0.3, True)]
        for threshold, overrun, reported in cases:
            with self.subTest(threshold=threshold, overrun=overrun):
                clock = FakeClock()
                rk = keeper(clock, threshold=threshold)
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    clock.work(0.2 + overrun)
                    rk.keep_time()
                self.assertEqual("lagging" in err.getvalue(), reported, err.getvalue())

    def test_a_stop_while_waiting_counts_as_a_wait_begun_but_not_a_cycle(self):
        class Stop(Exception):
            pass

        def interrupted(seconds):
            raise Stop()

        clock = FakeClock()
        before = loop_stats()
        keeper(clock).keep_time()
        rk = Ratekeeper(5.0, print_delay_threshold=None, clock=clock, sleep=interrupted)
        with self.assertRaises(Stop):
            rk.keep_time()
        after = loop_stats()
        self.assertEqual((after["cycles"] - before["cycles"], after["waits"] - before["waits"]), (1, 2))

    def test_rate_must_be_positive(self):
        for rate in (0, -5.0, float("nan"), float("inf")):
            with self.subTest(rate=rate):
                with self.assertRaises(ValueError):
                    Ratekeeper(rate)


class RecordingLog:
    def __init__(self):
        self.lines = []

    def info(self, msg, **fields):
        self.lines.append((msg, fields))


class IssueLimiterTest(unittest.TestCase):
    def test_one_line_per_key_per_interval(self):
        clock = FakeClock()
        log = RecordingLog()
        limit = IssueLimiter(clock=clock, logger=log)
        self.assertTrue(limit("route", "nav", "first", interval_sec=5.0))
        for _ in range(3):
            clock.work(1.0)
            self.assertFalse(limit("route", "nav", "held back", interval_sec=5.0))
        self.assertTrue(limit("other", "nav", "another key", interval_sec=5.0))
        clock.work(1.999)
        self.assertFalse(limit("route", "nav", "still held back", interval_sec=5.0))
        clock.work(0.001)  # exactly one interval after the first line
        self.assertTrue(limit("route", "nav", "second", interval_sec=5.0))
        self.assertEqual([m for m, _ in log.lines], ["first", "another key", "second"])
        self.assertEqual(log.lines[2][1], {"event": "issue", "key": "route", "category": "nav", "suppressed": 4})
        clock.work(0.5)
        self.assertTrue(limit("route", "nav", "short interval", interval_sec=0.5))


class CloudLogTest(unittest.TestCase):
    def test_lines_are_json_with_level_and_fields(self):
        out = io.StringIO()
        log = CloudLog("svc", stream=out, level="info")
        log.bind(service="render")
        log.debug("hidden")
        log.info("tarrowind: render daemon started")
        log.error("bad", code=3, obj=object())
        lines = [json.loads(line) for line in out.getvalue().splitlines()]
        self.assertEqual([l["msg"] for l in lines], ["tarrowind: render daemon started", "bad"])
        self.assertEqual(lines[0]["level"], "info")
        self.assertEqual(lines[0]["service"], "render")
        self.assertEqual(lines[1]["code"], 3)
        self.assertIn("object", lines[1]["obj"])


if __name__ == "__main__":
    unittest.main()
