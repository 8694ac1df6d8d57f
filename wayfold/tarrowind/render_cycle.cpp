// One render cycle: bring the inputs up to date, fold what the map would show into a publish
// signature, and when the pacing rule allows, send one cvNavRenderState message.
#include <string>
#include <utility>

#include "pyglue/rounding.hpp"
#include "pyglue/scope.hpp"
#include "pyglue/spare_tuple.hpp"
#include "wayfold/tarrowind/daemon.hpp"
#include "wayfold/tarrowind/names.hpp"

namespace tarrowind {
namespace {

using pyglue::call;
using pyglue::call_kw;
using pyglue::call_method;
using pyglue::Error;
using pyglue::getattr;
using pyglue::getitem;
using pyglue::length;
using pyglue::mapping_get;
using pyglue::mapping_get_or_make;
using pyglue::new_float;
using pyglue::round_to_value;
using pyglue::Rounded;
using pyglue::set_float_item;
using pyglue::set_item;
using pyglue::set_size_item;
using pyglue::setattr;
using pyglue::to_float;
using pyglue::truthy;
using pyglue::unpack;

// What one cycle read, for the signature, the message and the log line.
struct CycleValues {
    bool render_active;
    Ref current_position;  // None while no position was ever received
    Ref bearing_deg;
    Ref v_ego;
    Ref nav_state;
    Ref route_points;
    double next_distance;
};

// float(render_payload.get(key, 0.0)), reading render_payload anew.
Ref payload_float(const Scope& scope, PyObject* self, PyObject* key) {
    return to_float(
        mapping_get(scope, getattr(scope, self, names.render_payload).get(), key, names.zero));
}

void publish(const Scope& scope, PyObject* self, const CycleValues& cycle) {
    Ref new_message = getattr(scope, scope.lookup(names.messaging).get(), names.new_message);
    Ref msg = call(scope, new_message, names.cvNavRenderState);
    Ref render_state = getattr(scope, msg.get(), names.cvNavRenderState);
    PyObject* record = render_state.get();

    setattr(scope, record, names.active, cycle.render_active ? Py_True : Py_False);
    setattr(scope, record, names.bearingDeg, to_float(cycle.bearing_deg.get()).get());
    Ref zoom = call_method(scope, self, names.get_render_zoom_hint, cycle.v_ego,
                           new_float(cycle.next_distance));
    setattr(scope, record, names.zoomHint, zoom.get());

    if (cycle.render_active) {
        // The unrounded coordinates: the signature's rounding only decides whether to publish.
        setattr(scope, record, names.currentLatitude,
                to_float(getattr(scope, cycle.current_position.get(), names.latitude)).get());
        setattr(scope, record, names.currentLongitude,
                to_float(getattr(scope, cycle.current_position.get(), names.longitude)).get());
    }

    Ref point_count = Ref::steal(PyLong_FromSsize_t(length(cycle.route_points.get())));
    call_method(scope, record, names.message_init, names.routePolylineSimplified, point_count);
    Ref write_points = scope.lookup(names.write_nav_points);
    Ref polyline = getattr(scope, record, names.routePolylineSimplified);
    call(scope, write_points, polyline, cycle.route_points);

    PyObject* nav_state = cycle.nav_state.get();
    if (truthy(getattr(scope, nav_state, names.nextManeuverValid).get())) {
        setattr(scope, record, names.nextManeuverLatitude,
                payload_float(scope, self, names.nextManeuverLatitude).get());
        setattr(scope, record, names.nextManeuverLongitude,
                payload_float(scope, self, names.nextManeuverLongitude).get());
        setattr(scope, record, names.nextManeuverType,
                getattr(scope, nav_state, names.nextManeuverType).get());
        Ref direction = getattr(scope, nav_state, names.nextManeuverDirection);
        setattr(scope, record, names.nextManeuverDirection,
                call_method(scope, self, names.nav_direction, direction).get());
        setattr(scope, record, names.nextManeuverDistance, new_float(cycle.next_distance).get());
    }

    setattr(scope, record, names.destinationLatitude,
            payload_float(scope, self, names.destinationLatitude).get());
    setattr(scope, record, names.destinationLongitude,
            payload_float(scope, self, names.destinationLongitude).get());

    call_method(scope, getattr(scope, self, names.pm).get(), names.send, names.cvNavRenderState,
                msg);
}

// "tarrowind active route_points=<n> next_distance=<d, .1f>"
Ref route_log_text(Py_ssize_t point_count, double next_distance) {
    // The host's ".1f": correctly rounded, as format(x, ".1f") gives it.
    char* distance = PyOS_double_to_string(next_distance, 'f', 1, 0, nullptr);
    if (distance == nullptr) {
        throw Error{};
    }
    std::string text = "tarrowind active route_points=";
    text += std::to_string(point_count);
    text += " next_distance=";
    text += distance;
    PyMem_Free(distance);
    return Ref::steal(
        PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// The flags and the render payload, from the settings store.
void refresh(const Scope& scope, PyObject* self) {
    call_method(scope, self, names.refresh_debug_flags);
    call_method(scope, self, names.refresh_render_payload);
}

// The subscriber's newest messages, the render switch, the live location (or the one last
// seen), the navigation state and the route.
CycleValues read_cycle_values(const Scope& scope, PyObject* self) {
    call_method(scope, getattr(scope, self, names.sm).get(), names.update, names.zero_int);
    Ref render_enabled = call_method(scope, self, names.render_enabled);

    Ref extract = scope.lookup(names.extract_live_location_state);
    Ref subscriber = getattr(scope, self, names.sm);
    Ref location_entry =
        getitem(scope, subscriber.get(), getattr(scope, self, names.gps_service).get());
    Ref live_state = call(scope, extract, location_entry);
    [[maybe_unused]] auto [localizer_valid, current_position, bearing_deg, v_ego] =
        unpack<4>(live_state.get());

    // Position, bearing and speed always travel together: live, or all three remembered.
    if (current_position.get() != Py_None) {
        setattr(scope, self, names.last_position, current_position.get());
        setattr(scope, self, names.last_bearing_deg, bearing_deg.get());
        setattr(scope, self, names.last_v_ego, v_ego.get());
    } else if (getattr(scope, self, names.last_position).get() != Py_None) {
        current_position = getattr(scope, self, names.last_position);
        bearing_deg = getattr(scope, self, names.last_bearing_deg);
        v_ego = getattr(scope, self, names.last_v_ego);
    }

    Ref nav_state = getitem(scope, getattr(scope, self, names.sm).get(), names.cvNavState);

    Ref coords = scope.lookup(names.payload_coords);
    Ref polyline = mapping_get_or_make(scope, getattr(scope, self, names.render_payload).get(),
                                       names.routePolylineSimplified,
                                       [] { return Ref::steal(PyList_New(0)); });
    Ref route_points = call(scope, coords, polyline);

    double next_distance = 0.0;
    if (truthy(getattr(scope, nav_state.get(), names.nextManeuverValid).get())) {
        Ref distance = getattr(scope, nav_state.get(), names.nextManeuverDistance);
        next_distance = PyFloat_AS_DOUBLE(to_float(distance.get()).get());
    }

    const bool render_active = truthy(render_enabled.get()) && current_position.get() != Py_None;
    return {render_active,    std::move(current_position), std::move(bearing_deg),
            std::move(v_ego), std::move(nav_state),        std::move(route_points),
            next_distance};
}

// The load's spare signature tuple; null once the function was cleared by the collector.
pyglue::SpareTuple* spare_signature(const Scope& scope) {
    auto* state = static_cast<LoadState*>(scope.state);
    return state != nullptr ? &state->spare_signature : nullptr;
}

[[gnu::always_inline]] inline void set_rounded(PyObject* tuple, Py_ssize_t index,
                                               Rounded& rounded) {
    if (rounded.object) {
        set_item(tuple, index, std::move(rounded.object));
    } else {
        set_float_item(tuple, index, rounded.value);
    }
}

// What the map would show, as a tuple compared from cycle to cycle: items in index order, the
// tuple last; the rounding makes sub-resolution changes count as no change.
Ref publish_signature(const Scope& scope, PyObject* self, const CycleValues& cycle) {
    Rounded latitude;
    Rounded longitude;
    if (cycle.current_position.get() != Py_None) {
        latitude =
            round_to_value(getattr(scope, cycle.current_position.get(), names.latitude).get(), 6);
        longitude =
            round_to_value(getattr(scope, cycle.current_position.get(), names.longitude).get(), 6);
    }
    Rounded bearing = round_to_value(cycle.bearing_deg.get(), 1);
    Rounded speed = round_to_value(cycle.v_ego.get(), 2);
    const Py_ssize_t point_count = length(cycle.route_points.get());
    Rounded distance = round_to_value(cycle.next_distance, 1);
    Rounded destination_latitude =
        round_to_value(payload_float(scope, self, names.destinationLatitude).get(), 6);
    Rounded destination_longitude =
        round_to_value(payload_float(scope, self, names.destinationLongitude).get(), 6);
    // Every item exists before the tuple is filled: no code runs while it is.
    pyglue::SpareTuple* spare = spare_signature(scope);
    Ref signature = spare != nullptr ? spare->take(9) : Ref::steal(PyTuple_New(9));
    PyObject* tuple = signature.get();
    set_item(tuple, 0, Ref::borrow(cycle.render_active ? Py_True : Py_False));
    set_rounded(tuple, 1, latitude);
    set_rounded(tuple, 2, longitude);
    set_rounded(tuple, 3, bearing);
    set_rounded(tuple, 4, speed);
    set_size_item(tuple, 5, point_count);
    set_rounded(tuple, 6, distance);
    set_rounded(tuple, 7, destination_latitude);
    set_rounded(tuple, 8, destination_longitude);
    return signature;
}

// The pacing rule: a changed signature, or the dormant interval passed.
bool pacing_allows(const Scope& scope, PyObject* self, PyObject* signature) {
    return truthy(call_method(scope, self, names.should_publish, signature).get());
}

// The route line of the log, rate-limited by the host, while a route is shown.
void log_route(const Scope& scope, const CycleValues& cycle) {
    if (!cycle.render_active || !truthy(cycle.route_points.get())) {
        return;
    }
    Ref log = scope.lookup(names.log_issue_limited);
    Ref text = route_log_text(length(cycle.route_points.get()), cycle.next_distance);
    Ref interval = new_float(5.0);
    call_kw(scope, log, {names.route_log_key, names.route_log_category, text.get(), interval.get()},
            names.kw_interval_sec);
}

}  // namespace

Ref step(const Scope& scope, PyObject* const* args) {
    PyObject* self = args[0];
    refresh(scope, self);
    const CycleValues cycle = read_cycle_values(scope, self);
    Ref signature = publish_signature(scope, self, cycle);
    if (pacing_allows(scope, self, signature.get())) {
        publish(scope, self, cycle);
        log_route(scope, cycle);
    }
    if (pyglue::SpareTuple* spare = spare_signature(scope)) {
        spare->keep(std::move(signature));
    }
    return Ref::borrow(Py_None);
}

}  // namespace tarrowind
