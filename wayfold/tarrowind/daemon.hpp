// The daemon class and the bodies of its methods. Each body receives its arguments already
// bound, in parameter order, and resolves module globals through `scope` at each use.
#pragma once

#include "pyglue/function.hpp"

namespace tarrowind {

using pyglue::Ref;
using pyglue::Scope;

inline constexpr char kModuleName[] = "corvane_private.wayfold.tarrowind";
inline constexpr char kClassName[] = "NavigationRenderDaemon";
// Tracebacks name native functions by opaque identifiers; this is the file they claim.
inline constexpr char kTraceFile[] = "<tarrowind>";

// Builds the class with its nine methods, as `type(name, (), namespace)` does.
Ref make_daemon_class(const pyglue::FunctionContext& context);

// Construction.
Ref daemon_init(const Scope& scope, PyObject* const* args);

// Settings inputs.
Ref refresh_debug_flags(const Scope& scope, PyObject* const* args);
Ref feature_enabled(const Scope& scope, PyObject* const* args);
Ref render_enabled(const Scope& scope, PyObject* const* args);
Ref refresh_render_payload(const Scope& scope, PyObject* const* args);

// Render decisions.
Ref should_publish(const Scope& scope, PyObject* const* args);
Ref nav_direction(const Scope& scope, PyObject* const* args);
Ref get_render_zoom_hint(const Scope& scope, PyObject* const* args);

// The render cycle.
Ref step(const Scope& scope, PyObject* const* args);

}  // namespace tarrowind
