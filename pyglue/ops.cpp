#include "pyglue/ops.hpp"

#include "pyglue/recursion_guard.hpp"

namespace pyglue {

Ref tuple_equality(PyObject* left, PyObject* right, int op, PyThreadState* thread) {
    // The recursion checks of the generic comparison, so that a comparison at the recursion
    // limit fails exactly where the generic one would.
    if (thread == nullptr) {
        thread = PyThreadState_Get();
    }
    const RecursionGuard guard{thread, " in comparison"};
    // Each item comparison would enter once more: with room for that it cannot fail, and two
    // exact floats then compare by value with no code of theirs to run.
    const bool room = compat::recursion_room(thread);
    const Py_ssize_t left_size = PyTuple_GET_SIZE(left);
    const Py_ssize_t right_size = PyTuple_GET_SIZE(right);
    Py_ssize_t i = 0;
    for (; i < left_size && i < right_size; ++i) {
        PyObject* a = PyTuple_GET_ITEM(left, i);
        PyObject* b = PyTuple_GET_ITEM(right, i);
        int equal = 1;
        if (a == b) {
            // PyObject_RichCompareBool's identity shortcut.
        } else if (room && PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
            equal = PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b) ? 1 : 0;
        } else {
            equal = check(PyObject_RichCompareBool(a, b, Py_EQ));
        }
        if (equal == 0) {
            break;
        }
    }
    bool result = false;
    if (i >= left_size || i >= right_size) {
        result = op == Py_EQ ? left_size == right_size : left_size != right_size;
    } else {
        result = op == Py_NE;
    }
    return Ref::borrow(result ? Py_True : Py_False);
}

void add_note_to_raised(const char* text) {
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

void set_attribute_on_raised(StaticName& attribute, PyObject* value) {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        return;
    }
    PyObject* name = attribute.get_or_null();
    if (name == nullptr || PyObject_SetAttr(raised, name, value) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

}  // namespace pyglue
