// Everything this layer takes from the interpreter beyond its documented API, in one place: each
// use with the reason no public call serves, and the public call that replaces it on the
// version that has one. One source builds for CPython 3.12 and 3.13; version checks belong here
// and nowhere else.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "pyglue/interpreter_state.h"

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030E0000
#error "pyglue is written for CPython 3.12 and 3.13"
#endif

namespace pyglue::compat {

inline constexpr bool kPython313 = PY_VERSION_HEX >= 0x030D0000;

// obj.name into *result (new reference), or null with no error for a plain AttributeError:
// 1 found, 0 absent, -1 another error. A miss makes no exception object at all.
// 3.12: private but exported; 3.13 made it public as PyObject_GetOptionalAttr.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// Whether the interpreter is shutting down (dict watchers already dropped).
// 3.12: private; 3.13 made it public as Py_IsFinalizing.
inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// What the type's MRO holds under `name` (borrowed, may be null; sets no error): the walk of
// the generic attribute rule and of special-method look-up, which looks on the type alone and
// binds nothing. Private in both versions (exported, declared in cpython/object.h); no public
// call looks on the type alone without running descriptors. A type's version tag vouches for
// the answer, which is why the look-up cache can keep it borrowed.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
    return _PyType_Lookup(type, name);
}

// The address of an object's instance dict pointer, or null when it has none. For a managed
// dict it makes the dict first (3.13: from the inline values, which the dict then shares), and
// the address is then fixed for the object's life. Private in both versions (exported, declared
// in cpython/object.h): the public calls give the dict, never where the object keeps it, and
// the look-up cache compares that pointer to vouch that the object still has the dict it
// watches. Sets no error.
inline PyObject** dict_pointer(PyObject* obj) noexcept {
    return _PyObject_GetDictPtr(obj);
}

// The same without making a dict: `*made` is the dict, or null while the object has none (a
// managed dict whose attributes are still inline). The managed-dict slot is laid out
// differently in 3.12 (a tagged pointer to the values or the dict) and 3.13 (a plain dict
// pointer beside the inline values), so interpreter_state.c reads it from the internal
// headers.
inline PyObject** dict_pointer_without_making(PyObject* obj, PyObject** made) noexcept {
    return pyglue_dict_slot(obj, made);
}

// A call's result checked as the interpreter checks what a vectorcall function gave (a result
// with an error set, or none without one, becomes SystemError naming `callable`), on the
// calling thread's state: 3.12 only, where the check is declared (cpython/abstract.h); 3.13
// declares it among its internal headers, and there the callers make the whole call through
// the public API instead (kCallResultCheck false).
inline constexpr bool kCallResultCheck = !kPython313;
inline PyObject* checked_call_result(PyThreadState* thread, PyObject* callable,
                                     PyObject* result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    (void)thread;
    (void)callable;
    return result;
#else
    // The check's common case, a result and no error set, made here.
    if (result != nullptr && thread->current_exception == nullptr) {
        return result;
    }
    return _Py_CheckFunctionResult(thread, callable, result, nullptr);
#endif
}

// The C function of a method descriptor that takes one argument (METH_O), or null for any other
// descriptor: what its vectorcall function calls once the argument checks have passed.
// PyMethodDescrObject is declared in cpython/descrobject.h in 3.12 and 3.13, with no accessor.
inline PyCFunction one_argument_method(PyObject* descr) noexcept {
    if (!Py_IS_TYPE(descr, &PyMethodDescr_Type)) {
        return nullptr;
    }
    const PyMethodDef* method = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
    constexpr int kCallingConventions =
        METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD;
    return (method->ml_flags & kCallingConventions) == METH_O ? method->ml_meth : nullptr;
}

