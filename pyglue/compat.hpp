// What this layer takes from the interpreter beyond its stable API, in one place, in three
// parts: the public names of newer versions back-ported to older ones (each block goes when the
// oldest version it serves is dropped); the fast paths over the interpreter's own structures,
// each with the reason no public call serves; and the readers of its internal state, which are
// checked at load against what the running interpreter says of itself (check_internals). One
// source builds for CPython 3.12, 3.13, 3.14 and 3.15, and the version checks are here and in
// compat.cpp, and, under their own banner, in the readers' C side: interpreter_state.{c,h} (the
// dict watcher slot, dicts, inline values and shared keys, the runtime's finalizing word) and
// native_frames.{c,h} (frames), built on the internal headers, which are C headers. Nowhere
// else. With PYGLUE_PUBLIC_API (the CMake option TARROWIND_PUBLIC_API, and the default for a
// version this file does not know) every use of internals below gives way to a public call or
// to nothing, and the look-up cache is left out.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030C0000
#error "pyglue needs CPython 3.12 or newer"
#endif
#if !defined(PYGLUE_PUBLIC_API) && PY_VERSION_HEX >= 0x03100000
// A version whose internals are not known here builds on the public API alone.
#define PYGLUE_PUBLIC_API 1
#endif
#ifndef PYGLUE_PUBLIC_API
#define PYGLUE_PUBLIC_API 0
#endif

#if !PYGLUE_PUBLIC_API
#include "pyglue/interpreter_state.h"
#include "pyglue/native_frames.h"
#endif

// ---------------------------------------------------------------------------------------------
// Public names of 3.13, for 3.12. Drop with 3.12.

#if PY_VERSION_HEX < 0x030D0000
// gh-106307 added PyObject_GetOptionalAttr() to 3.13: obj.name into *result (new reference), or
// null with no error for a plain AttributeError: 1 found, 0 absent, -1 another error.
inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
#if PYGLUE_PUBLIC_API
    *result = PyObject_GetAttr(obj, name);
    if (*result != nullptr) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
#else
    // Private but exported; a miss makes no exception object at all.
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// gh-108867 added PyThreadState_GetUnchecked() to 3.13: the calling thread's state, or null
// when the thread is not attached, with no error and no abort.
inline PyThreadState* PyThreadState_GetUnchecked() {
#if PYGLUE_PUBLIC_API
    return PyGILState_Check() != 0 ? PyThreadState_Get() : nullptr;
#else
    return _PyThreadState_UncheckedGet();
#endif
}

#if !PYGLUE_PUBLIC_API
// gh-108014 added Py_IsFinalizing() to 3.13. 3.12 has no public counterpart: the public build
// asks PyGILState_Check instead (thread_attached in ref.hpp).
inline int Py_IsFinalizing() {
    return _Py_IsFinalizing();
}
#endif
#endif

namespace pyglue::compat {

inline constexpr bool kPython313 = PY_VERSION_HEX >= 0x030D0000;
inline constexpr bool kPython314 = PY_VERSION_HEX >= 0x030E0000;
inline constexpr bool kPublicApiOnly = PYGLUE_PUBLIC_API != 0;

// ---------------------------------------------------------------------------------------------
// Behaviour that differs between versions, as the interpreter of each shows it to Python code.

// The "Did you mean" hint a Python function's call gives for an unknown keyword argument: the
// closest of `candidates` (a list of the parameters that may be passed by keyword) to
// `keyword`, as a new reference, or null with no error set for no hint. 3.12 gives none. 3.13
// and later compute it with _Py_CalculateSuggestions, declared only among the internal headers;
// their built-in module _suggestions makes that very computation, for the traceback module, and
// is asked here. A failure there only leaves the hint out, as it does in the interpreter.
//
// Not noexcept: the import and the call run Python code. Nothing is kept between calls: a
// function kept for the process would outlive the runtime it came from (an embedding host may
// finalize and initialize the interpreter again), and the import is a sys.modules look-up once
// made. Only an unknown keyword argument comes here.
PyObject* keyword_suggestion(PyObject* candidates, PyObject* keyword);

// Whether a failing from-import's error takes its location from the module's __spec__ (its
// origin, where __spec__ says it is a location, else __file__), names a partially initialised
// module so even without a location, and points out a module that may hide another of its name:
// 3.13.1 on, a change within the 3.13 series, so the running interpreter is asked. 3.12 and
// 3.13.0 take the location from __file__ alone.
inline bool from_import_error_of_spec_origin() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_Version >= 0x030D01F0;
#else
    return false;
#endif
}

