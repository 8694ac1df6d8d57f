#include "pyglue/boundary.hpp"

#include <frameobject.h>

#include "pyglue/lookup_cache.hpp"

namespace pyglue {

Ref make_trace_code(const char* file, const char* name, int line) {
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
}

void add_traceback_entry(PyObject* code, PyObject* globals) noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    // A frame that cannot be made costs the entry, never the exception being raised.
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

void add_traceback_entry(const char* file, const char* name, int line, PyObject* globals) noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(file, name, line);
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    if (code != nullptr) {
        add_traceback_entry(reinterpret_cast<PyObject*>(code), globals);
        Py_DECREF(code);
    }
}

void add_note_to_raised(const char* text) noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        return;
    }
    Ref note = Ref::steal_or_null(PyUnicode_FromString(text));
    static StaticName add_note{"add_note"};
    PyObject* method_name = add_note.get_or_null();
    Ref added = note && method_name != nullptr
                    ? Ref::steal_or_null(PyObject_CallMethodOneArg(raised, method_name, note.get()))
                    : Ref{};
    if (!added) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

Ref Scope::lookup_generic(PyObject* name) const {
    if (PyObject* found = PyDict_GetItemWithError(globals, name)) {
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) {
        throw Error{};
    }
    if (PyObject* found = PyDict_GetItemWithError(builtins, name)) {
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) {
        throw Error{};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // As the interpreter does, so that its "did you mean" hint can find the name.
    PyObject* raised = PyErr_GetRaisedException();
    static StaticName name_attribute{"name"};
    PyObject* attribute = name_attribute.get_or_null();
    if (attribute == nullptr || PyObject_SetAttr(raised, attribute, name) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
    throw Error{};
}

}  // namespace pyglue
