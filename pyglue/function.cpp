#include "pyglue/function.hpp"

#include <frameobject.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "pyglue/boundary.hpp"
#include "pyglue/recursion_guard.hpp"

namespace pyglue {
namespace {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* annotate;  // 3.14 and later: what makes the annotations, or null for None
    PyObject* type_params;
    PyObject* kwdefaults;
    PyObject* globals;
    PyObject* builtins;
    PyObject* code;        // describes the parameters, for introspection
    PyObject* trace_code;  // names the function in tracebacks
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* cache_owner;
    LookupCache* cache;
    PyObject* state_owner;
    void* state;
    // The frame of the last call, kept for the next one when no one else held it (CallFrame).
    PyObject* spare_frame;
    // The positional count a call without keywords binds directly: every parameter, when none
    // is keyword-only; else none (SIZE_MAX matches no call).
    std::size_t direct_nargs;
    // Positional parameters come first and keyword-only ones after them, the same order as the
    // bound array the body receives. Slots past the last parameter stay null.
    std::array<PyObject*, kMaxParameters> parameter_names;
};

FunctionObject* as_function(PyObject* obj) {
    return reinterpret_cast<FunctionObject*>(obj);
}

// Also the index of the first keyword-only parameter, which is how bind_arguments splits the two
// groups.
std::size_t positional_count(const FunctionObject* fn) {
    return fn->spec->parameters.size();
}

std::size_t parameter_count(const FunctionObject* fn) {
    return fn->spec->parameters.size() + fn->spec->keyword_only.size();
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
Ref format_names(const std::array<PyObject*, kMaxParameters>& names, std::size_t count) {
    Ref text = Ref::steal(PyUnicode_FromString(""));
    for (std::size_t i = 0; i < count; ++i) {
        const char* separator = "";
        if (i > 0) {
            // With three names the separators are "", ", " and ", and "; with two, the second name
            // gets " and " and no comma.
            separator = count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        }
        // The old text stays alive as an argument until the new one is made, and the assignment
        // then replaces it. %R supplies the quotes around each name.
        text = Ref::steal(PyUnicode_FromFormat("%U%s%R", text.get(), separator, names[i]));
    }
    return text;
}

// For a function f lacking two values this gives "f() missing 2 required positional arguments: 'a'
// and 'b'". Leaving by exception lets the callers' Ref objects release what they hold.
[[noreturn]] void raise_missing(const FunctionObject* fn, const char* kind,
                                const std::array<PyObject*, kMaxParameters>& names,
                                std::size_t count) {
    Ref listed = format_names(names, count);
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %U", fn->qualname,
                 count, kind, count == 1 ? "" : "s", listed.get());
    throw Error{};
}

[[noreturn]] void raise_too_many_positional(const FunctionObject* fn, std::size_t given,
                                            std::size_t keyword_only_given) {
    const std::size_t expected = positional_count(fn);
    // The note carries its own "positional argument" words, since the main format puts it right
    // after the number given. With 2 expected, 3 given and 1 keyword-only, the message reads "f()
    // takes 2 positional arguments but 3 positional arguments (and 1 keyword-only argument) were
    // given"; with an empty note it ends "but 3 were given".
    Ref keyword_only_note =
        keyword_only_given == 0
            ? Ref::steal(PyUnicode_FromString(""))
            : Ref::steal(PyUnicode_FromFormat(
                  " positional argument%s (and %zu keyword-only argument%s)", given != 1 ? "s" : "",
                  keyword_only_given, keyword_only_given != 1 ? "s" : ""));
    PyErr_Format(PyExc_TypeError, "%U() takes %zu positional argument%s but %zu%U %s given",
                 fn->qualname, expected, expected != 1 ? "s" : "", given, keyword_only_note.get(),
                 given == 1 && keyword_only_given == 0 ? "was" : "were");
    throw Error{};
}

// Gives the parameter's index in parameter_names, which is also its slot in bound. The first pass
// compares pointers alone: the names are interned, as keyword names written in Python source
// normally are, so a usual call is settled without comparing text.
std::size_t find_parameter(const FunctionObject* fn, PyObject* keyword) {
    const std::size_t count = parameter_count(fn);
    for (std::size_t i = 0; i < count; ++i) {
        if (fn->parameter_names[i] == keyword) {
            return i;
        }
    }
    // The text comparison below needs a str, so any other object is turned away before it.
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", fn->qualname);
        throw Error{};
    }
    // Catches a keyword equal in text but held in another string object, such as one built at run
    // time and passed through **kwargs.
    for (std::size_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(fn->parameter_names[i], keyword) == 0) {
            return i;
        }
    }
    // The parameters that may be passed by keyword (none is positional-only), from which the
    // interpreter picks its hint.
    Ref candidates = Ref::steal(PyList_New(0));
    for (std::size_t i = 0; i < count; ++i) {
        check(PyList_Append(candidates.get(), fn->parameter_names[i]));
    }
    if (Ref hint = Ref::steal_or_null(compat::keyword_suggestion(candidates.get(), keyword))) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     fn->qualname, keyword, hint.get());
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->qualname,
                     keyword);
    }
    throw Error{};
}