// callable(*args) made through its own vectorcall function, on the calling thread's state,
// with the result checked as PyObject_Vectorcall checks it (a result with an error set, or none
// without one, becomes SystemError). 3.12 declares that check (_Py_CheckFunctionResult) in
// cpython/abstract.h, so the thread-state look-up is saved; 3.13 declares it only among its
// internal headers, so there the call goes through PyObject_Vectorcall, which looks the state
// up and makes the same check. A callable whose vectorcall function is `own_entry` is called
// through `own_call` instead, the same call given the thread state at hand (3.12 only, where
// the check is made here).
using ThreadCall = PyObject* (*)(PyThreadState*, PyObject*, PyObject* const*, std::size_t,
                                 PyObject*);
inline PyObject* vectorcall_on(PyThreadState* thread, PyObject* callable, PyObject* const* args,
                               std::size_t nargsf, PyObject* kwnames, vectorcallfunc own_entry,
                               ThreadCall own_call) {
#if PY_VERSION_HEX >= 0x030D0000
    (void)thread;
    (void)own_entry;
    (void)own_call;
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    if (thread != nullptr) {
        if (vectorcallfunc function = PyVectorcall_Function(callable)) {
            PyObject* result = function == own_entry
                                   ? own_call(thread, callable, args, nargsf, kwnames)
                                   : function(callable, args, nargsf, kwnames);
            return checked_call_result(thread, callable, result);
        }
    }
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
}

// The C recursion count of a thread state, kept as Py_EnterRecursiveCall and
// Py_LeaveRecursiveCall keep it (both versions: a level is taken while the count is above 0,
// and at 0 that call decides and raises), without their thread-state look-up. The field is
// PyThreadState::c_recursion_remaining in 3.12 and 3.13, with no public accessor.
inline bool recursion_room(const PyThreadState* thread) noexcept {
    return thread->c_recursion_remaining > 0;
}
inline void recursion_take(PyThreadState* thread) noexcept {
    --thread->c_recursion_remaining;
}
inline void recursion_give(PyThreadState* thread) noexcept {
    ++thread->c_recursion_remaining;
}

// Whether the type's version tag currently vouches for what its MRO holds. 3.12 marks a valid
// tag with Py_TPFLAGS_VALID_VERSION_TAG; 3.13 no longer sets that flag, and a valid tag is any
// other than 0. Either way every change to the type or its bases drops the tag to 0.
inline bool has_version_tag(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}

// Whether a dict's contents can change without its watchers hearing of it. In 3.13 the dict an
// object with inline values makes for `__dict__` shares those values (the table is split), and
// an attribute store or deletion on the object changes them in place with no watcher event;
// once the table is combined the object's values are given up and every store goes through
// the dict. Any split table is taken as unwatchable: the public struct shows only that.
// In 3.12 an object's values move into its dict when the dict is made, and every change
// reaches the watchers.
inline bool dict_changes_unseen(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
#else
    (void)dict;
    return false;
#endif
}

// The "Did you mean" hint a Python function's call gives for an unknown keyword argument: the
// closest of `candidates` (a list of the parameters that may be passed by keyword) to
// `keyword`, as a new reference, or null with no error set for no hint. 3.12 gives none. 3.13
// computes it with _Py_CalculateSuggestions, declared only among its internal headers; its
// built-in module _suggestions makes that very computation, for the traceback module, and is
// asked here. A failure there only leaves the hint out, as it does in the interpreter.
//
// Not noexcept: the import and the call run Python code. Nothing is kept between calls: a
// function kept for the process would outlive the runtime it came from (an embedding host may
// finalize and initialize the interpreter again), and the import is a sys.modules look-up once
// made. Only an unknown keyword argument comes here.
inline PyObject* keyword_suggestion(PyObject* candidates, PyObject* keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    if (PyObject* suggestions = PyImport_ImportModule("_suggestions")) {
        if (PyObject* generate = PyObject_GetAttrString(suggestions, "_generate_suggestions")) {
            found = PyObject_CallFunctionObjArgs(generate, candidates, keyword, nullptr);
            Py_DECREF(generate);
        }
        Py_DECREF(suggestions);
    }
    if (found == nullptr || !PyUnicode_Check(found)) {
        Py_XDECREF(found);
        PyErr_Clear();
        return nullptr;
    }
    return found;
#else
    (void)candidates;
    (void)keyword;
    return nullptr;
#endif
}

