"""Rate-limited issue log: at most one line per key per interval."""

import threading
import time

from corvane.common.murkel import cloudlog

__all__ = ["IssueLimiter", "log_issue_limited"]


class IssueLimiter:
    """Lets one line per key through per interval, on the monotonic clock.

    Lines held back are counted and the count goes out with the next line of that key.
    """

    def __init__(self, clock=None, logger=None):
        self._clock = clock or time.monotonic
        self._logger = logger
        self._lock = threading.Lock()
        self._last = {}
        self._suppressed = {}

    def __call__(self, key, category, message, interval_sec=5.0):
        now = self._clock()
        with self._lock:
            last = self._last.get(key)
            if last is not None and now - last < interval_sec:
                self._suppressed[key] = self._suppressed.get(key, 0) + 1
                return False
            self._last[key] = now
            suppressed = self._suppressed.pop(key, 0)
        logger = self._logger or cloudlog
        logger.info(message, event="issue", key=key, category=category, suppressed=suppressed)
        return True


_limiter = IssueLimiter()


def log_issue_limited(key, category, message, interval_sec=5.0):
    """Logs `message` under `key` unless a line of that key went out less than interval_sec ago.

    Returns whether the line was written.
    """
    return _limiter(key, category, message, interval_sec=interval_sec)
