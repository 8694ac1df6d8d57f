// Test-only module: the attribute rule's classification of a name on a type, as the look-up cache
// keeps it at a fill.
#include "pyglue/attribute_rule.hpp"

namespace {

using pyglue::AttributeRule;
using pyglue::Descriptor;
using pyglue::Getattro;
using pyglue::Setattro;

const char* name_of(Descriptor kind) {
    switch (kind) {
        case Descriptor::absent:
            return "absent";
        case Descriptor::plain:
            return "plain";
        case Descriptor::method:
            return "method";
        case Descriptor::non_data:
            return "non_data";
        case Descriptor::data:
            return "data";
        case Descriptor::set_only:
            return "set_only";
        case Descriptor::changeable:
            return "changeable";
    }
    return "?";
}

const char* name_of(Getattro get) {
    switch (get) {
        case Getattro::generic:
            return "generic";
        case Getattro::module:
            return "module";
        case Getattro::own:
            return "own";
    }
    return "?";
}

const char* name_of(Setattro set) {
    return set == Setattro::generic ? "generic" : "own";
}

const char* name_of(AttributeRule::Call call) {
    switch (call) {
        case AttributeRule::Call::generic:
            return "generic";
        case AttributeRule::Call::value:
            return "value";
        case AttributeRule::Call::unbound:
            return "unbound";
        case AttributeRule::Call::bound:
            return "bound";
        case AttributeRule::Call::descr:
            return "descr";
    }
    return "?";
}

// classify(type, name): the rule for `name` on instances of `type`, as (descriptor kind,
// getattro, setattro, a present value reads, a store goes into the dict, a call with the name
// absent from the instance, with it present); for a changeable kind, the rule of the moment's.
PyObject* classify(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyType_Check(args[0]) || !PyUnicode_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "classify(type, name)");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(args[0]);
    PyObject* descr = pyglue::compat::type_lookup(type, args[1]);
    if (PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    const AttributeRule rule = AttributeRule::of(type, descr);
    const AttributeRule used = rule.fixed() ? rule : AttributeRule::now(type, descr);
    return Py_BuildValue("(sssOOss)", name_of(rule.descr), name_of(rule.get), name_of(rule.set),
                         used.reads_value(true) ? Py_True : Py_False,
                         used.stores_in_dict() ? Py_True : Py_False, name_of(used.call(false)),
                         name_of(used.call(true)));
}

PyMethodDef methods[] = {
    {"classify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(classify)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_attribute_rule_check",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__attribute_rule_check() {
    return PyModuleDef_Init(&definition);
}
