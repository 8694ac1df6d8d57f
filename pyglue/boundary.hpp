// The one place where C++ failures become Python errors again: every native entry point runs its
// body through `guarded`, which returns NULL with the error set and adds a traceback entry naming
// the function.
#pragma once

#include <exception>
#include <new>

#include "pyglue/ref.hpp"

namespace pyglue {

// A code object that stands for a native function in tracebacks.
Ref make_trace_code(const char* file, const char* name, int line);

// Adds a traceback entry for `code` (a code object) to the exception being raised; the
// exception itself is left as it was. Not noexcept: making the frame looks `__builtins__` up in
// `globals`, where a key's __eq__ may run.
void add_traceback_entry(PyObject* code, PyObject* globals);

// The same with a code object made on the spot, for entry points that fail once at most.
void add_traceback_entry(const char* file, const char* name, int line, PyObject* globals);

// Turns whatever a C++ body threw into the set Python error. Not noexcept: setting an error
// lets go of one already set, whose finalizer may run.
inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (const Error&) {
        // Already set.
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in native code");
    }
}

// Runs `body`; when it throws, sets the error and returns what `on_failure` gives (it adds the
// traceback entry and picks the failure value: NULL, or -1 for a status).
//
// Not noexcept, and neither is any entry point that can run Python code (the function type's
// vectorcall, dealloc, clear and setters, the module's main and exec): the interpreter ends a
// daemon thread that wakes during finalization with pthread_exit from wherever it waits for the
// GIL, and that forced unwind must pass through every native frame on the way to the thread's
// start. Caught, or met by noexcept, it aborts the process. The functions of the layer's C tables
// that run no Python code (traverse, repr, descr_get, the dict watcher callbacks) throw nothing
// either; none is marked noexcept, so that one rule covers the lot.
template <class Body, class OnFailure>
auto guarded(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        // Only C++ exceptions become Python errors. A foreign unwind has no exception object to
        // hand over, and the forced unwind is one.
        if (!std::current_exception()) {
            throw;
        }
        set_error_from_current_exception();
        return on_failure();
    }
}

}  // namespace pyglue