// Whether a failing from-import's error takes its location from the module's __spec__ (its origin,
// where __spec__ says it is a location, else __file__), names a partially initialised module so
// even without a location, and points out a module that may hide another of its name: 3.13.1
// on, a change within the 3.13 series, so the running interpreter is asked. 3.12 and 3.13.0
// take the location from __file__ alone.
inline bool from_import_error_of_spec_origin() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_Version >= 0x030D01F0;
#else
    return false;
#endif
}

// 3.13's compiler stores two more names in every class body: __firstlineno__, after
// __module__ and __qualname__, and __static_attributes__ (the sorted names the methods assign
// on `self`) after the body. 3.12 stores neither.
inline constexpr bool kClassBodyRecordsLineAndAttributes = kPython313;

// One level of the interpreter's Python recursion count (sys.getrecursionlimit()), taken as
// the frame of a Python function takes it. No public call counts against that limit; the
// fields (PyThreadState::py_recursion_remaining and recursion_headroom) are the same in 3.12
// and 3.13. At the limit the interpreter's own RecursionError is raised; while such an error is
// being handled 50 levels more are allowed, past which the interpreter would abort and this
// raises instead. Returns false with the error set.
inline bool python_frame_enter(PyThreadState* thread) noexcept {
    if (thread->py_recursion_remaining-- > 0) {
        return true;
    }
    if (thread->recursion_headroom != 0 && thread->py_recursion_remaining >= -50) {
        return true;
    }
    ++thread->recursion_headroom;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    --thread->recursion_headroom;
    ++thread->py_recursion_remaining;
    return false;
}
inline void python_frame_leave(PyThreadState* thread) noexcept {
    ++thread->py_recursion_remaining;
}

// Whether a release of `obj` would leave its count alone: the interpreter keeps its own
// singletons, small ints and interned strings immortal, and Py_DECREF returns at once for them.
// The same inline test in 3.12 and 3.13 (object.h), with no public name.
inline bool is_immortal(PyObject* obj) noexcept {
    return _Py_IsImmortal(obj) != 0;
}

// The calling thread's state, or null when the thread is not attached to the interpreter, with
// no error and no abort. 3.12: private (declared in cpython/pystate.h); 3.13 made it public as
// PyThreadState_GetUnchecked.
inline PyThreadState* thread_state_or_null() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

}  // namespace pyglue::compat

// The runtime's state, declared among the interpreter's internal headers (a C struct, opaque
// here) and exported by every build.
extern "C" {
// The interpreter's own name for it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
PyAPI_DATA(struct pyruntimestate) _PyRuntime;
}

