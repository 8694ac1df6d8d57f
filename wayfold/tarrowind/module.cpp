// The module's load and its entry function `main`, the body of the render service's process.
#include "generated/tarrowind_trace_ids.hpp"
#include "pyglue/boundary.hpp"
#include "pyglue/imports.hpp"
#include "pyglue/scope.hpp"
#include "wayfold/tarrowind/daemon.hpp"
#include "wayfold/tarrowind/host/host_imports.hpp"
#include "wayfold/tarrowind/names.hpp"

namespace tarrowind {
namespace {

using pyglue::add_traceback_entry;
using pyglue::call;
using pyglue::call_kw;
using pyglue::call_method;
using pyglue::check;
using pyglue::compare;
using pyglue::Error;
using pyglue::FunctionContext;
using pyglue::guarded;
using pyglue::import_from;
using pyglue::import_module;
using pyglue::LookupCache;
using pyglue::make_function_type;
using pyglue::new_float;
using pyglue::truthy;
using pyglue::tuple_of;

// The builtins a module function resolves against: those the load recorded in the namespace.
PyObject* module_builtins(PyObject* globals) {
    PyObject* builtins = PyDict_GetItemWithError(globals, names.dunder_builtins);
    if (builtins == nullptr) {
        if (PyErr_Occurred()) {
            throw Error{};
        }
        return PyEval_GetBuiltins();
    }
    return PyModule_Check(builtins) ? PyModule_GetDict(builtins) : builtins;
}

void run_main(PyObject* globals) {
    const Scope scope{globals, module_builtins(globals)};
    Ref rate = new_float(5.0);
    // print_delay_threshold=None: the loop keeper stays silent about lag.
    Ref ratekeeper = call_kw(scope.lookup(names.Ratekeeper).get(), {rate.get(), Py_None},
                             names.kw_print_delay_threshold);
    Ref daemon = call(scope.lookup(names.NavigationRenderDaemon).get());
    call_method(scope.lookup(names.cloudlog).get(), names.info, names.start_line);
    // Pending signals are checked after each call, as the eval loop does: when every call lands
    // on C callables, nothing else would run a handler (Ctrl-C) or the scheduled collection.
    for (;;) {
        call_method(daemon.get(), names.step);
        check(PyErr_CheckSignals());
        call_method(ratekeeper.get(), names.keep_time);
        check(PyErr_CheckSignals());
    }
}

PyObject* main_entry(PyObject* module, PyObject* /*unused*/) {
    PyObject* globals = PyModule_GetDict(module);
    return guarded(
        [&]() -> PyObject* {
            run_main(globals);
            return nullptr;
        },
        [&]() -> PyObject* {
            add_traceback_entry(kTraceFile, trace_id::main, 1, globals);
            return nullptr;
        });
}

PyMethodDef main_definition = {
    .ml_name = "main", .ml_meth = main_entry, .ml_flags = METH_NOARGS, .ml_doc = nullptr};

constexpr char kLoadStateName[] = "tarrowind.LoadState";

void destroy_load_state(PyObject* capsule) {
    delete static_cast<LoadState*>(PyCapsule_GetPointer(capsule, kLoadStateName));
}

void bind(PyObject* globals, PyObject* name, const Ref& value) {
    check(PyDict_SetItem(globals, name, value.get()));
}

void import_globals(PyObject* globals) {
    for (PyObject* module : {names.json, names.time}) {
        bind(globals, module, import_module(module, globals, Py_None, 0));
    }
    for (const host::HostImport& entry : host::kHostServices) {
        PyObject* name = names.*entry.name;
        Ref module_name = Ref::steal(PyUnicode_FromString(entry.module));
        Ref source = import_module(module_name.get(), globals, tuple_of({name}).get(), 0);
        bind(globals, name, import_from(source.get(), name));
    }
    std::array<PyObject*, std::size(host::kRuntimeHelpers)> helper_list{};
    for (std::size_t i = 0; i < helper_list.size(); ++i) {
        helper_list[i] = names.*host::kRuntimeHelpers[i];
    }
    Ref helper_names = tuple_of(helper_list);
    Ref helpers_module = Ref::steal(PyUnicode_FromString(host::kRuntimeHelpersModule));
    Ref helpers = import_module(helpers_module.get(), globals, helper_names.get(), 1);
    for (pyglue::FixedName Names::*helper : host::kRuntimeHelpers) {
        bind(globals, names.*helper, import_from(helpers.get(), names.*helper));
    }
}

// Only the main interpreter loads the module. Its names (names.hpp) are made once per runtime by
// the interpreter that loads it first, and the look-up cache and the logic match them against
// the interpreter's strings by identity; on 3.12 each legacy sub-interpreter interns strings of
// its own, so there a rebound global goes unseen and a freed dict is read, in the sub-interpreter
// and in the main one alike, whichever loaded first. Names per interpreter would mean module state
// behind every use of `names`, for a service that runs in no sub-interpreter: the load is refused
// before it touches anything shared. Isolated sub-interpreters are refused by the import system
// already (Py_mod_multiple_interpreters below).
// Whether the interpreter's internals read by the C API layer are laid out as the build's headers
// say, asked of the running interpreter once per process. When they are not, the module goes on
// with the public calls alone and no look-up cache, and says so once, as a RuntimeWarning.
bool internals_checked() {
    static const bool checked = [] {
        const char* reason = nullptr;
        const bool agree = pyglue::compat::check_internals(&reason);
        if (!agree && !pyglue::compat::kPublicApiOnly &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "%s: %s; going on without the look-up cache, on the interpreter's "
                             "public calls alone",
                             kModuleName, reason) != 0) {
            throw Error{};
        }
        return agree;
    }();
    return checked;
}

void require_main_interpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        return;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "%s can be loaded only in the main interpreter: its names are shared by the whole "
        "process and matched by identity, and a sub-interpreter interns strings of its own",
        kModuleName));
    Ref module_name = Ref::steal(PyUnicode_FromString(kModuleName));
    PyErr_SetImportError(message.get(), module_name.get(), nullptr);
    throw Error{};
}

