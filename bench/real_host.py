"""The project's own stand-in host platform and runtime_common, set up for the benchmark.

Settings live in a temporary settings directory and messaging endpoints in a temporary endpoint
directory (one per implementation, so the two publishers never share an endpoint). The newest
GPS fix and navigation state are placed in each daemon's subscriber as received (frozen)
records, the way a delivered message leaves them, so no other process is needed. A publishing
cycle is made by a dormant interval of 0 (the signature stays the same); an idle one by a
dormant interval far longer than the run.
"""

import json
import os
import shutil
import tempfile
import time

from harness import zero_cost_host as shapes
from harness.host_modules import HOST_IMPORTS, RUNTIME_NAME, RUNTIME_NAMES

PUBLISH_DORMANT_S = 0.0
IDLE_DORMANT_S = 1e9
ROUTE_DECODE_WAIT_S = 60


def quiet_logging():
    # The route line would otherwise go to stderr once per five seconds; the logger reads the
    # level when it is first imported.
    os.environ["CORVANE_LOG_LEVEL"] = "error"


def import_error():
    """None when the real host imports, else the reason it does not."""
    quiet_logging()
    try:
        # As the daemon imports them.
        for module_name, name in HOST_IMPORTS:
            getattr(__import__(module_name, fromlist=[name]), name)
        runtime = __import__(RUNTIME_NAME, fromlist=list(RUNTIME_NAMES))
        for name in RUNTIME_NAMES:
            getattr(runtime, name)
    except Exception as exc:  # the host may be incomplete while it is being built
        return "%s: %s" % (type(exc).__name__, exc)
    return None


def route_text(count):
    decoded = shapes.payload(count)
    decoded["routePolylineSimplified"] = [
        {"latitude": lat, "longitude": lon} for lat, lon in decoded["routePolylineSimplified"]]
    return json.dumps(decoded, separators=(",", ":"), sort_keys=True)


class RealHost:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tarrowind-bench-")
        os.environ["CORVANE_PARAMS_DIR"] = os.path.join(self.root, "params")
        os.environ["CORVANE_MSG_DIR"] = os.path.join(self.root, "msg")
        quiet_logging()
        from corvane.common.params import Params
        from corvane.plexan import messaging

        self.messaging = messaging
        self.params = Params()
        self.params.put("NavigationEnabled", "1")
        self.params.put("OnScreenNavigation", "1")
        self.params.put("NavigationDebugFlags", shapes.DEBUG_FLAGS_TEXT)
        self.case = "idle"
        self._daemons = []

    def configure(self, route_size, case, messages="reused"):
        # `messages` has no say here: the stand-in's own builder makes every message.
        from corvane_private.wayfold import runtime_common

        key = runtime_common.NAV_RENDER_ROUTE_PARAM
        text = route_text(route_size)
        self.params.put(key, text)
        self.case = case
        # A long route is decoded on a thread of its own; until that is done the daemons would
        # render without it, and the two implementations would time different cycles.
        deadline = time.monotonic() + ROUTE_DECODE_WAIT_S
        while runtime_common.safe_param_get(self.params, key) != text:
            if time.monotonic() > deadline:
                raise TimeoutError("the route of %d points was not decoded in %d s"
                                   % (route_size, ROUTE_DECODE_WAIT_S))
            time.sleep(0.005)

    def prepare(self, mod):
        mod.NAV_RENDER_DORMANT_PUBLISH_S = (
            PUBLISH_DORMANT_S if self.case == "publish" else IDLE_DORMANT_S)

    def daemon(self, mod, impl):
        """A new daemon of `mod`, publishing on the endpoints of `impl`."""
        self.prepare(mod)
        os.environ["CORVANE_MSG_DIR"] = os.path.join(self.root, "msg-" + impl)
        daemon = mod.NavigationRenderDaemon()
        struct = self.messaging.Struct
        lat, lon = shapes.START
        daemon.sm.data[daemon.gps_service] = struct.from_dict("GpsLocationData", {
            "latitude": lat, "longitude": lon, "speed": 12.5, "bearingDeg": 87.25,
            "horizontalAccuracy": 4.0, "hasFix": True, "flags": 1,
        }, frozen=True)
        daemon.sm.data["cvNavState"] = struct.from_dict("NavState", {
            "active": True, "nextManeuverValid": True, "nextManeuverDistance": 180.0,
            "nextManeuverType": "turn", "nextManeuverDirection": 2,
        }, frozen=True)
        self._daemons.append(daemon)
        return daemon

    def release(self):
        """Closes the sockets of every daemon made so far."""
        for daemon in self._daemons:
            daemon.sm.close()
            daemon.pm.close()
        self._daemons = []

    def close(self):
        self.release()
        shutil.rmtree(self.root, ignore_errors=True)
