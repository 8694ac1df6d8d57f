"""Structured logging: one JSON object per line on stderr.

CORVANE_LOG_LEVEL (debug, info, warning, error; default info) sets the lowest level written.
"""

import json
import os
import sys
import threading
import time

__all__ = ["CloudLog", "cloudlog"]

LEVELS = {"debug": 10, "info": 20, "warning": 30, "error": 40, "critical": 50}


class CloudLog:
    def __init__(self, name="corvane", stream=None, level=None):
        self.name = name
        self._stream = stream
        self._lock = threading.Lock()
        self._context = {}
        env_level = os.environ.get("CORVANE_LOG_LEVEL", "info").lower()
        self.level = LEVELS.get(level or env_level, LEVELS["info"])

    @property
    def stream(self):
        return self._stream if self._stream is not None else sys.stderr

    def bind(self, **context):
        """Adds fields to every later line of this logger."""
        self._context.update(context)

    def _write(self, level, msg, fields):
        if LEVELS[level] < self.level:
            return
        record = {"t": round(time.time(), 6), "level": level, "logger": self.name, "pid": os.getpid()}
        record.update(self._context)
        record.update(fields)
        record["msg"] = msg if isinstance(msg, str) else repr(msg)
        line = json.dumps(record, default=repr, separators=(",", ":"))
        with self._lock:
            stream = self.stream
            stream.write(line + "\n")
            stream.flush()

    def debug(self, msg, **fields):
        self._write("debug", msg, fields)

    def info(self, msg, **fields):
        self._write("info", msg, fields)

    def warning(self, msg, **fields):
        self._write("warning", msg, fields)

    def error(self, msg, **fields):
        self._write("error", msg, fields)

    def event(self, name, **fields):
        self._write("info", name, dict(fields, event=name))


cloudlog = CloudLog()