// What becomes of a thread that wakes wanting the GIL once finalization has begun: 3.12 and
// 3.13 end it with pthread_exit, which unwinds its native frames with no thread state (see
// thread_attached in ref.hpp); from 3.14 it hangs where it waits, and nothing of it unwinds.
// Later 3.13 releases hang it as well, but a module built for 3.13 runs on every one of them.
inline constexpr bool kFinalizingUnwindsThreads = !kPython314;

// 3.14's unpacking of an exact list, tuple or dict with too many items says how many it got
// ("expected 2, got 3"); other iterables, and every iterable before 3.14, say only what was
// expected.
inline constexpr bool kUnpackCountsExactContainers = kPython314;

// 3.14 made a function's annotations lazy: a function keeps `__annotate__`, which makes them on
// demand, and `__annotations__` asks it once. Earlier versions keep the dict itself.
#define PYGLUE_LAZY_ANNOTATIONS (PY_VERSION_HEX >= 0x030E0000)
// What __annotations__ says of an __annotate__ that gave something other than a dict (the
// type's name fills the blank).
inline constexpr const char* kAnnotateNotADict =
    PY_VERSION_HEX >= 0x030F0000 ? "__annotate__() must return a dict, not %.100s"
                                 : "__annotate__ returned non-dict of type '%.100s'";

// ---------------------------------------------------------------------------------------------
// Fast paths over structures the interpreter declares in its non-internal headers, with no
// accessor. The public build takes the public call instead.

// What the type's MRO holds under `name` (borrowed, may be null; sets no error): the walk of
// the generic attribute rule and of special-method look-up, which looks on the type alone and
// binds nothing. Private in every version (exported, declared in cpython/object.h); no public
// call looks on the type alone without running descriptors. A type's version tag vouches for
// the answer, which is why the look-up cache can keep it borrowed. The public build walks the
// MRO itself; the answer stays alive in the type's dict, which the caller uses at once. Not
// noexcept: a key of a base's dict that is no str is compared by its __eq__, which may run any
// code (the look-up cache asks only where every key is an exact str).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
#if PYGLUE_PUBLIC_API
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            continue;
        }
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(base));
        if (dict == nullptr) {
            PyErr_Clear();
            continue;
        }
        PyObject* found = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict);
        if (found != nullptr) {
            return found;
        }
        PyErr_Clear();
    }
    return nullptr;
#else
    return _PyType_Lookup(type, name);
#endif
}

// The address of an object's instance dict pointer, or null when it has none. For a managed
// dict it makes the dict first (3.13 and later: from the inline values, which the dict then
// shares), and the address is then fixed for the object's life. Private in every version
// (exported, declared in cpython/object.h): the public calls give the dict, never where the
// object keeps it, and the look-up cache compares that pointer to vouch that the object still
// has the dict it watches. Sets no error. Only the cache asks, and the public build has none.
inline PyObject** dict_pointer(PyObject* obj) noexcept {
#if PYGLUE_PUBLIC_API
    (void)obj;
    return nullptr;
#else
    return _PyObject_GetDictPtr(obj);
#endif
}

// A call's result checked as the interpreter checks what a vectorcall function gave (a result
// with an error set, or none without one, becomes SystemError naming `callable`), on the
// calling thread's state. The check is declared in cpython/abstract.h in 3.12, and only among
// the internal headers later (still exported), where interpreter_state.c reaches it; its common
// case, a result and no error set, is made here. The public build makes the whole call through
// the public API instead (kCallResultCheck false).
inline constexpr bool kCallResultCheck = !kPublicApiOnly;
inline PyObject* checked_call_result(PyThreadState* thread, PyObject* callable,
                                     PyObject* result) noexcept {
#if PYGLUE_PUBLIC_API
    (void)thread;
    (void)callable;
    return result;
#else
    if (result != nullptr && thread->current_exception == nullptr) {
        return result;
    }
    return pyglue_check_function_result(thread, callable, result);
#endif
}