// kwdefaults[name] (borrowed), or null when absent, as PyDict_GetItemWithError finds it in the
// dict `kwdefaults`: from the look-up cache where it vouches for the item of an exact dict.
PyObject* keyword_default(const FunctionObject* fn, PyObject* kwdefaults, PyObject* name) {
    if (fn->cache != nullptr && PyDict_CheckExact(kwdefaults)) {
        if (const ItemEntry* item = fn->cache->item(kwdefaults, name)) {
            return item->value;
        }
    }
    // Null means either absent or failed here, and just the error indicator tells them apart. The
    // result is borrowed from the dict, so the caller takes its own reference before running
    // anything that could change the dict.
    PyObject* value = PyDict_GetItemWithError(kwdefaults, name);
    if (value == nullptr && PyErr_Occurred()) {
        throw Error{};
    }
    return value;
}

// Binds a vectorcall's arguments to the parameters, in the order the interpreter checks them:
// keywords first, then surplus positionals, then missing ones, then keyword-only defaults.
void bind_arguments(const FunctionObject* fn, PyObject* const* args, std::size_t nargs,
                    PyObject* kwnames, std::array<PyObject*, kMaxParameters>& bound,
                    std::array<Ref, kMaxParameters>& defaults) {
    const std::size_t positional = positional_count(fn);
    const std::size_t total = parameter_count(fn);
    for (std::size_t i = 0; i < nargs && i < positional; ++i) {
        bound[i] = args[i];
    }
    if (kwnames != nullptr) {
        const auto keywords = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
        for (std::size_t k = 0; k < keywords; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
            const std::size_t index = find_parameter(fn, keyword);
            if (bound[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             fn->qualname, keyword);
                throw Error{};
            }
            bound[index] = args[nargs + k];
        }
    }
    if (nargs > positional) {
        std::size_t keyword_only_given = 0;
        for (std::size_t i = positional; i < total; ++i) {
            if (bound[i] != nullptr) {
                ++keyword_only_given;
            }
        }
        raise_too_many_positional(fn, nargs, keyword_only_given);
    }
    std::array<PyObject*, kMaxParameters> missing{};
    std::size_t missing_count = 0;
    // Every positional parameter is bound when as many arguments came.
    for (std::size_t i = nargs; i < positional; ++i) {
        if (bound[i] == nullptr) {
            missing[missing_count++] = fn->parameter_names[i];
        }
    }
    if (missing_count > 0) {
        raise_missing(fn, "positional", missing, missing_count);
    }
    for (std::size_t i = positional; i < total; ++i) {
        if (bound[i] != nullptr) {
            continue;
        }
        // Held for the look-up: a key's __eq__ may replace __kwdefaults__.
        const Ref kwdefaults = Ref::borrow(fn->kwdefaults);
        if (kwdefaults && PyDict_Check(kwdefaults.get())) {
            if (PyObject* value = keyword_default(fn, kwdefaults.get(), fn->parameter_names[i])) {
                // Owned for the call: the body may replace __kwdefaults__ meanwhile.
                defaults[i] = Ref::borrow(value);
                bound[i] = value;
                continue;
            }
        }
        missing[missing_count++] = fn->parameter_names[i];
    }
    if (missing_count > 0) {
        raise_missing(fn, "keyword-only", missing, missing_count);
    }
}

