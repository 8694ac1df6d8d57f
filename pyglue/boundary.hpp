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
// exception itself is left as it was.
void add_traceback_entry(PyObject* code, PyObject* globals) noexcept;

// The same with a code object made on the spot, for entry points that fail once at most.
void add_traceback_entry(const char* file, const char* name, int line, PyObject* globals) noexcept;

// Turns whatever a C++ body threw into the set Python error.
inline void set_error_from_current_exception() noexcept {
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
template <class Body, class OnFailure>
auto guarded(Body&& body, OnFailure&& on_failure) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return on_failure();
    }
}

}  // namespace pyglue
