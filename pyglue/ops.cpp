#include "pyglue/ops.hpp"

namespace pyglue {

Ref tuple_equality(PyObject* left, PyObject* right, int op) {
    // The recursion checks of the generic comparison, so that a comparison at the recursion
    // limit fails exactly where the generic one would.
    PyThreadState* thread = PyThreadState_Get();
    if (Py_EnterRecursiveCall(" in comparison") != 0) {
        throw Error{};
    }
    // Each item comparison would enter once more: with room for that it cannot fail, and two
    // exact floats then compare by value with no code of theirs to run.
    const bool room = thread->c_recursion_remaining > 0;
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
            equal = PyObject_RichCompareBool(a, b, Py_EQ);
            if (equal < 0) {
                Py_LeaveRecursiveCall();
                throw Error{};
            }
        }
        if (equal == 0) {
            break;
        }
    }
    Py_LeaveRecursiveCall();
    bool result = false;
    if (i >= left_size || i >= right_size) {
        result = op == Py_EQ ? left_size == right_size : left_size != right_size;
    } else {
        result = op == Py_NE;
    }
    return Ref::borrow(result ? Py_True : Py_False);
}

}  // namespace pyglue
