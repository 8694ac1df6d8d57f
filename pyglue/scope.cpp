#include "pyglue/scope.hpp"

namespace pyglue {

Ref Scope::lookup_generic(PyObject* name) const {
    if (PyObject* found = PyDict_GetItemWithError(globals, name)) {
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) {
        throw Error{};
    }
    if (PyDict_CheckExact(builtins)) {
        if (PyObject* found = PyDict_GetItemWithError(builtins, name)) {
            return Ref::borrow(found);
        }
        if (PyErr_Occurred()) {
            throw Error{};
        }
    } else {
        // Any other mapping is indexed, as the interpreter's LOAD_GLOBAL does: a dict subclass's
        // __missing__ or __getitem__ answers, and only a KeyError means "not defined".
        if (PyObject* found = PyObject_GetItem(builtins, name)) {
            return Ref::steal(found);
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
            throw Error{};
        }
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // As the interpreter does, so that its "did you mean" hint can find the name.
    static StaticName name_attribute{"name"};
    set_attribute_on_raised(name_attribute, name);
    throw Error{};
}

Ref mapping_get_slow(const Scope& scope, PyObject* obj, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(obj)) {
        return mapping_get(obj, key, fallback);
    }
    static StaticName get_name{"get"};
    return call_method(scope, obj, get_name.get(), key, fallback);
}

}  // namespace pyglue
