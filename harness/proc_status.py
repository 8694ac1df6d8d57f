"""Figures of a running process from /proc, for the tests that run the service as a process."""


def status_kib(pid, field):
    """A size field of /proc/PID/status ("VmRSS", "VmHWM", ...) in KiB, or None when the
    process or the field is gone."""
    prefix = field + ":"
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            for line in f:
                if line.startswith(prefix):
                    return int(line.split()[1])
    except OSError:
        pass
    return None