// The frame a call of `fn` shows the interpreter while it runs, as a Python function's call
// does: warnings raised inside it are attributed to the module's namespace (its registry, its
// `module=` filters), and sys._getframe() and PyEval_GetGlobals() of what it calls see it. The
// frame of the function's code for tracebacks, over its globals; one left unheld by the call
// before is linked again, so that a call makes no frame object.
//
// A call that one of the module's functions makes directly to another over the same globals
// links none: the caller's frame is the thread's current one, and a warning raised inside is
// attributed alike (the same registry and module, the same placeholder file and line).
class CallFrame {
  public:
    CallFrame(PyThreadState* thread, FunctionObject* fn, const PyObject* caller_globals)
        : thread_(thread), fn_(fn) {
        if (!compat::frames_linkable() || caller_globals == fn->globals) {
            return;
        }
        if (fn->spare_frame != nullptr) {
            frame_ = Ref::steal(std::exchange(fn->spare_frame, nullptr));
        } else {
            frame_ = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
                thread, reinterpret_cast<PyCodeObject*>(fn->trace_code), fn->globals, nullptr)));
        }
        linked_ = compat::frame_link(thread, as_frame());
    }
    // Nothing when the thread is being ended from inside the call (see thread_attached): the
    // thread's frames are left as the interpreter leaves its own.
    ~CallFrame() {
        if (!frame_ || !thread_attached()) {
            return;
        }
        const bool reusable = linked_ ? compat::frame_unlink(thread_, as_frame())
                                      : compat::frame_reusable(as_frame());
        if (reusable && fn_->spare_frame == nullptr) {
            fn_->spare_frame = frame_.release();
        }
    }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

  private:
    PyFrameObject* as_frame() const { return reinterpret_cast<PyFrameObject*>(frame_.get()); }

    PyThreadState* thread_;
    FunctionObject* fn_;
    Ref frame_;
    bool linked_ = false;
};

}  // namespace

namespace {

// A call whose arguments need binding (keywords, defaults), kept out of the direct path so
// that path's frame stays small.
[[gnu::noinline]] PyObject* call_with_bound_arguments(const Scope& scope, FunctionObject* fn,
                                                      PyObject* const* args, std::size_t nargs,
                                                      PyObject* kwnames, PyObject* caller_globals) {
    std::array<PyObject*, kMaxParameters> bound{};
    std::array<Ref, kMaxParameters> defaults;
    bind_arguments(fn, args, nargs, kwnames, bound, defaults);
    const FrameGuard guard{scope.thread};
    const CallFrame frame{scope.thread, fn, caller_globals};
    return fn->spec->body(scope, bound.data()).release();
}

}  // namespace

PyObject* detail::native_function_call_on(PyThreadState* thread, PyObject* self,
                                          PyObject* const* args, std::size_t nargsf,
                                          PyObject* kwnames, PyObject* caller_globals) {
    FunctionObject* fn = as_function(self);
    // Held for the call, as a frame holds its function: the call may unbind it from wherever
    // the caller found it, and the failure path still reads its fields. A call from one of the
    // module's functions holds it already (detail::vectorcall takes it as a Ref).
    const Ref held = caller_globals == nullptr ? Ref::borrow(self) : Ref{};
    const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    return guarded(
        [&]() -> PyObject* {
            const Scope scope{fn->globals, fn->builtins, fn->cache, thread, fn->state};
            if (kwnames == nullptr && nargs == fn->direct_nargs) [[likely]] {
                const FrameGuard guard{thread};
                const CallFrame frame{thread, fn, caller_globals};
                return fn->spec->body(scope, args).release();
            }
            return call_with_bound_arguments(scope, fn, args, nargs, kwnames, caller_globals);
        },
        [&]() -> PyObject* {
            add_traceback_entry(fn->trace_code, fn->globals);
            return nullptr;
        });
}

PyObject* detail::native_function_vectorcall(PyObject* self, PyObject* const* args,
                                             std::size_t nargsf, PyObject* kwnames) {
    // PyThreadState_Get needs a thread attached to the interpreter. A caller that already has its
    // thread state can go to native_function_call_on directly and save this look-up.
    return native_function_call_on(PyThreadState_Get(), self, args, nargsf, kwnames);
}

namespace {

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    // Access through the class passes no object, and the function itself is the answer then;
    // otherwise the result is a bound method that puts obj first among the arguments.
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->annotate);
    Py_VISIT(fn->type_params);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->code);
    Py_VISIT(fn->trace_code);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->spare_frame);
    return 0;
}