namespace pyglue::compat {

// Whether the runtime has begun to finalize, after which the interpreter ends any other thread
// that waits for the GIL. Py_IsFinalizing (3.13; _Py_IsFinalizing in 3.12) answers the same but
// is a call; this is one relaxed load of _PyRuntime's field at the offset interpreter_state.h
// gives (3.12 keeps it in an atomic wrapper, 3.13 plainly). Every reference release asks it.
inline bool runtime_finalizing() noexcept {
    return *reinterpret_cast<const volatile std::uintptr_t*>(
               reinterpret_cast<const char*>(&_PyRuntime) + PYGLUE_RUNTIME_FINALIZING_OFFSET) != 0;
}

// Where the current interpreter keeps the callback registered for a dict watcher id (null for
// no such id): the API can add and clear a watcher but never says whose an id now is. Read in
// interpreter_state.c, the one file built on the interpreter's internal headers (C headers),
// from PyInterpreterState::dict_state.watchers, laid out alike in 3.12 and 3.13.
inline PyDict_WatchCallback* dict_watcher_slot(int watcher_id) noexcept {
    return pyglue_dict_watcher_slot(watcher_id);
}

// An object's inline values, read and stored as 3.12's specialised attribute opcodes do, so
// that an object whose dict was never made is answered by its type alone: the values array
// while the object has no dict (else null), where a name stands among the type's shared keys
// (-1 when it is not there; `count` the keys so far, -1 for no shared keys), and a store into
// the values for a key already among them (non-zero when made; the old value, owned, through
// `old`). No public call reaches them. 3.13 keeps the values inside the object under a layout of
// its own; there interpreter_state.c gives null and -1 and these look-ups take the generic path.
//
// The reads on the hot path are a load and a test each, so they are made here from the layout
// interpreter_state.c hands out once (`layout` is what inline_layout() gave); a call to it
// would cost more than the read. `obj`'s type must keep a managed dict.
using InlineLayout = PyglueInlineLayout;
inline InlineLayout inline_layout() noexcept {
    return pyglue_inline_layout();
}
inline PyObject** inline_values(const InlineLayout& layout, PyObject* obj) noexcept {
    const auto word = *reinterpret_cast<const std::uintptr_t*>(reinterpret_cast<const char*>(obj) +
                                                               layout.word_offset);
    if ((word & layout.values_tag) == 0) {
        return nullptr;
    }
    // The word is a tagged pointer, stored as an integer by the interpreter itself.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<PyObject**>(word + static_cast<std::uintptr_t>(layout.values_delta));
}
// Whether such an object holds no attribute of its own at all: neither inline values nor a
// dict. 3.12 then leaves the word 0, and the generic attribute path finds nothing on the
// instance. Where the layout is not handed out (3.13) this says false.
inline bool holds_no_attributes(const InlineLayout& layout, const PyObject* obj) noexcept {
    return layout.values_tag != 0 &&
           *reinterpret_cast<const std::uintptr_t*>(reinterpret_cast<const char*>(obj) +
                                                    layout.word_offset) == 0;
}
// The shared keys of a type (null for none), and their count now, for keys that are still the
// type's: the count of `keys` while the type holds them, else -1. PyHeapTypeObject's
// ht_cached_keys is public in 3.12 and 3.13; the keys' own layout is not.
inline PyDictKeysObject* shared_keys(PyTypeObject* type) noexcept {
    return pyglue_shared_keys(type);
}
inline Py_ssize_t shared_key_count(const InlineLayout& layout, PyTypeObject* type,
                                   const PyDictKeysObject* keys) noexcept {
    if (keys == nullptr || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys != keys) {
        return -1;
    }
    return *reinterpret_cast<const Py_ssize_t*>(reinterpret_cast<const char*>(keys) +
                                                layout.key_count_offset);
}
inline Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name, Py_ssize_t* count) noexcept {
    return pyglue_shared_key_index(type, name, count);
}
inline Py_ssize_t shared_key_count(PyTypeObject* type) noexcept {
    return pyglue_shared_key_count(type);
}
// A value replaced in place is a load and two stores, made here; a first value also joins the
// instance's insertion order, which only the interpreter's helper keeps (interpreter_state.c).
inline int inline_store(const InlineLayout& layout, PyObject* obj, Py_ssize_t index,
                        PyObject* value, PyObject** old) noexcept {
    PyObject** values = inline_values(layout, obj);
    if (values == nullptr) {
        return 0;
    }
    if (values[index] == nullptr) {
        return pyglue_inline_store(obj, index, value, old);
    }
    *old = values[index];
    values[index] = Py_NewRef(value);
    return 1;
}

// Whether `dict` is still watched with `watcher_id`: PyDict_Unwatch takes any id, so another
// party may stop a watch that it did not make, and the API has no call that asks. The watched
// ids are the low bits of the dict's version tag in 3.12 and 3.13 (bit `watcher_id`, of
// DICT_MAX_WATCHERS; pycore_dict.h), the field that 3.12 deprecated for every other use.
inline bool dict_watched_with(const PyObject* dict, std::uint64_t watcher_bit) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return (reinterpret_cast<const PyDictObject*>(dict)->ma_version_tag & watcher_bit) != 0;
#pragma GCC diagnostic pop
}

// Dict watcher ids an extension can be given: the interpreter has eight, and 3.13 keeps the
// first two for itself.
inline constexpr int kDictWatcherIds = kPython313 ? 6 : 8;

}  // namespace pyglue::compat
