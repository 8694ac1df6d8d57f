/*
 * Sorts what a type's MRO holds under a name into a Descriptor kind, by the slots and flags of the
 * found object's type, and joins it with the type's getattro and setattro. AttributeRule::of and
 * now differ only in the classifier whose answer they pass to access_of: of may answer changeable,
 * now reads the kind of the moment.
 */
#include "pyglue/attribute_rule.hpp"

namespace pyglue {

Descriptor descriptor_now(PyObject* descr) noexcept {
    if (descr == nullptr) {
        return Descriptor::absent;
    }
    PyTypeObject* kind = Py_TYPE(descr);
    const bool get = kind->tp_descr_get != nullptr;
    const bool method = PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR);
    // Tested before method and get: a property fills both slots and must come out data, not
    // non_data.
    if (kind->tp_descr_set != nullptr) {
        // A method descriptor that also takes stores is left to the generic path's order.
        return get || method ? Descriptor::data : Descriptor::set_only;
    }
    if (method) {
        return Descriptor::method;
    }
    return get ? Descriptor::non_data : Descriptor::plain;
}

Descriptor classify_descriptor(PyObject* descr) noexcept {
    // A plain Python function passes this test, as its type is immutable, and comes out method.
    if (descr != nullptr &&
        (!PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_IMMUTABLETYPE) || PyModule_Check(descr))) {
        return Descriptor::changeable;
    }
    return descriptor_now(descr);
}

namespace {

AttributeRule access_of(PyTypeObject* type, Descriptor descr) noexcept {
    Getattro get = Getattro::own;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        get = Getattro::generic;
    } else if (type->tp_getattro == PyModule_Type.tp_getattro) {
        get = Getattro::module;
    }
    const Setattro set =
        type->tp_setattro == PyObject_GenericSetAttr ? Setattro::generic : Setattro::own;
    return {.get = get, .set = set, .descr = descr};
}

}  // namespace

AttributeRule AttributeRule::of(PyTypeObject* type, PyObject* descr) noexcept {
    return access_of(type, classify_descriptor(descr));
}

AttributeRule AttributeRule::now(PyTypeObject* type, PyObject* descr) noexcept {
    return access_of(type, descriptor_now(descr));
}

}  // namespace pyglue
