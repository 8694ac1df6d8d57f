#include "pyglue/scope.hpp"

#include "pyglue/recursion_guard.hpp"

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

Ref call_one_argument_method(const Scope& scope, PyObject* descr, PyCFunction function,
                             PyObject* self, PyObject* arg) {
    // Dict's own method, which its immutable type keeps; held all the same, as every call is.
    const Ref held = Ref::borrow(descr);
    if (compat::kCallResultCheck && function != nullptr && scope.thread != nullptr) {
        PyObject* result = nullptr;
        {
            // The level and message the descriptor's call takes before calling its function.
            const RecursionGuard level{scope.thread, " while calling a Python object"};
            result = function(self, arg);
        }
        return Ref::steal(compat::checked_call_result(scope.thread, descr, result));
    }
    std::array<PyObject*, 2> stack{self, arg};
    return detail::vectorcall(scope, held, stack.data(), stack.size(), nullptr);
}

Ref mapping_get_slow(const Scope& scope, PyObject* obj, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(obj)) {
        return mapping_get(obj, key, fallback);
    }
    static StaticName get_name{"get"};
    return call_method(scope, obj, get_name.get(), key, fallback);
}

}  // namespace pyglue
