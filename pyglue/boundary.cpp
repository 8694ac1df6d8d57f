/*
 * Gives native functions entries in Python tracebacks, using empty code objects and frames that
 * are never run. The overload taking a file and name makes a code object and hands it to the
 * other.
 */
#include "pyglue/boundary.hpp"

#include <frameobject.h>

namespace pyglue {

Ref make_trace_code(const char* file, const char* name, int line) {
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
}

void add_traceback_entry(PyObject* code, PyObject* globals) {
    PyObject* raised = PyErr_GetRaisedException();
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    // A frame that cannot be made costs the entry, never the exception being raised.
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    if (frame != nullptr) {
        // Extends the traceback of the exception now set, so raised has to be back in place first.
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

void add_traceback_entry(const char* file, const char* name, int line, PyObject* globals) {
    PyObject* raised = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(file, name, line);
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    if (code != nullptr) {
        add_traceback_entry(reinterpret_cast<PyObject*>(code), globals);
        Py_DECREF(code);
    }
}

}  // namespace pyglue
