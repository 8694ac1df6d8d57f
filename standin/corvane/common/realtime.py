"""Fixed-rate loop keeping on the monotonic clock."""

import math
import sys
import time

__all__ = ["Ratekeeper", "loop_stats"]

_cycles = 0
_waits = 0
_lag_reports = 0
# Rounding of the deadlines' sums: far under any jump worth a word.
_CLOCK_NOISE_S = 1e-6


def loop_stats():
    """Per-process counts over every Ratekeeper: completed cycles, keep_time calls begun (one
    more than the cycles when the process was stopped while waiting) and lag reports."""
    return {"cycles": _cycles, "waits": _waits, "lag_reports": _lag_reports}


class Ratekeeper:
    """Holds a loop to `rate` cycles per second.

    Deadlines advance by whole periods from the start, so sleeping late in one cycle is made up
    in the next and the loop does not drift. After a stall longer than a period the schedule
    restarts from now instead of running a burst of catch-up cycles. Lag beyond
    print_delay_threshold seconds is reported on stderr; None keeps it silent.

    A deadline is never more than a period ahead, so a clock (an injected one; time.monotonic
    cannot) found further behind it has gone backwards: the schedule restarts from now rather
    than sleeping the jump away, and the first such jump is logged.
    """

    def __init__(self, rate, print_delay_threshold=0.0, clock=None, sleep=None):
        rate = float(rate)
        if not (math.isfinite(rate) and rate > 0.0):
            raise ValueError("rate must be a positive number of cycles per second, got %r" % (rate,))
        self._clock = clock or time.monotonic
        self._sleep = sleep or time.sleep
        self._interval = 1.0 / rate
        self._print_delay_threshold = print_delay_threshold
        self._next = self._clock() + self._interval
        self._last_monitor = None
        self._remaining = 0.0
        self.clock_jumps = 0
        self.frame = 0
        self.lagging = False

    @property
    def interval(self):
        return self._interval

    @property
    def remaining(self):
        return self._remaining

    def monitor_time(self):
        """Works out the time left to the next deadline; returns whether the loop is lagging."""
        global _lag_reports
        now = self._clock()
        self._remaining = self._next - now
        if self._remaining > self._interval + _CLOCK_NOISE_S:
            self.clock_jumps += 1
            if self.clock_jumps == 1:
                from corvane.common.murkel import cloudlog

                cloudlog.warning("realtime: the loop's clock went back by %.3f s; keeping the rate from now"
                                 % (self._remaining - self._interval))
            self._next = now
            self._remaining = 0.0
        lagged = self._remaining < 0.0
        threshold = self._print_delay_threshold
        if lagged and threshold is not None and -self._remaining > threshold:
            _lag_reports += 1
            print("lagging by %.2f ms" % (-self._remaining * 1000.0), file=sys.stderr, flush=True)
        if self._remaining < -self._interval:
            self._next = now + self._interval
        else:
            self._next += self._interval
        self.lagging = lagged
        return lagged

    def keep_time(self):
        """Sleeps until the next deadline; returns whether this cycle ran late."""
        global _cycles, _waits
        _waits += 1
        lagged = self.monitor_time()
        if self._remaining > 0.0:
            self._sleep(self._remaining)
        self.frame += 1
        _cycles += 1
        return lagged
