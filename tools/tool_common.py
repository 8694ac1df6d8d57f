"""What more than one tool shares: the render service's message and the --duration argument."""

import argparse

# The message the render service publishes: what the viewer and the map view read.
SERVICE = "cvNavRenderState"


def seconds(text):
    """A --duration: a number of seconds, 0 for until stopped."""
    value = float(text)
    if not value >= 0.0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be a number of seconds, 0 or more (0: until stopped), got %r" % text)
    return value
