"""
Publish cvNavRenderState from lightweight UI/navigation inputs.
"""

import json
import time

from corvane.plexan import messaging
from corvane.common.issue_debug import log_issue_limited
from corvane.common.params import Params
from corvane.common.realtime import Ratekeeper
from corvane.common.murkel import cloudlog
from corvane.common.gps import get_gps_location_service

from .runtime_common import (
    NAV_RENDER_DORMANT_PUBLISH_S,
    NAV_RENDER_ROUTE_PARAM,
    extract_live_location_state,
    load_json_param,
    payload_coords,
    read_debug_flags,
    safe_param_get,
    safe_param_get_bool,
    write_nav_points,
)


class NavigationRenderDaemon:
    def __init__(self):
        self.params = Params()
        self.gps_service = get_gps_location_service(self.params)
        self.sm = messaging.SubMaster([self.gps_service, "cvNavState"])
        self.pm = messaging.PubMaster(["cvNavRenderState"])
        self.debug_flags = {}
        self.last_debug_flags_json = ""
        self.last_render_payload_json = ""
        self.render_payload = {}
        self._last_signature = None
        self._last_publish = 0.0
        self._last_position = None
        self._last_bearing_deg = 0.0
        self._last_v_ego = 0.0

    @staticmethod
    def _nav_direction(direction) -> "int":
        try:
            value = direction.raw
        except AttributeError:
            value = direction
        return int(value)

    def _refresh_debug_flags(self) -> "None":
        raw_flags = safe_param_get(self.params, "NavigationDebugFlags", "")
        if issubclass(type(raw_flags), bytes):
            raw_string = raw_flags.decode("utf-8")
        else:
            raw_string = raw_flags or ""
        if raw_string == self.last_debug_flags_json:
            return
        self.debug_flags = read_debug_flags(self.params)
        self.last_debug_flags_json = raw_string

    def _feature_enabled(self, name: "str") -> "bool":
        if type(name) is not str:
            error = TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                              % ("name", "str", type(name).__name__))
            if issubclass(type(name), str):
                error.add_note(
                    "Flag names must be exact str objects; subclasses of str are not accepted.")
            raise error
        return bool(self.debug_flags.get(name, True))

    def _render_enabled(self) -> "bool":
        return (
            safe_param_get_bool(self.params, "NavigationEnabled", False)
            and safe_param_get_bool(self.params, "OnScreenNavigation", False)
            and self._feature_enabled("allow_render")
            and self._feature_enabled("allow_on_screen_navigation")
        )

    def _refresh_render_payload(self) -> "None":
        raw_payload = safe_param_get(self.params, NAV_RENDER_ROUTE_PARAM, "")
        if issubclass(type(raw_payload), (dict, list)):
            raw_string = json.dumps(raw_payload, separators=(",", ":"), sort_keys=True)
        elif issubclass(type(raw_payload), bytes):
            raw_string = raw_payload.decode("utf-8")
        else:
            raw_string = raw_payload or ""
        if raw_string == self.last_render_payload_json:
            return
        self.last_render_payload_json = raw_string
        if raw_string:
            parsed = load_json_param(raw_payload or raw_string, default={})
        else:
            parsed = {}
        self.render_payload = parsed if issubclass(type(parsed), dict) else {}

    @staticmethod
    def _get_render_zoom_hint(v_ego: "float", next_distance: "float") -> "float":
        # The C-level conversion to a double: a float (or subclass) as it is, never through its
        # own __float__, and no parsing of strings.
        converted = []
        for value in (v_ego, next_distance):
            kind = type(value)
            if issubclass(kind, float):
                value = float.__float__(value)
            elif hasattr(kind, "__float__") or hasattr(kind, "__index__"):
                value = float(value)
            else:
                raise TypeError("must be real number, not %.50s" % kind.__name__)
            converted.append(value)
        v_ego, next_distance = converted
        if 0.0 < next_distance < 100.0:
            return 17.2
        if 0.0 < next_distance < 250.0:
            return 16.4
        if v_ego > 22.0:
            return 15.2
        if v_ego > 13.0:
            return 16.0
        return 16.8

    def _should_publish(self, signature, *, force: "bool" = False) -> "bool":
        forced = bool(force)
        now = time.monotonic()
        if forced:
            should_publish = True
        else:
            should_publish = (signature != self._last_signature
                              or now - self._last_publish >= NAV_RENDER_DORMANT_PUBLISH_S)
        if should_publish:
            self._last_signature = signature
            self._last_publish = now
        return should_publish

    def step(self) -> "None":
        self._refresh_debug_flags()
        self._refresh_render_payload()
        self.sm.update(0)
        render_enabled = self._render_enabled()

        localizer_valid, current_position, bearing_deg, v_ego = extract_live_location_state(
            self.sm[self.gps_service])
        if current_position is not None:
            self._last_position = current_position
            self._last_bearing_deg = bearing_deg
            self._last_v_ego = v_ego
        elif self._last_position is not None:
            current_position = self._last_position
            bearing_deg = self._last_bearing_deg
            v_ego = self._last_v_ego

        nav_state = self.sm["cvNavState"]
        route_points = payload_coords(self.render_payload.get("routePolylineSimplified", []))
        next_distance = float(nav_state.nextManeuverDistance) if nav_state.nextManeuverValid else 0.0

        # next_distance is handed on as a new float of the same bits each time: -(-x).
        has_position = current_position is not None
        render_active = bool(render_enabled) and has_position

        if has_position:
            latitude = round(current_position.latitude, 6)
            longitude = round(current_position.longitude, 6)
        else:
            latitude = longitude = 0.0
        signature = (
            render_active,
            latitude,
            longitude,
            round(bearing_deg, 1),
            round(v_ego, 2),
            len(route_points),
            round(-(-next_distance), 1),
            round(float(self.render_payload.get("destinationLatitude", 0.0)), 6),
            round(float(self.render_payload.get("destinationLongitude", 0.0)), 6),
        )
        if not self._should_publish(signature):
            return

        msg = messaging.new_message("cvNavRenderState")
        render_state = msg.cvNavRenderState
        render_state.active = render_active
        render_state.bearingDeg = float(bearing_deg)
        render_state.zoomHint = self._get_render_zoom_hint(v_ego, -(-next_distance))
        if render_active:
            render_state.currentLatitude = float(current_position.latitude)
            render_state.currentLongitude = float(current_position.longitude)
        render_state.init("routePolylineSimplified", len(route_points))
        write_nav_points(render_state.routePolylineSimplified, route_points)
        if nav_state.nextManeuverValid:
            render_state.nextManeuverLatitude = float(
                self.render_payload.get("nextManeuverLatitude", 0.0))
            render_state.nextManeuverLongitude = float(
                self.render_payload.get("nextManeuverLongitude", 0.0))
            render_state.nextManeuverType = nav_state.nextManeuverType
            direction = nav_state.nextManeuverDirection
            render_state.nextManeuverDirection = self._nav_direction(direction)
            render_state.nextManeuverDistance = -(-next_distance)
        render_state.destinationLatitude = float(self.render_payload.get("destinationLatitude", 0.0))
        render_state.destinationLongitude = float(
            self.render_payload.get("destinationLongitude", 0.0))
        self.pm.send("cvNavRenderState", msg)

        if render_active and route_points:
            log_issue_limited(
                "tarrowind_route",
                "nav",
                f"tarrowind active route_points={len(route_points)} next_distance={next_distance:.1f}",
                interval_sec=5.0,
            )


def main(*args, **kwargs):
    # A built-in function without parameters, as the compiled module's main is.
    if kwargs:
        raise TypeError("corvane_private.wayfold.tarrowind.main() takes no keyword arguments")
    if args:
        raise TypeError("corvane_private.wayfold.tarrowind.main() takes no arguments (%d given)"
                        % len(args))
    rk = Ratekeeper(5.0, print_delay_threshold=None)
    daemon = NavigationRenderDaemon()
    cloudlog.info("tarrowind: render daemon started")
    while True:
        daemon.step()
        rk.keep_time()


if __name__ == "__main__":
    main()
