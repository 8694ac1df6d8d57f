// The strings the module's logic hands the interpreter at run time (the globals, attributes,
// methods, keywords and message fields it names, and its fixed texts), interned once per runtime
// of the interpreter (runtime_local.hpp), with the keyword-name tuples and the float constant
// made from them. Interned strings live as long as their runtime, so the table belongs to no
// particular load of the module. Names used only while the
// module is built stay C strings where they are used: the class, module and parameter names
// (daemon.hpp, daemon_class.cpp) and the host modules' names (host/host_imports.hpp).
#pragma once

#include <array>
#include <cstdint>

#include "pyglue/lookup_cache.hpp"
#include "pyglue/ref.hpp"
#include "wayfold/tarrowind/methods.hpp"

namespace tarrowind {

// clang-format off
// The daemon's instance attributes, each set by __init__.
#define TARROWIND_DAEMON_ATTRIBUTES(X)                                        \
    X(params, "params")                                                       \
    X(gps_service, "gps_service")                                             \
    X(sm, "sm")                                                               \
    X(pm, "pm")                                                               \
    X(debug_flags, "debug_flags")                                             \
    X(last_debug_flags_json, "last_debug_flags_json")                         \
    X(last_render_payload_json, "last_render_payload_json")                   \
    X(render_payload, "render_payload")                                       \
    X(last_signature, "_last_signature")                                      \
    X(last_publish, "_last_publish")                                          \
    X(last_position, "_last_position")                                        \
    X(last_bearing_deg, "_last_bearing_deg")                                  \
    X(last_v_ego, "_last_v_ego")

#define TARROWIND_NAMES(X)                                                    \
    /* module globals */                                                      \
    X(json, "json")                                                           \
    X(time, "time")                                                           \
    X(messaging, "messaging")                                                 \
    X(log_issue_limited, "log_issue_limited")                                 \
    X(Params, "Params")                                                       \
    X(Ratekeeper, "Ratekeeper")                                               \
    X(cloudlog, "cloudlog")                                                   \
    X(get_gps_location_service, "get_gps_location_service")                   \
    X(NAV_RENDER_DORMANT_PUBLISH_S, "NAV_RENDER_DORMANT_PUBLISH_S")           \
    X(NAV_RENDER_ROUTE_PARAM, "NAV_RENDER_ROUTE_PARAM")                       \
    X(extract_live_location_state, "extract_live_location_state")             \
    X(load_json_param, "load_json_param")                                     \
    X(payload_coords, "payload_coords")                                       \
    X(read_debug_flags, "read_debug_flags")                                   \
    X(safe_param_get, "safe_param_get")                                       \
    X(safe_param_get_bool, "safe_param_get_bool")                             \
    X(write_nav_points, "write_nav_points")                                   \
    X(NavigationRenderDaemon, "NavigationRenderDaemon")                       \
    X(main, "main")                                                           \
    X(dunder_name, "__name__")                                                \
    X(dunder_main, "__main__")                                                \
    X(dunder_module, "__module__")                                            \
    X(dunder_qualname, "__qualname__")                                        \
    X(dunder_builtins, "__builtins__")                                        \
    TARROWIND_DAEMON_ATTRIBUTES(X)                                            \
    /* host and library attributes */                                         \
    X(SubMaster, "SubMaster")                                                 \
    X(PubMaster, "PubMaster")                                                 \
    X(new_message, "new_message")                                             \
    X(update, "update")                                                       \
    X(send, "send")                                                           \
    /* the message builder's list initialiser, not __init__ */                \
    X(message_init, "init")                                                   \
    X(info, "info")                                                           \
    X(keep_time, "keep_time")                                                 \
    X(decode, "decode")                                                       \
    X(dumps, "dumps")                                                         \
    X(monotonic, "monotonic")                                                 \
    X(raw, "raw")                                                             \
    X(latitude, "latitude")                                                   \
    X(longitude, "longitude")                                                 \
    /* keywords */                                                            \
    X(print_delay_threshold, "print_delay_threshold")                         \
    X(interval_sec, "interval_sec")                                           \
    X(separators, "separators")                                               \
    X(sort_keys, "sort_keys")                                                 \
    X(default_, "default")                                                    \
    /* message services and fields */                                         \
    X(cvNavState, "cvNavState")                                               \
    X(cvNavRenderState, "cvNavRenderState")                                   \
    X(nextManeuverValid, "nextManeuverValid")                                 \
    X(nextManeuverDistance, "nextManeuverDistance")                           \
    X(nextManeuverType, "nextManeuverType")                                   \
    X(nextManeuverDirection, "nextManeuverDirection")                         \
    X(nextManeuverLatitude, "nextManeuverLatitude")                           \
    X(nextManeuverLongitude, "nextManeuverLongitude")                         \
    X(active, "active")                                                       \
    X(bearingDeg, "bearingDeg")                                               \
    X(zoomHint, "zoomHint")                                                   \
    X(currentLatitude, "currentLatitude")                                     \
    X(currentLongitude, "currentLongitude")                                   \
    X(routePolylineSimplified, "routePolylineSimplified")                     \
    X(destinationLatitude, "destinationLatitude")                             \
    X(destinationLongitude, "destinationLongitude")                           \
    /* settings, flags and texts */                                           \
    X(NavigationDebugFlags, "NavigationDebugFlags")                           \
    X(NavigationEnabled, "NavigationEnabled")                                 \
    X(OnScreenNavigation, "OnScreenNavigation")                               \
    X(allow_render, "allow_render")                                           \
    X(allow_on_screen_navigation, "allow_on_screen_navigation")               \
    X(utf_8, "utf-8")                                                         \
    X(empty, "")                                                              \
    X(comma, ",")                                                             \
    X(colon, ":")                                                             \
    X(start_line, "tarrowind: render daemon started")                         \
    X(route_log_key, "tarrowind_route")                                       \
    X(route_log_category, "nav")
// clang-format on

// Each name's place in the table: the order of the lists above, then the method names.
enum NameIndex : std::uint32_t {
#define TARROWIND_NAME_INDEX(id, text) name_index_##id,
    TARROWIND_NAMES(TARROWIND_NAME_INDEX)
#undef TARROWIND_NAME_INDEX
#define TARROWIND_METHOD_NAME_INDEX(body, text, ...) name_index_##body,
        TARROWIND_METHODS(TARROWIND_METHOD_NAME_INDEX)
#undef TARROWIND_METHOD_NAME_INDEX
            kNameCount
};
static_assert(kNameCount <= pyglue::kMaxFixedNames,
              "the look-up cache keeps no place for some names");

struct Names {
    // Each string with its place, by which the load's look-up cache finds its entry.
#define TARROWIND_DECLARE_NAME(id, text) pyglue::FixedName id;
    TARROWIND_NAMES(TARROWIND_DECLARE_NAME)
#undef TARROWIND_DECLARE_NAME
    // The daemon's method names (methods.hpp), under the names of their bodies.
#define TARROWIND_DECLARE_METHOD_NAME(body, text, ...) pyglue::FixedName body;
    TARROWIND_METHODS(TARROWIND_DECLARE_METHOD_NAME)
#undef TARROWIND_DECLARE_METHOD_NAME
    // Keyword-name tuples for the calls that pass keywords.
    PyObject* kw_print_delay_threshold;
    PyObject* kw_interval_sec;
    PyObject* kw_separators_sort_keys;
    PyObject* kw_default;
    // The int 0 passed to the subscriber's update, the interpreter's own small int.
    PyObject* zero_int;
    // The float 0.0 given as a default, one object as a constant of Python code would be.
    PyObject* zero;
};

// The names, made on first use by the module's load; valid once `intern_names` has succeeded.
extern Names names;
void intern_names();
// Every name of the table, for the look-up cache.
std::array<pyglue::FixedName, kNameCount> fixed_names();

}  // namespace tarrowind