// A cleared function can still be reached while the collector breaks the rest of its cycle,
// and it is read unchecked in calls, error messages and repr. As the interpreter does for its
// functions, the names become "" and the code stays; the globals and builtins stay too: they are
// dicts, which break any cycle through them themselves. Only what can close a cycle is let go.
int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    // The empty-string singleton: no allocation, no failure.
    PyObject* empty = PyUnicode_New(0, 0);
    Py_SETREF(fn->name, Py_NewRef(empty));
    Py_SETREF(fn->qualname, empty);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->annotate);
    Py_CLEAR(fn->type_params);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->dict);
    // The capsules that own the look-up cache and the load's state can close a cycle (the
    // load's functions hold them, its namespace holds the functions): they go too, and a call
    // after this takes the generic path and keeps no spare tuple.
    fn->cache = nullptr;
    Py_CLEAR(fn->cache_owner);
    fn->state = nullptr;
    Py_CLEAR(fn->state_owner);
    Py_CLEAR(fn->spare_frame);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before any field is dropped, so that a collection started by one of the releases
    // below does not visit a half-emptied object.
    PyObject_GC_UnTrack(self);
    FunctionObject* fn = as_function(self);
    if (fn->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    // What function_clear keeps for a function that may still be reached.
    for (PyObject** field :
         {&fn->name, &fn->qualname, &fn->globals, &fn->builtins, &fn->code, &fn->trace_code}) {
        Py_CLEAR(*field);
    }
    // Slots beyond the function's parameters are null, and Py_CLEAR passes over those.
    for (PyObject*& name : fn->parameter_names) {
        Py_CLEAR(name);
    }
    // The type was saved at the start because the object's memory is gone after tp_free. Its
    // reference is dropped last, since releasing it may free the type itself.
    type->tp_free(self);
    Py_DECREF(type);
}

// Attribute access with the checks that Python functions make.

PyObject* get_field(PyObject* field) {
    return Py_NewRef(field != nullptr ? field : Py_None);
}

int set_str_field(PyObject*& field, PyObject* value, const char* what) {
    // Deleting an attribute arrives as a null value and is refused with the same error, so name
    // and qualname stay non-null for the %U formats that read them.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

int set_dict_or_none_field(PyObject*& field, PyObject* value, const char* what) {
    // None and deletion are both stored as null, which the getters then show in their own way:
    // __kwdefaults__ reads as None, while __annotations__ makes a new dict.
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a dict object", what);
        return -1;
    }
    Py_XSETREF(field, Py_XNewRef(value));
    return 0;
}

// Any object, and None once deleted, as for Python functions.
int set_any_field(PyObject*& field, PyObject* value) {
    Py_XSETREF(field, Py_XNewRef(value));
    return 0;
}

