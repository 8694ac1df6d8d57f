// The daemon class and the bodies of its methods. Each body receives its arguments already
// bound, in parameter order, and resolves module globals through `scope` at each use.
#pragma once

#include "pyglue/function.hpp"
#include "wayfold/tarrowind/methods.hpp"

namespace tarrowind {

using pyglue::Ref;
using pyglue::Scope;

inline constexpr char kModuleName[] = "corvane_private.wayfold.tarrowind";
inline constexpr char kClassName[] = "NavigationRenderDaemon";
// Tracebacks name native functions by opaque identifiers; this is the file they claim.
inline constexpr char kTraceFile[] = "<tarrowind>";

// Builds the class with its methods (methods.hpp), as `type(name, (), namespace)` does.
Ref make_daemon_class(const pyglue::FunctionContext& context);

// The method bodies, one per row of TARROWIND_METHODS.
#define TARROWIND_DECLARE_METHOD(body, ...) Ref body(const Scope& scope, PyObject* const* args);
TARROWIND_METHODS(TARROWIND_DECLARE_METHOD)
#undef TARROWIND_DECLARE_METHOD

}  // namespace tarrowind