// The C function of a method descriptor that takes one argument (METH_O), or null for any other
// descriptor: what its vectorcall function calls once the argument checks have passed.
// PyMethodDescrObject is declared in cpython/descrobject.h in every version, with no accessor.
inline PyCFunction one_argument_method(PyObject* descr) noexcept {
    if (kPublicApiOnly || !Py_IS_TYPE(descr, &PyMethodDescr_Type)) {
        return nullptr;
    }
    const PyMethodDef* method = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
    constexpr int kCallingConventions =
        METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD;
    return (method->ml_flags & kCallingConventions) == METH_O ? method->ml_meth : nullptr;
}

// The vectorcall function of `callable`, or null: PyVectorcall_Function's own reading of the
// type's flag and offset (public fields of cpython/object.h), which 3.13 and later make a call.
inline vectorcallfunc vectorcall_function(PyObject* callable) noexcept {
    PyTypeObject* type = Py_TYPE(callable);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) {
        return nullptr;
    }
    vectorcallfunc function = nullptr;
    std::memcpy(&function, reinterpret_cast<const char*>(callable) + type->tp_vectorcall_offset,
                sizeof function);
    return function;
}

// callable(*args) made through its own vectorcall function, on the calling thread's state,
// with the result checked as PyObject_Vectorcall checks it (a result with an error set, or none
// without one, becomes SystemError): what PyObject_Vectorcall does, without its thread-state
// look-up. A callable whose vectorcall function is `own_entry` is called through `own_call`
// instead, the same call given the thread state at hand. The public build calls
// PyObject_Vectorcall.
// `caller_globals` goes to `own_call` with the rest: the globals of the function making the call.
using ThreadCall = PyObject* (*)(PyThreadState*, PyObject*, PyObject* const*, std::size_t,
                                 PyObject*, PyObject*);
