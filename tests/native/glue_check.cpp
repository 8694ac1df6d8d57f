// Test-only module: what reaches Python when the C++ layer throws its error, with a Python error
// set and without one. Each function fails at the line marked "site:" in its body.
#include "pyglue/boundary.hpp"

namespace {

using pyglue::check;
using pyglue::Error;
using pyglue::guarded;
using pyglue::kCheckedBuild;
using pyglue::Ref;

template <class Body>
PyObject* run(Body&& body) {
    return guarded(
        [&]() -> PyObject* {
            body();
            Py_RETURN_NONE;
        },
        []() -> PyObject* { return nullptr; });
}

PyObject* throw_unset(PyObject*, PyObject*) {
    return run([] { throw Error{}; });  // site: throw_unset
}

PyObject* steal_unset(PyObject*, PyObject*) {
    return run([] { Ref::steal(nullptr); });  // site: steal_unset
}

PyObject* check_unset(PyObject*, PyObject*) {
    return run([] { check(-1); });  // site: check_unset
}

PyObject* throw_set(PyObject*, PyObject*) {
    return run([] {
        PyErr_SetString(PyExc_LookupError, "set before the throw");
        throw Error{};  // site: throw_set
    });
}

PyMethodDef methods[] = {
    {"throw_unset", throw_unset, METH_NOARGS, nullptr},
    {"steal_unset", steal_unset, METH_NOARGS, nullptr},
    {"check_unset", check_unset, METH_NOARGS, nullptr},
    {"throw_set", throw_set, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    return PyModule_AddObjectRef(module, "CHECKED", kCheckedBuild ? Py_True : Py_False);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_glue_check",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = methods,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__glue_check() {
    return PyModuleDef_Init(&definition);
}
