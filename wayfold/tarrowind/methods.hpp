// The daemon's methods, in the order the class defines them: the one list that the body
// declarations (daemon.hpp), the class table (daemon_class.cpp), the method names (names.hpp) and
// the traceback identifiers (wayfold/CMakeLists.txt reads the rows) are made from.
//
//   X(body, Python name, static, parameters, keyword-only, annotations)
//
// `body` is the C++ function (in daemon_class.cpp, settings_inputs.cpp, render_decisions.cpp or
// render_cycle.cpp), its traceback identifier and its field of `names`; the signature tables are
// defined in daemon_class.cpp; `static`: bound as a staticmethod.
#pragma once

// clang-format off
#define TARROWIND_METHODS(X)                                                                       \
    X(daemon_init, "__init__", false, kSelf, {}, {})                                               \
    X(nav_direction, "_nav_direction", true, kDirection, {}, kReturnsInt)                          \
    X(refresh_debug_flags, "_refresh_debug_flags", false, kSelf, {}, kReturnsNone)                 \
    X(feature_enabled, "_feature_enabled", false, kSelfName, {}, kFeatureEnabledAnnotations)       \
    X(render_enabled, "_render_enabled", false, kSelf, {}, kReturnsBool)                           \
    X(refresh_render_payload, "_refresh_render_payload", false, kSelf, {}, kReturnsNone)           \
    X(get_render_zoom_hint, "_get_render_zoom_hint", true, kZoomInputs, {},                        \
      kZoomHintAnnotations)                                                                        \
    X(should_publish, "_should_publish", false, kSelfSignature, kForce,                            \
      kShouldPublishAnnotations)                                                                   \
    X(step, "step", false, kSelf, {}, kReturnsNone)
// clang-format on
