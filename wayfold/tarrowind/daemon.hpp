// The daemon class and the bodies of its methods. Each body receives its arguments already
// bound, in parameter order, and resolves module globals through `scope` at each use.
#pragma once

#include "pyglue/function.hpp"
#include "pyglue/spare_tuple.hpp"
#include "wayfold/tarrowind/methods.hpp"

namespace tarrowind {

using pyglue::Ref;
using pyglue::Scope;

inline constexpr char kModuleName[] = "corvane_private.wayfold.tarrowind";
inline constexpr char kClassName[] = "NavigationRenderDaemon";
// Tracebacks name native functions by opaque identifiers; this is the file they claim.
inline constexpr char kTraceFile[] = "<tarrowind>";

// What one load of the module keeps from cycle to cycle (Scope::state). It goes with the last
// of the load's functions, as the same Python code's leftovers go with its cycle.
struct LoadState {
    // The signature of the cycle before, when nothing kept it: most cycles publish nothing, and
    // their signature is then refilled rather than made and freed.
    pyglue::SpareTuple spare_signature;
};

// A capsule owning a new LoadState, for FunctionContext::state_owner.
Ref make_load_state();

// Builds the class with its methods (methods.hpp), as `type(name, (), namespace)` does.
Ref make_daemon_class(const pyglue::FunctionContext& context);

// The method bodies, one per row of TARROWIND_METHODS.
#define TARROWIND_DECLARE_METHOD(body, ...) Ref body(const Scope& scope, PyObject* const* args);
TARROWIND_METHODS(TARROWIND_DECLARE_METHOD)
#undef TARROWIND_DECLARE_METHOD

}  // namespace tarrowind