int exec_module(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    return guarded(
        [&]() -> int {
            require_main_interpreter();
            intern_names();
            // Kept in the namespace, as a Python module has it, for the functions to resolve
            // builtins against.
            if (PyDict_GetItemWithError(globals, names.dunder_builtins) == nullptr) {
                if (PyErr_Occurred()) {
                    throw Error{};
                }
                check(PyDict_SetItem(globals, names.dunder_builtins, PyEval_GetBuiltins()));
            }
            import_globals(globals);

            Ref module_name = Ref::steal(PyUnicode_FromString(kModuleName));
            Ref function_type = make_function_type();
            Ref qualname_prefix = Ref::steal(PyUnicode_FromFormat("%s.", kClassName));
            PyObject* builtins = module_builtins(globals);
            Ref cache =
                internals_checked() ? LookupCache::create(globals, builtins, fixed_names()) : Ref{};
            Ref state = make_load_state();
            const FunctionContext context{
                .type = function_type.get(),
                .module_name = module_name.get(),
                .qualname_prefix = qualname_prefix.get(),
                .scope = Scope{.globals = globals,
                               .builtins = builtins,
                               .cache = LookupCache::from_capsule(cache.get()),
                               .thread = nullptr,
                               .state = PyCapsule_GetPointer(state.get(), kLoadStateName)},
                .trace_file = kTraceFile,
                .cache_owner = cache.get(),
                .state_owner = state.get()};
            bind(globals, names.NavigationRenderDaemon, make_daemon_class(context));
            bind(globals, names.main,
                 Ref::steal(PyCFunction_NewEx(&main_definition, module, module_name.get())));

            PyObject* own_name = PyDict_GetItemWithError(globals, names.dunder_name);
            if (own_name == nullptr && PyErr_Occurred()) {
                throw Error{};
            }
            if (own_name != nullptr && truthy(compare(own_name, names.dunder_main, Py_EQ).get())) {
                call(context.scope.lookup(names.main).get());
            }
            return 0;
        },
        [&]() -> int {
            add_traceback_entry(kTraceFile, trace_id::module_init, 1, globals);
            return -1;
        });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // The interned-name table is shared by the whole process (see require_main_interpreter).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tarrowind",
    .m_doc = "\nPublish cvNavRenderState from lightweight UI/navigation inputs.\n",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

Ref make_load_state() {
    auto* state = new LoadState{};
    PyObject* capsule = PyCapsule_New(state, kLoadStateName, destroy_load_state);
    if (capsule == nullptr) {
        delete state;
    }
    return Ref::steal(capsule);
}

}  // namespace tarrowind

PyMODINIT_FUNC PyInit_tarrowind() {
    return PyModuleDef_Init(&tarrowind::module_definition);
}