inline PyObject* vectorcall_on(PyThreadState* thread, PyObject* callable, PyObject* const* args,
                               std::size_t nargsf, PyObject* kwnames, vectorcallfunc own_entry,
                               ThreadCall own_call, PyObject* caller_globals) {
    if constexpr (kCallResultCheck) {
        if (thread != nullptr) {
            if (vectorcallfunc function = vectorcall_function(callable)) {
                PyObject* result =
                    function == own_entry
                        ? own_call(thread, callable, args, nargsf, kwnames, caller_globals)
                        : function(callable, args, nargsf, kwnames);
                return checked_call_result(thread, callable, result);
            }
        }
    }
    (void)own_entry;
    (void)own_call;
    (void)caller_globals;
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// Whether the type's version tag currently vouches for what its MRO holds. 3.12 marks a valid
// tag with Py_TPFLAGS_VALID_VERSION_TAG; later versions no longer set that flag, and a valid tag
// is any other than 0. Either way every change to the type or its bases drops the tag to 0.
inline bool has_version_tag(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}

// Whether a dict's contents can change without its watchers hearing of it. From 3.13 the dict
// an object with inline values makes for `__dict__` shares those values (its values block is
// the object's, marked embedded), and an attribute store or deletion on the object changes
// them in place with no watcher event; once the table is combined the object's values are
// given up and every store goes through the dict. A split table of its own (an object that
// keeps its dict at tp_dictoffset) changes only through the dict, which tells its watchers; the
// mark is read in interpreter_state.c, where the values' layout is declared. In 3.12 an
// object's values move into its dict when the dict is made, and every change reaches the
// watchers. Only the look-up cache asks, and the public build has none.
inline bool dict_changes_unseen(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030D0000 && !PYGLUE_PUBLIC_API
    return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr &&
           pyglue_dict_shares_inline_values(dict) != 0;
#elif PY_VERSION_HEX >= 0x030D0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
#else
    (void)dict;
    return false;
#endif
}

// ---------------------------------------------------------------------------------------------
// Recursion: the levels a call of a Python function takes, and the native stack it needs.

// The C level of a thread state, kept as Py_EnterRecursiveCall and Py_LeaveRecursiveCall keep
// it, without their thread-state look-up. 3.12 and 3.13 count C calls down in
// PyThreadState::c_recursion_remaining (a level is taken while the count is above 0, and at 0
// that call decides and raises). From 3.14 the limit is the machine stack itself: nothing is
// counted, and there is room while the stack pointer is above the thread's soft limit, which
// _Py_ReachedRecursionLimitWithMargin compares (exported; declared in cpython/object.h in 3.14,
// only among the internal headers in 3.15). The public build always takes the public calls.
//
// 3.12 and 3.13 never look at the stack: their C limit (1,500 and 10,000 levels) stands for
// it. The module's own calls nest with no frame of the interpreter's between them and use more
// stack a level than the interpreter's, so there the thread's stack is checked as well
// (native_stack.cpp): with less than a margin left, a call raises RecursionError.
#if PY_VERSION_HEX >= 0x030F0000 && !PYGLUE_PUBLIC_API
}  // namespace pyglue::compat
extern "C" {
// The interpreter's own name, declared only among its internal headers in 3.15.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
PyAPI_FUNC(int) _Py_ReachedRecursionLimitWithMargin(PyThreadState* tstate, int margin_count);
}
namespace pyglue::compat {
#endif
#if PY_VERSION_HEX >= 0x030E0000 && !PYGLUE_PUBLIC_API
// Where a thread state keeps its stack's soft limit, once check_internals has vouched for the
// place (else -1): the stack pointer above it is the interpreter's own first test, made here
// without the call; at or below it, or with no limit set yet, the interpreter decides.
inline std::ptrdiff_t stack_soft_limit_offset = -1;
inline bool stack_limit_reached(PyThreadState* thread) noexcept {
    if (stack_soft_limit_offset >= 0) {
        const std::uintptr_t soft = *reinterpret_cast<const std::uintptr_t*>(
            reinterpret_cast<const char*>(thread) + stack_soft_limit_offset);
        if (soft != 0 && reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > soft) {
            return false;
        }
    }
    return _Py_ReachedRecursionLimitWithMargin(thread, 0) != 0;
}
#endif

// The lowest stack address the calling thread may reach before a call raises (0 when the
// thread's stack is not known), found once per thread.
std::uintptr_t native_stack_floor() noexcept;
inline bool native_stack_low() noexcept {
    static thread_local std::uintptr_t floor = native_stack_floor();
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

// What a Python function's frame takes of the C count when the interpreter enters it from C:
// 3.13's evaluation loop takes two levels on entry, 3.12's one.
inline constexpr int kFrameCLevels = kPython313 ? 2 : 1;

#if PY_VERSION_HEX < 0x030E0000 && !PYGLUE_PUBLIC_API
inline bool recursion_room(const PyThreadState* thread, int levels = 1) noexcept {
    return thread->c_recursion_remaining >= levels;
}
// Room for a call that may nest further: the count's, and the stack's, which is looked at once
// in every kStackCheckLevels levels that a cycle goes down (a level of the module's uses little
// more than 1 KiB, far less than the margin left below). Under the sanitizers every local has
// redzones around it and a level's frames grow several times over: there every level looks.
#ifdef PYGLUE_CHECKED
inline constexpr int kStackCheckLevels = 1;
#else
inline constexpr int kStackCheckLevels = 16;
#endif
inline bool call_room(const PyThreadState* thread, int levels = 1) noexcept {
    const auto remaining = static_cast<unsigned>(thread->c_recursion_remaining);
    return recursion_room(thread, levels) &&
           ((remaining & (kStackCheckLevels - 1U)) >= static_cast<unsigned>(levels) ||
            !native_stack_low());
}
inline void recursion_take(PyThreadState* thread, int levels = 1) noexcept {
    thread->c_recursion_remaining -= levels;
}
inline void recursion_give(PyThreadState* thread, int levels = 1) noexcept {
    thread->c_recursion_remaining += levels;
}
#elif !PYGLUE_PUBLIC_API
inline bool recursion_room(PyThreadState* thread, int /*levels*/ = 1) noexcept {
    return !stack_limit_reached(thread);
}
inline bool call_room(PyThreadState* thread, int levels = 1) noexcept {
    return recursion_room(thread, levels);
}
inline void recursion_take(PyThreadState* /*thread*/, int /*levels*/ = 1) noexcept {}
inline void recursion_give(PyThreadState* /*thread*/, int /*levels*/ = 1) noexcept {}
#else
// Always the public calls: no room is ever claimed here.
inline bool recursion_room(const PyThreadState* /*thread*/, int /*levels*/ = 1) noexcept {
    return false;
}
inline bool call_room(const PyThreadState* /*thread*/, int /*levels*/ = 1) noexcept {
    return false;
}
inline void recursion_take(PyThreadState* /*thread*/, int /*levels*/ = 1) noexcept {}
inline void recursion_give(PyThreadState* /*thread*/, int levels = 1) noexcept {
    for (int i = 0; i < levels; ++i) {
        Py_LeaveRecursiveCall();
    }
}
#endif

// The slow way in, where recursion_room said no: `levels` C levels through the interpreter's
// own call, which decides and raises at its limit (3.14 on: "Stack overflow"), after the
// native stack check of 3.12 and 3.13, which raises as the Python limit does. False with the
// error set; on success recursion_give gives the levels back.
[[gnu::cold]] bool recursion_enter(int levels, const char* where);

// One level of the interpreter's Python recursion count (sys.getrecursionlimit()), taken as
// the frame of a Python function takes it. No public call counts against that limit; the
// fields (PyThreadState::py_recursion_remaining and recursion_headroom) are the same from 3.12
// to 3.15, in cpython/pystate.h. At the limit the interpreter's own RecursionError is raised;
// while such an error is being handled 50 levels more are allowed, past which the interpreter
// would abort and this raises instead. Returns false with the error set. A version this file
// does not know counts no Python level: its C level and stack check still stop a cycle.
#if PY_VERSION_HEX < 0x03100000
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
#else
inline bool python_frame_enter(PyThreadState* /*thread*/) noexcept {
    return true;
}
inline void python_frame_leave(PyThreadState* /*thread*/) noexcept {}
#endif

// ---------------------------------------------------------------------------------------------
// Readers of the interpreter's internal state (interpreter_state.c, on the internal headers),
// each checked at load against what the running interpreter publishes of its own layout.

// Compares every layout fact read below with the running interpreter (_PyRuntime.debug_offsets
// from 3.13, probes that read only inside _PyRuntime on 3.12). True when all agree;
// otherwise false with `*reason` saying which did not: runtime_finalizing then goes on
// asking the interpreter, and the caller keeps the look-up cache out. Called once, at load.
bool check_internals(const char** reason) noexcept;

// Whether the runtime has begun to finalize, after which the interpreter ends any other thread
// that waits for the GIL. Py_IsFinalizing answers it with a call; once check_internals has
// vouched for the place of _PyRuntime's field, this is one relaxed load of that word (3.12
// keeps it in an atomic wrapper, later versions plainly). Every reference release asks it.
// Until then, and where it cannot, the word read is one that always says yes, which sends every
// release to the exact question (thread_attached in ref.hpp), at the price of a call.
#if !PYGLUE_PUBLIC_API
inline constexpr std::uintptr_t kAlwaysFinalizing = 1;
inline const volatile std::uintptr_t* finalizing_word = &kAlwaysFinalizing;
inline bool runtime_finalizing() noexcept {
    return *finalizing_word != 0;
}
#endif

// Whether the interpreter is shutting down (dict watchers already dropped), by its own call;
// the public build of 3.12 has none to ask (kFinalizingAsked false) and says no.
inline constexpr bool kFinalizingAsked = !(PYGLUE_PUBLIC_API && PY_VERSION_HEX < 0x030D0000);
inline bool is_finalizing() noexcept {
#if PYGLUE_PUBLIC_API && PY_VERSION_HEX < 0x030D0000
    return false;
#else
    return Py_IsFinalizing() != 0;
#endif
}

// The calling thread's state, or null when the thread is not attached to the interpreter.
inline PyThreadState* thread_state_or_null() noexcept {
    return PyThreadState_GetUnchecked();
}

// What decides what an object holds under a name, for inline_lookup below.
enum class InlineAnswer : std::uint8_t { dict, values, nothing };

#if PYGLUE_PUBLIC_API
// Nothing of the interpreter's state is read: the look-up cache, the only reader, is left out,
// and these give what a version without the layout gives.
struct PyglueInlineLayoutStub {
    Py_ssize_t word_offset;
    std::uintptr_t values_tag;
    Py_ssize_t values_delta;
    Py_ssize_t key_count_offset;
};
inline PyDict_WatchCallback* dict_watcher_slot(int /*watcher_id*/) noexcept {
    return nullptr;
}
inline PyObject** dict_pointer_without_making(PyObject* /*obj*/, PyObject** made) noexcept {
    *made = nullptr;
    return nullptr;
}
using InlineLayout = PyglueInlineLayoutStub;
inline constexpr bool kValuesInObject = false;
inline InlineLayout inline_layout() noexcept {
    return {0, 0, 0, 0};
}
inline Py_ssize_t inline_values_offset(PyTypeObject* /*type*/) noexcept {
    return -1;
}
inline PyObject** inline_slot(const InlineLayout& /*layout*/, PyObject* /*obj*/,
                              Py_ssize_t /*values_offset*/, Py_ssize_t /*index*/) noexcept {
    return nullptr;
}
inline InlineAnswer inline_lookup(const InlineLayout& /*layout*/, PyObject* /*obj*/,
                                  Py_ssize_t /*values_offset*/, Py_ssize_t /*index*/,
                                  PyObject** found) noexcept {
    *found = nullptr;
    return InlineAnswer::dict;
}
inline PyDictKeysObject* shared_keys(PyTypeObject* /*type*/, Py_ssize_t* count) noexcept {
    *count = -1;
    return nullptr;
}
inline Py_ssize_t shared_key_count(const InlineLayout& /*layout*/, PyTypeObject* /*type*/,
                                   const PyDictKeysObject* /*keys*/) noexcept {
    return -1;
}
inline Py_ssize_t shared_key_index(PyTypeObject* /*type*/, PyObject* /*name*/, Py_ssize_t* count,
                                   const PyDictKeysObject** keys) noexcept {
    *count = -1;
    *keys = nullptr;
    return -1;
}
inline int inline_store(const InlineLayout& /*layout*/, PyObject* /*obj*/,
                        Py_ssize_t /*values_offset*/, Py_ssize_t /*index*/, PyObject* /*value*/,
                        PyObject** /*old*/) noexcept {
    return 0;
}
#else
// Where the current interpreter keeps the callback registered for a dict watcher id (null for
// no such id): the API can add and clear a watcher but never says whose an id now is. Read
// from PyInterpreterState::dict_state.watchers, laid out alike from 3.12 to 3.15.
inline PyDict_WatchCallback* dict_watcher_slot(int watcher_id) noexcept {
    return pyglue_dict_watcher_slot(watcher_id);
}

// Where an object keeps its dict, without making it: `*made` is the dict, or null while the
// object has none (a managed dict whose attributes are still inline). The managed-dict slot is
// laid out differently in 3.12 (a tagged pointer to the values or the dict) and later (a plain
// dict pointer beside the inline values).
inline PyObject** dict_pointer_without_making(PyObject* obj, PyObject** made) noexcept {
    return pyglue_dict_slot(obj, made);
}

// An object's inline values, read and stored as the interpreter's specialised attribute opcodes
// do, so that an object whose dict was never made is answered by its type alone: where a name
// stands among the type's shared keys (-1 when it is not there; `count` the keys so far, -1 for
// no shared keys), the slot of its value while the inline values hold the object's attributes,
// and a store into them for a key already among them (non-zero when made; the old value,
// owned, through `old`). No public call reaches them. 3.12 keeps them behind a tagged pointer
// before the object; 3.13 on inside the object, at a place that depends on the version and
// the type (inline_values_offset), with a byte that says whether they still hold the
// attributes (a dict made from them may take over) and their capacity; a store must then also
// find no dict, which would have to hear of it.
//
// The reads on the hot path are a load and a test each, so they are made here from the layout
// interpreter_state.c hands out once from the interpreter's own headers (`layout` is what
// inline_layout() gave); a call to it would cost more than the read. `obj`'s type must keep a
// managed dict.
using InlineLayout = PyglueInlineLayout;
inline constexpr bool kValuesInObject = PYGLUE_INLINE_VALUES == 2;
inline InlineLayout inline_layout() noexcept {
    return pyglue_inline_layout();
}
// Where instances of `type` keep their inline values: an offset from the object (3.13 on), -1
// when they keep none there; 0 on 3.12, where the layout's tagged word says.
inline Py_ssize_t inline_values_offset(PyTypeObject* type) noexcept {
    if constexpr (kValuesInObject) {
        return pyglue_inline_values_offset(type);
    } else {
        (void)type;
        return 0;
    }
}
namespace detail {
inline std::uintptr_t word_at(const PyObject* obj, Py_ssize_t offset) noexcept {
    return *reinterpret_cast<const std::uintptr_t*>(reinterpret_cast<const char*>(obj) + offset);
}
inline const unsigned char* values_at(const PyObject* obj, Py_ssize_t offset) noexcept {
    return reinterpret_cast<const unsigned char*>(obj) + offset;
}
}  // namespace detail
// The slot of shared key `index` (>= 0) while the inline values of `obj` hold its attributes,
// else null. `values_offset`: what inline_values_offset() gave for its type, not -1.
inline PyObject** inline_slot(const InlineLayout& layout, PyObject* obj, Py_ssize_t values_offset,
                              Py_ssize_t index) noexcept {
    if constexpr (kValuesInObject) {
        const unsigned char* values = detail::values_at(obj, values_offset);
        if (values[layout.valid_offset] == 0 || index >= values[layout.capacity_offset]) {
            return nullptr;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the object's own memory
        return reinterpret_cast<PyObject**>(const_cast<unsigned char*>(values) +
                                            layout.array_offset) +
               index;
    } else {
        (void)values_offset;
        const std::uintptr_t word = detail::word_at(obj, layout.word_offset);
        if ((word & layout.values_tag) == 0) {
            return nullptr;
        }
        // The word is a tagged pointer, stored as an integer by the interpreter itself.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        return reinterpret_cast<PyObject**>(word +
                                            static_cast<std::uintptr_t>(layout.values_delta)) +
               index;
    }
}
// What decides what `obj` holds under shared key `index` (-1: a name not among them): its
// inline values, which hold its attributes (`*found` the value or null; for -1 the caller must
// know that the keys have not grown since); nothing, as it holds no attribute at all (neither
// inline values nor a dict: 3.12 leaves the word 0, 3.13 on a type without inline values
// leaves the dict pointer null; `*found` null); or a dict, which the caller must consult.
// `values_offset` as for inline_slot, and -1 allowed.
inline InlineAnswer inline_lookup(const InlineLayout& layout, PyObject* obj,
                                  Py_ssize_t values_offset, Py_ssize_t index,
                                  PyObject** found) noexcept {
    *found = nullptr;
    if constexpr (kValuesInObject) {
        if (values_offset < 0) {
            return layout.dict_offset != 0 && detail::word_at(obj, layout.dict_offset) == 0
                       ? InlineAnswer::nothing
                       : InlineAnswer::dict;
        }
        const unsigned char* values = detail::values_at(obj, values_offset);
        if (values[layout.valid_offset] == 0 ||
            (index >= 0 && index >= values[layout.capacity_offset])) {
            return InlineAnswer::dict;
        }
    } else {
        if (layout.values_tag == 0) {
            return InlineAnswer::dict;
        }
        const std::uintptr_t word = detail::word_at(obj, layout.word_offset);
        if (word == 0) {
            return InlineAnswer::nothing;
        }
        if ((word & layout.values_tag) == 0) {
            return InlineAnswer::dict;
        }
    }
    if (index >= 0) {
        *found = *inline_slot(layout, obj, values_offset, index);
    }
    return InlineAnswer::values;
}
// The shared keys of a type (null for none) with their count (-1 for none), where a name
// stands among them (interpreter_state.h), and their count now from the layout, for keys that
// are still the type's: the count of `keys` while the type holds them, else -1.
// PyHeapTypeObject's ht_cached_keys is public in 3.12 to 3.15; the keys' own layout is not.
inline PyDictKeysObject* shared_keys(PyTypeObject* type, Py_ssize_t* count) noexcept {
    return pyglue_shared_keys(type, count);
}
inline Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name, Py_ssize_t* count,
                                   const PyDictKeysObject** keys) noexcept {
    return pyglue_shared_key_index(type, name, count, keys);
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
// A value replaced in place is a load and two stores, made here; a first value also joins the
// instance's insertion order, kept here where the layout places it as 3.13 and later do, else
// by the interpreter's helper (interpreter_state.c).
inline int inline_store(const InlineLayout& layout, PyObject* obj, Py_ssize_t values_offset,
                        Py_ssize_t index, PyObject* value, PyObject** old) noexcept {
    if constexpr (kValuesInObject) {
        if (detail::word_at(obj, layout.dict_offset) != 0) {
            return 0;
        }
    }
    PyObject** slot = inline_slot(layout, obj, values_offset, index);
    if (slot == nullptr) {
        return 0;
    }
    *old = *slot;
    if (*old == value) {
        // The very object again: the interpreter's store would change nothing.
        *old = nullptr;
        return 1;
    }
    if (*old == nullptr) {
        if constexpr (kValuesInObject) {
            if (layout.order_after_values != 0) {
                // As _PyDictValues_AddToInsertionOrder keeps it: the index after the others.
                auto* values = reinterpret_cast<unsigned char*>(obj) + values_offset;
                unsigned char& size = values[layout.size_offset];
                values[layout.array_offset +
                       static_cast<Py_ssize_t>(values[layout.capacity_offset] * sizeof(PyObject*)) +
                       size] = static_cast<unsigned char>(index);
                ++size;
                *slot = Py_NewRef(value);
                return 1;
            }
        }
        return pyglue_inline_store(obj, index, value, old);
    }
    *slot = Py_NewRef(value);
    return 1;
}

#endif

// Whether `dict` is still watched with the watcher id of `watcher_bit` (1 << id): PyDict_Unwatch
// takes any id, so another party may stop a watch that it did not make, and the API has no call
// that asks. The watched ids are the low bits (DICT_MAX_WATCHERS of them; pycore_dict.h) of the
// dict's version tag, a field 3.12 deprecated for every other use and 3.14 renamed for this one.
inline bool dict_watched_with(const PyObject* dict, std::uint64_t watcher_bit) noexcept {
    const auto* object = reinterpret_cast<const PyDictObject*>(dict);
#if PY_VERSION_HEX >= 0x030E0000
    return (object->_ma_watcher_tag & watcher_bit) != 0;
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return (object->ma_version_tag & watcher_bit) != 0;
#pragma GCC diagnostic pop
#endif
}

// Frames for the calls of native functions (native_frames.c, on the internal headers): a frame
// object linked as the thread's current frame for the length of a call, as a Python function's
// call links its own, where the running interpreter lays frames out as this build's headers say
// and check_internals vouched for the rest at load. Elsewhere, and in the public build, no frame
// is linked: a warning raised inside a call is then attributed to the caller.
#if !PYGLUE_PUBLIC_API
// Set once at load (check_internals): the frame layout agrees and the rest was vouched for.
inline bool frames_vouched = false;
inline bool frames_linkable() noexcept {
    return frames_vouched;
}
// Links `frame` (from PyFrame_New, in no chain), where frames_linkable(); false when not linked.
inline bool frame_link(PyThreadState* thread, PyFrameObject* frame) noexcept {
    return pyglue_frame_link(thread, frame) != 0;
}
// Once the call is over; only for a frame that frame_link linked. Whether it may serve the next
// call, as frame_reusable.
inline bool frame_unlink(PyThreadState* thread, PyFrameObject* frame) {
    return pyglue_frame_unlink(thread, frame) != 0;
}
// Whether an unlinked frame held by the caller alone may serve the next call.
inline bool frame_reusable(PyFrameObject* frame) noexcept {
    return pyglue_frame_reusable(frame) != 0;
}
#else
inline bool frames_linkable() noexcept {
    return false;
}
inline bool frame_link(PyThreadState* /*thread*/, PyFrameObject* /*frame*/) noexcept {
    return false;
}
inline bool frame_unlink(PyThreadState* /*thread*/, PyFrameObject* /*frame*/) {
    return false;
}
inline bool frame_reusable(PyFrameObject* /*frame*/) noexcept {
    return false;
}
#endif

// Dict watcher ids an extension can be given: the interpreter has eight, and keeps the first
// two for itself from 3.13, the first three from 3.15.
inline constexpr int kDictWatcherIds = PY_VERSION_HEX >= 0x030F0000 ? 5 : kPython313 ? 6 : 8;

}  // namespace pyglue::compat
