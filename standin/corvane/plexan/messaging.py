"""Publish/subscribe messaging between processes.

Every service has one endpoint, a local ipc socket named after it in the endpoint directory
(CORVANE_MSG_DIR, default $XDG_RUNTIME_DIR/corvane-msg or /tmp/corvane-msg-<uid>). A PubMaster
binds the endpoints of the services it publishes, a SubMaster connects to those it reads.
Messages are JSON documents of a typed record; both ends check every field against the declared
schema, and every frame against its service's limit. Subscribers keep only the newest message of
each service: a reader that falls behind takes in the queued frames and decodes only the newest.

This module is the face of three parts, each the room for one kind of change: records (the
typed records and their encoding), frame_limits (what a frame of each service may hold, and its
decoding) and transport (endpoints, publishers, subscribers). It re-exports their __all__; every
other name of theirs, the limits and the private names the suites reach, is read through here
as well, but is set (or patched) only in the part that defines it: setting one here would change
nothing the parts use, so it is refused.
"""

import sys
import types

from corvane.plexan import frame_limits, records, transport

_PARTS = (records, frame_limits, transport)
__all__ = records.__all__ + frame_limits.__all__ + transport.__all__
# Bound here too, not only reached through __getattr__: what the service reads in every cycle
# (new_message) stays a plain look-up.
globals().update((name, getattr(part, name)) for part in _PARTS for name in part.__all__)


def __getattr__(name):
    for part in _PARTS:
        try:
            return part.__dict__[name]
        except KeyError:
            pass
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(set(globals()).union(*(vars(part) for part in _PARTS)))


class _Face(types.ModuleType):
    # The import system's own attributes (__spec__, __class__, ... on a reload) pass.
    def __setattr__(self, name, value):
        if name.startswith("__") and name.endswith("__"):
            return super().__setattr__(name, value)
        owner = next((part for part in _PARTS if name in vars(part)), None)
        if owner is None:
            raise AttributeError("%s.%s is not a name of messaging's parts: nothing would read it" % (__name__, name))
        raise AttributeError("%s.%s is read from %s: set it there" % (__name__, name, owner.__name__))

    def __delattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            return super().__delattr__(name)
        raise AttributeError("%s.%s: delete it in the part that defines it" % (__name__, name))


sys.modules[__name__].__class__ = _Face
