// Whether a cycle publishes, and the two values derived for the message: the maneuver direction
// code and the map zoom hint.
#include "pyglue/scope.hpp"
#include "wayfold/tarrowind/daemon.hpp"
#include "wayfold/tarrowind/names.hpp"

namespace tarrowind {
namespace {

using pyglue::as_double;
using pyglue::call;
using pyglue::compare;
using pyglue::getattr;
using pyglue::getattr_or_null;
using pyglue::new_float;
using pyglue::setattr;
using pyglue::subtract;
using pyglue::truthy;

// `now - last_publish >= NAV_RENDER_DORMANT_PUBLISH_S`. The difference of two exact floats runs
// no code and is seen by no one but the comparison; where compare() would compare it with an
// exact float by value (room under the recursion limit), that is done on the values alone.
Ref dormant_interval_passed(const Scope& scope, PyObject* now, PyObject* last_publish) {
    if (PyFloat_CheckExact(now) && PyFloat_CheckExact(last_publish)) {
        const double passed = PyFloat_AS_DOUBLE(now) - PyFloat_AS_DOUBLE(last_publish);
        Ref dormant = scope.lookup(names.NAV_RENDER_DORMANT_PUBLISH_S);
        if (PyFloat_CheckExact(dormant.get()) && scope.thread != nullptr &&
            pyglue::compat::recursion_room(scope.thread)) {
            return Ref::borrow(passed >= PyFloat_AS_DOUBLE(dormant.get()) ? Py_True : Py_False);
        }
        return compare(scope, new_float(passed).get(), dormant.get(), Py_GE);
    }
    Ref since = subtract(now, last_publish);
    Ref dormant = scope.lookup(names.NAV_RENDER_DORMANT_PUBLISH_S);
    return compare(scope, since.get(), dormant.get(), Py_GE);
}

}  // namespace

Ref should_publish(const Scope& scope, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* signature = args[1];
    const bool forced = truthy(args[2]);
    Ref clock = getattr(scope, scope.lookup(names.time).get(), names.monotonic);
    Ref now = call(scope, clock);

    Ref decision;
    if (forced) {
        decision = Ref::borrow(Py_True);
    } else {
        decision =
            compare(scope, signature, getattr(scope, self, names.last_signature).get(), Py_NE);
        if (!truthy(decision.get())) {
            decision = dormant_interval_passed(scope, now.get(),
                                               getattr(scope, self, names.last_publish).get());
        }
    }
    if (truthy(decision.get())) {
        setattr(scope, self, names.last_signature, signature);
        setattr(scope, self, names.last_publish, now.get());
    }
    return decision;
}

Ref nav_direction(const Scope& /*scope*/, PyObject* const* args) {
    PyObject* direction = args[0];
    Ref value = getattr_or_null(direction, names.raw);
    if (!value) {
        value = Ref::borrow(direction);
    }
    if (PyLong_CheckExact(value.get())) {
        return value;
    }
    return Ref::steal(PyNumber_Long(value.get()));
}

Ref get_render_zoom_hint(const Scope& /*scope*/, PyObject* const* args) {
    const double v_ego = as_double(args[0]);
    const double next_distance = as_double(args[1]);
    double zoom = 16.8;
    // Strict comparisons throughout, so NaN falls through every row.
    if (next_distance > 0.0 && next_distance < 100.0) {
        zoom = 17.2;
    } else if (next_distance > 0.0 && next_distance < 250.0) {
        zoom = 16.4;
    } else if (v_ego > 22.0) {
        zoom = 15.2;
    } else if (v_ego > 13.0) {
        zoom = 16.0;
    }
    return new_float(zoom);
}

}  // namespace tarrowind
