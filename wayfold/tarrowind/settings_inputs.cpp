// Settings the daemon follows: the debug flags, the render gate and the route payload. Each
// setting is re-decoded only when its setting text differs from the one recorded last.
#include "pyglue/ops.hpp"
#include "pyglue/scope.hpp"
#include "wayfold/tarrowind/daemon.hpp"
#include "wayfold/tarrowind/names.hpp"

namespace tarrowind {
namespace {

using pyglue::add_note_to_raised;
using pyglue::call;
using pyglue::call_kw;
using pyglue::call_method;
using pyglue::compare;
using pyglue::Error;
using pyglue::getattr;
using pyglue::mapping_get;
using pyglue::setattr;
using pyglue::truthy;

// The text of a stored setting value: bytes decoded strictly as UTF-8, a false value "", any other
// value itself.
Ref setting_text(const Scope& scope, PyObject* stored) {
    if (PyBytes_Check(stored)) {
        return call_method(scope, stored, names.decode, names.utf_8);
    }
    return Ref::borrow(truthy(stored) ? stored : names.empty);
}

bool text_unchanged(const Scope& scope, PyObject* text, PyObject* recorded) {
    return truthy(compare(scope, text, recorded, Py_EQ).get());
}

}  // namespace

Ref refresh_debug_flags(const Scope& scope, PyObject* const* args) {
    PyObject* self = args[0];
    Ref read_setting = scope.lookup(names.safe_param_get);
    Ref stored = call(scope, read_setting, getattr(scope, self, names.params),
                      names.NavigationDebugFlags, names.empty);
    Ref text = setting_text(scope, stored.get());
    if (text_unchanged(scope, text.get(),
                       getattr(scope, self, names.last_debug_flags_json).get())) {
        return Ref::borrow(Py_None);
    }
    Ref read_flags = scope.lookup(names.read_debug_flags);
    Ref flags = call(scope, read_flags, getattr(scope, self, names.params));
    // The text is recorded only once decoding succeeded, so a failed decode is retried.
    setattr(scope, self, names.debug_flags, flags.get());
    setattr(scope, self, names.last_debug_flags_json, text.get());
    return Ref::borrow(Py_None);
}

Ref feature_enabled(const Scope& scope, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* name = args[1];
    if (!PyUnicode_CheckExact(name)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "name",
                     "str", Py_TYPE(name)->tp_name);
        if (PyUnicode_Check(name)) {
            add_note_to_raised(
                "Flag names must be exact str objects; subclasses of str are not accepted.");
        }
        throw Error{};
    }
    Ref flag = mapping_get(scope, getattr(scope, self, names.debug_flags).get(), name, Py_True);
    return Ref::borrow(truthy(flag.get()) ? Py_True : Py_False);
}

Ref render_enabled(const Scope& scope, PyObject* const* args) {
    PyObject* self = args[0];
    // Short-circuit: the first false operand is the result, as it came.
    Ref read_switch = scope.lookup(names.safe_param_get_bool);
    Ref navigation_enabled = call(scope, read_switch, getattr(scope, self, names.params),
                                  names.NavigationEnabled, Py_False);
    if (!truthy(navigation_enabled.get())) {
        return navigation_enabled;
    }
    read_switch = scope.lookup(names.safe_param_get_bool);
    Ref on_screen = call(scope, read_switch, getattr(scope, self, names.params),
                         names.OnScreenNavigation, Py_False);
    if (!truthy(on_screen.get())) {
        return on_screen;
    }
    Ref allow_render = call_method(scope, self, names.feature_enabled, names.allow_render);
    if (!truthy(allow_render.get())) {
        return allow_render;
    }
    return call_method(scope, self, names.feature_enabled, names.allow_on_screen_navigation);
}

Ref refresh_render_payload(const Scope& scope, PyObject* const* args) {
    PyObject* self = args[0];
    Ref read_setting = scope.lookup(names.safe_param_get);
    Ref params = getattr(scope, self, names.params);
    Ref key = scope.lookup(names.NAV_RENDER_ROUTE_PARAM);
    Ref stored = call(scope, read_setting, params, key, names.empty);

    Ref text;
    if (PyDict_Check(stored.get()) || PyList_Check(stored.get())) {
        // Decoded values get one canonical text, so key order never reads as a change.
        Ref dumps = getattr(scope, scope.lookup(names.json).get(), names.dumps);
        Ref separators = Ref::steal(PyTuple_Pack(2, names.comma.str, names.colon.str));
        text = call_kw(scope, dumps, {stored.get(), separators.get(), Py_True},
                       names.kw_separators_sort_keys);
    } else {
        text = setting_text(scope, stored.get());
    }
    if (text_unchanged(scope, text.get(),
                       getattr(scope, self, names.last_render_payload_json).get())) {
        return Ref::borrow(Py_None);
    }
    // Recorded before decoding: a payload that fails to decode is not retried until it changes.
    setattr(scope, self, names.last_render_payload_json, text.get());

    Ref parsed;
    if (!truthy(text.get())) {
        parsed = Ref::steal(PyDict_New());
    } else {
        Ref load = scope.lookup(names.load_json_param);
        PyObject* source = truthy(stored.get()) ? stored.get() : text.get();
        Ref fallback = Ref::steal(PyDict_New());
        parsed = call_kw(scope, load, {source, fallback.get()}, names.kw_default);
    }
    setattr(scope, self, names.render_payload,
            PyDict_Check(parsed.get()) ? parsed.get() : Ref::steal(PyDict_New()).get());
    return Ref::borrow(Py_None);
}

}  // namespace tarrowind
