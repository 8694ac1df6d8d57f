/*
 * Builds the daemon's Python class from a static table and gives each new instance its starting
 * attributes. The arrays of parameter names, annotations and keyword-only entries are picked by
 * the rows of TARROWIND_METHODS, which expand here into the method table. The class builder turns
 * each row into a function object, gathers them in a namespace dict and calls `type` on it. The
 * initialiser runs later, once per instance, and its stores come in dependency order, since some
 * read back attributes set just before.
 */
#include "generated/tarrowind_trace_ids.hpp"
#include "pyglue/compat.hpp"
#include "pyglue/scope.hpp"
#include "wayfold/tarrowind/daemon.hpp"
#include "wayfold/tarrowind/names.hpp"

namespace tarrowind {
namespace {

using pyglue::Annotation;
using pyglue::call;
using pyglue::check;
using pyglue::FunctionContext;
using pyglue::FunctionSpec;
using pyglue::getattr;
using pyglue::KeywordOnly;
using pyglue::list_of;
using pyglue::new_float;
using pyglue::new_function;
using pyglue::setattr;
using pyglue::tuple_of;

// Parameter names in positional order, which is also the order of a body's `args`. The lists for
// static methods have no `self`, so their first real argument is `args[0]`.
constexpr const char* kSelf[] = {"self"};
constexpr const char* kSelfName[] = {"self", "name"};
constexpr const char* kSelfSignature[] = {"self", "signature"};
constexpr const char* kDirection[] = {"direction"};
constexpr const char* kZoomInputs[] = {"v_ego", "next_distance"};

constexpr Annotation kReturnsNone[] = {{"return", "None"}};
constexpr Annotation kReturnsBool[] = {{"return", "bool"}};
constexpr Annotation kReturnsInt[] = {{"return", "int"}};
constexpr Annotation kFeatureEnabledAnnotations[] = {{"name", "str"}, {"return", "bool"}};
constexpr Annotation kZoomHintAnnotations[] = {
    {"v_ego", "float"}, {"next_distance", "float"}, {"return", "float"}};
constexpr Annotation kShouldPublishAnnotations[] = {{"force", "bool"}, {"return", "bool"}};

// Returns an owned reference on each call, so the caller may release its result without upsetting
// the count of False.
PyObject* new_false() {
    return Py_NewRef(Py_False);
}
constexpr KeywordOnly kForce[] = {{"force", new_false}};

// The static flag sits beside the spec because new_function is given only the spec; the wrapping
// is done in make_daemon_class.
struct Method {
    FunctionSpec spec;
    bool is_static;
};

// The class's methods, in the order the class defines them.
// NOLINTBEGIN(bugprone-macro-parentheses): each argument is a whole initialiser or a name.
#define TARROWIND_METHOD_ROW(body_fn, method_name, static_method, parameter_list, keyword_list, \
                             annotation_list)                                                   \
    {.spec = {.name = method_name,                                                              \
              .parameters = parameter_list,                                                     \
              .keyword_only = keyword_list,                                                     \
              .annotations = annotation_list,                                                   \
              .trace_name = trace_id::body_fn,                                                  \
              .body = body_fn},                                                                 \
     .is_static = static_method},
const Method kMethods[] = {TARROWIND_METHODS(TARROWIND_METHOD_ROW)};
#undef TARROWIND_METHOD_ROW
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace

Ref make_daemon_class(const FunctionContext& context) {
    Ref class_name = Ref::steal(PyUnicode_FromString(kClassName));
    Ref namespace_dict = Ref::steal(PyDict_New());
    check(PyDict_SetItem(namespace_dict.get(), names.dunder_module, context.module_name));
    check(PyDict_SetItem(namespace_dict.get(), names.dunder_qualname, class_name.get()));
    for (const Method& method : kMethods) {
        Ref function = new_function(context, method.spec);
        // Without the wrapper, a look-up through an instance would bind `self` and shift the
        // arguments: `_nav_direction` lists only `direction`.
        if (method.is_static) {
            function = Ref::steal(PyStaticMethod_New(function.get()));
        }
        // Interned, as the names the methods are looked up by are.
        Ref key = Ref::steal(PyUnicode_InternFromString(method.spec.name));
        // The dict takes its own references, so `key` and `function` may drop theirs as the
        // iteration ends.
        check(PyDict_SetItem(namespace_dict.get(), key.get(), function.get()));
    }
    // The empty bases tuple makes `object` the only base.
    return call(reinterpret_cast<PyObject*>(&PyType_Type), class_name, tuple_of({}),
                namespace_dict);
}

Ref daemon_init(const Scope& scope, PyObject* const* args) {
    PyObject* self = args[0];

    // The temporary Ref lives to the end of the full statement, so the raw pointer from get()
    // stays valid throughout the store.
    setattr(scope, self, names.params, call(scope.lookup(names.Params).get()).get());

    Ref choose_gps = scope.lookup(names.get_gps_location_service);
    setattr(scope, self, names.gps_service,
            call(scope, choose_gps, getattr(scope, self, names.params)).get());

    // SubMaster is resolved before the list is built, keeping Python's order of evaluation: callee
    // first, then arguments.
    Ref sub_master = getattr(scope, scope.lookup(names.messaging).get(), names.SubMaster);
    Ref gps_service = getattr(scope, self, names.gps_service);
    Ref subscriptions = list_of({gps_service.get(), names.cvNavState});
    setattr(scope, self, names.sm, call(scope, sub_master, subscriptions).get());

    Ref pub_master = getattr(scope, scope.lookup(names.messaging).get(), names.PubMaster);
    setattr(scope, self, names.pm,
            call(scope, pub_master, list_of({names.cvNavRenderState})).get());

    // This dict and the one for render_payload are separate objects, so filling one in place
    // leaves the other empty.
    setattr(scope, self, names.debug_flags, Ref::steal(PyDict_New()).get());
    setattr(scope, self, names.last_debug_flags_json, names.empty);
    setattr(scope, self, names.last_render_payload_json, names.empty);
    setattr(scope, self, names.render_payload, Ref::steal(PyDict_New()).get());
    // The signature and position start as None, not as an empty value, so code reading them must
    // allow for None until a later store.
    setattr(scope, self, names.last_signature, Py_None);
    setattr(scope, self, names.last_publish, new_float(0.0).get());
    setattr(scope, self, names.last_position, Py_None);
    setattr(scope, self, names.last_bearing_deg, new_float(0.0).get());
    setattr(scope, self, names.last_v_ego, new_float(0.0).get());
    return Ref::borrow(Py_None);
}

}  // namespace tarrowind
