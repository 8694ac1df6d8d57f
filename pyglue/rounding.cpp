#include "pyglue/rounding.hpp"

#include "pyglue/ops.hpp"

namespace pyglue {

Ref round_to(PyObject* number, int ndigits) {
    if (PyFloat_CheckExact(number)) {
        if (const auto rounded = round_decimal(PyFloat_AS_DOUBLE(number), ndigits)) {
            return new_float(*rounded);
        }
    }
    // As the built-in round(): __round__ is looked up on the type alone, then bound through its
    // descriptor, so an instance attribute of that name is never seen. No public call looks on
    // the type alone (compat.hpp).
    static StaticName dunder_round{"__round__"};
    PyObject* method = compat::type_lookup(Py_TYPE(number), dunder_round.get());
    if (method == nullptr) {
        PyErr_Format(PyExc_TypeError, "type %.100s doesn't define __round__ method",
                     Py_TYPE(number)->tp_name);
        throw Error{};
    }
    Ref digits = Ref::steal(PyLong_FromLong(ndigits));
    Ref bound_method = Ref::borrow(method);
    if (descrgetfunc get = Py_TYPE(method)->tp_descr_get) {
        bound_method =
            Ref::steal(get(method, number, reinterpret_cast<PyObject*>(Py_TYPE(number))));
    }
    return call(bound_method.get(), digits);
}

Rounded round_to_value(PyObject* number, int ndigits) {
    if (PyFloat_CheckExact(number)) {
        return round_to_value(PyFloat_AS_DOUBLE(number), ndigits);
    }
    return {0.0, round_to(number, ndigits)};
}

}  // namespace pyglue
