// Bench-only module: a message builder whose messages and records are new objects on every
// call, made without running Python code and without reference cycles, so that each one is
// freed when the cycle lets go of it, as a real platform's builder leaves them.
//
//   builder(message_type, record_type)  a callable: builder(service) gives message_type() with
//                                       the attribute `service` set to a new record_type()
//   Record                              a base for record types: record.init(name, size) stores
//                                       a new empty list as record.name and gives it
#include <Python.h>

namespace {

template <class Function>
PyCFunction as_cfunction(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// self: the (message_type, record_type) pair the builder was made with.
PyObject* new_message(PyObject* self, PyObject* service) {
    PyObject* record = PyObject_CallNoArgs(PyTuple_GET_ITEM(self, 1));
    if (record == nullptr) {
        return nullptr;
    }
    PyObject* message = PyObject_CallNoArgs(PyTuple_GET_ITEM(self, 0));
    if (message == nullptr || PyObject_SetAttr(message, service, record) < 0) {
        Py_XDECREF(message);
        Py_DECREF(record);
        return nullptr;
    }
    Py_DECREF(record);
    return message;
}

PyMethodDef new_message_def = {"new_message", new_message, METH_O, nullptr};

PyObject* builder(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyType_Check(args[0]) || !PyType_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "builder(message_type, record_type)");
        return nullptr;
    }
    PyObject* types = PyTuple_Pack(2, args[0], args[1]);
    if (types == nullptr) {
        return nullptr;
    }
    PyObject* function = PyCFunction_New(&new_message_def, types);
    Py_DECREF(types);
    return function;
}

PyObject* record_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "init(name, size)");
        return nullptr;
    }
    PyObject* list = PyList_New(0);
    if (list == nullptr || PyObject_SetAttr(self, args[0], list) < 0) {
        Py_XDECREF(list);
        return nullptr;
    }
    return list;
}

PyMethodDef record_methods[] = {
    {"init", as_cfunction(record_init), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot record_slots[] = {
    {Py_tp_methods, record_methods},
    {0, nullptr},
};

PyType_Spec record_spec = {
    "_fresh_messages.Record", sizeof(PyObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, record_slots};

PyMethodDef module_methods[] = {
    {"builder", as_cfunction(builder), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    PyObject* record_type = PyType_FromModuleAndSpec(module, &record_spec, nullptr);
    if (record_type == nullptr) {
        return -1;
    }
    const int added = PyModule_AddObjectRef(module, "Record", record_type);
    Py_DECREF(record_type);
    return added;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_fresh_messages", nullptr, 0, module_methods, slots, nullptr, nullptr,
    nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__fresh_messages() {
    return PyModuleDef_Init(&definition);
}