PyObject* get_module(PyObject* self, void*) {
    return get_field(as_function(self)->module);
}
int set_module(PyObject* self, PyObject* value, void*) {
    return set_any_field(as_function(self)->module, value);
}
PyObject* get_doc(PyObject* self, void*) {
    return get_field(as_function(self)->doc);
}
int set_doc(PyObject* self, PyObject* value, void*) {
    return set_any_field(as_function(self)->doc, value);
}
PyObject* get_name(PyObject* self, void*) {
    return get_field(as_function(self)->name);
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str_field(as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
    return get_field(as_function(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_field(as_function(self)->qualname, value, "__qualname__");
}
// __annotations__, __annotate__ and their three-way relation, as a Python function keeps them:
// on 3.14 and later the dict is made by __annotate__(1) when first asked for, assigning either
// forgets the other, and with neither there is an empty dict.
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* fn = as_function(self);
#if PYGLUE_LAZY_ANNOTATIONS
    if (fn->annotations == nullptr && fn->annotate != nullptr && PyCallable_Check(fn->annotate)) {
        PyObject* made = PyObject_CallFunction(fn->annotate, "i", 1);
        if (made == nullptr) {
            return nullptr;
        }
        if (!PyDict_Check(made)) {
            PyErr_Format(PyExc_TypeError, compat::kAnnotateNotADict, Py_TYPE(made)->tp_name);
            Py_DECREF(made);
            return nullptr;
        }
        Py_XSETREF(fn->annotations, made);
    }
#endif
    if (fn->annotations == nullptr) {
        fn->annotations = PyDict_New();
    }
    return Py_XNewRef(fn->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    FunctionObject* fn = as_function(self);
    const int stored = set_dict_or_none_field(fn->annotations, value, "__annotations__");
    if (stored == 0) {
        Py_CLEAR(fn->annotate);
    }
    return stored;
}
#if PYGLUE_LAZY_ANNOTATIONS
PyObject* get_annotate(PyObject* self, void*) {
    return get_field(as_function(self)->annotate);
}
int set_annotate(PyObject* self, PyObject* value, void*) {
    FunctionObject* fn = as_function(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value == Py_None) {
        Py_CLEAR(fn->annotate);
        return 0;
    }
    if (!PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Py_XSETREF(fn->annotate, Py_NewRef(value));
    Py_CLEAR(fn->annotations);
    return 0;
}

// What the compiler makes a function's __annotate__ of for string annotations: formats 1
// (VALUE) and 2 (VALUE_WITH_FAKE_GLOBALS) give a new dict of them, any later format raises
// NotImplementedError, which annotationlib answers itself. `annotations` is the function's
// own copy, never handed out.
PyObject* annotate_call(PyObject* annotations, PyObject* format) {
    PyObject* limit = PyLong_FromLong(2);
    if (limit == nullptr) {
        return nullptr;
    }
    const int beyond = PyObject_RichCompareBool(format, limit, Py_GT);
    Py_DECREF(limit);
    if (beyond < 0) {
        return nullptr;
    }
    if (beyond != 0) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    return PyDict_Copy(annotations);
}
PyMethodDef annotate_definition = {"__annotate__", annotate_call, METH_O, nullptr};
#endif
PyObject* get_type_params(PyObject* self, void*) {
    FunctionObject* fn = as_function(self);
    return fn->type_params != nullptr ? Py_NewRef(fn->type_params) : PyTuple_New(0);
}
int set_type_params(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
    return 0;
}
PyObject* get_kwdefaults(PyObject* self, void*) {
    return get_field(as_function(self)->kwdefaults);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_dict_or_none_field(as_function(self)->kwdefaults, value, "__kwdefaults__");
}
PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

// Pickled, and copied, by reference: module and qualified name, as Python functions are.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string returned from __reduce__ is taken by pickle and copy as the name of a global to
    // look up. The current qualname is used, so assigning __qualname__ changes what gets pickled.
    return get_qualname(self, nullptr);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if PYGLUE_LAZY_ANNOTATIONS
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __globals__, __builtins__ and __code__ are set at creation and never cleared.
PyMemberDef function_members[] = {
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__builtins__", Py_T_OBJECT_EX, offsetof(FunctionObject, builtins), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call fetches the function pointer at __vectorcalloffset__ from the object, so calls
// through tp_call and direct vectorcalls run the same code.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// Describes the parameters the way a Python function's code object does, so introspection that
// reads __code__ sees them. Made with code.replace() on an empty code object rather than
// PyUnstable_Code_New, whose parameters change between minor versions; replace() keeps every
// other field consistent with the ones it sets.
Ref make_signature_code(const FunctionSpec& spec, PyObject* name, PyObject* qualname,
                        const std::array<PyObject*, kMaxParameters>& parameter_names,
                        const char* file) {
    // For (a, b, *, c) the new code object has co_argcount 2, co_kwonlyargcount 1, co_nlocals 3
    // and co_varnames (a, b, c). Introspection expects the positional names first, the order
    // parameter_names already has.
    const std::size_t count = spec.parameters.size() + spec.keyword_only.size();
    Ref varnames = tuple_of(std::span<PyObject* const>(parameter_names.data(), count));
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, spec.name, 1)));
    static StaticName replace_name{"replace"};
    Ref replace = getattr(empty.get(), replace_name.get());
    // These seven names pair by position with the seven values in call_kw below, so both lists
    // have to change together.
    Ref kwnames =
        Ref::steal(Py_BuildValue("(sssssss)", "co_argcount", "co_kwonlyargcount", "co_nlocals",
                                 "co_varnames", "co_flags", "co_name", "co_qualname"));
    Ref argcount = Ref::steal(PyLong_FromSize_t(spec.parameters.size()));
    Ref kwonlycount = Ref::steal(PyLong_FromSize_t(spec.keyword_only.size()));
    Ref nlocals = Ref::steal(PyLong_FromSize_t(count));
    // Leaves out CO_VARARGS and CO_VARKEYWORDS, so introspection reports neither *args nor
    // **kwargs.
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    return call_kw(replace.get(),
                   {argcount.get(), kwonlycount.get(), nlocals.get(), varnames.get(), flags.get(),
                    name, qualname},
                   kwnames.get());
}

}  // namespace

Ref make_function_type() {
    // Named as Python's function type is, so that a message naming the type of a method reads
    // as it would for a Python method.
    PyType_Spec spec{
        .name = "function",
        .basicsize = static_cast<int>(sizeof(FunctionObject)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                 Py_TPFLAGS_IMMUTABLETYPE,
        .slots = function_slots,
    };
    return Ref::steal(PyType_FromSpec(&spec));
}

Ref new_function(const FunctionContext& context, const FunctionSpec& spec) {
    if (spec.parameters.size() + spec.keyword_only.size() > kMaxParameters) {
        PyErr_SetString(PyExc_SystemError, "native function has too many parameters");
        throw Error{};
    }
    // Every field first, the object last: making the code object can run Python code (an audit
    // hook), which would find a tracked object with empty fields.
    std::array<Ref, kMaxParameters> parameter_names;
    std::array<PyObject*, kMaxParameters> parameter_pointers{};
    std::size_t index = 0;
    for (const char* parameter : spec.parameters) {
        parameter_names[index++] = Ref::steal(PyUnicode_InternFromString(parameter));
    }
    for (const KeywordOnly& parameter : spec.keyword_only) {
        parameter_names[index++] = Ref::steal(PyUnicode_InternFromString(parameter.name));
    }
    for (std::size_t i = 0; i < index; ++i) {
        parameter_pointers[i] = parameter_names[i].get();
    }

    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%U%s", context.qualname_prefix, spec.name));

    Ref annotations = Ref::steal(PyDict_New());
    for (const Annotation& annotation : spec.annotations) {
        Ref text = Ref::steal(PyUnicode_FromString(annotation.text));
        check(PyDict_SetItemString(annotations.get(), annotation.parameter, text.get()));
    }

#if PYGLUE_LAZY_ANNOTATIONS
    // As compiled: a function with annotations makes them on demand, one without has none.
    Ref annotate;
    if (PyDict_GET_SIZE(annotations.get()) != 0) {
        annotate = Ref::steal(PyCFunction_NewEx(&annotate_definition, annotations.get(), nullptr));
    }
#endif

    Ref kwdefaults;
    if (!spec.keyword_only.empty()) {
        kwdefaults = Ref::steal(PyDict_New());
        for (const KeywordOnly& parameter : spec.keyword_only) {
            Ref value = Ref::steal(parameter.make_default());
            check(PyDict_SetItemString(kwdefaults.get(), parameter.name, value.get()));
        }
    }

    Ref code = make_signature_code(spec, name.get(), qualname.get(), parameter_pointers,
                                   context.trace_file);
    Ref trace_code = make_trace_code(context.trace_file, spec.trace_name, 1);

    auto* type = reinterpret_cast<PyTypeObject*>(context.type);
    // Tracked by the collector from here on; nothing below runs Python code.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    FunctionObject* fn = as_function(self.get());
    fn->vectorcall = detail::native_function_vectorcall;
    fn->spec = &spec;
    fn->direct_nargs = spec.keyword_only.empty() ? spec.parameters.size() : SIZE_MAX;
    for (std::size_t i = 0; i < kMaxParameters; ++i) {
        fn->parameter_names[i] = parameter_names[i].release();
    }
    fn->name = name.release();
    fn->qualname = qualname.release();
    fn->module = Py_NewRef(context.module_name);
    fn->doc = Py_NewRef(Py_None);
    fn->globals = Py_NewRef(context.scope.globals);
    fn->builtins = Py_NewRef(context.scope.builtins);
    fn->cache_owner = Py_XNewRef(context.cache_owner);
    fn->cache = context.scope.cache;
    fn->state_owner = Py_XNewRef(context.state_owner);
    fn->state = context.scope.state;
#if PYGLUE_LAZY_ANNOTATIONS
    fn->annotate = annotate.release();
#else
    fn->annotations = annotations.release();
#endif
    fn->kwdefaults = kwdefaults.release();
    fn->code = code.release();
    fn->trace_code = trace_code.release();
    return self;
}

}  // namespace pyglue
