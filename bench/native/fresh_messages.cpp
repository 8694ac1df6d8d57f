// Bench-only module: message builders whose messages and records are new objects on every
// call, made without running Python code and without reference cycles, so that each one is
// freed when the cycle lets go of it, as a real platform's builder leaves them. The types are
// the shapes such builders give their objects.
//
//   builder(message_type, record_type)  a callable: builder(service) gives message_type() with
//                                       the attribute `service` set to a new record_type()
//   Record                              a base for record types: record.init(name, size) stores
//                                       a new empty list as record.name and gives it
//   DictRecord                          a record of a C type that keeps its __dict__ at
//                                       tp_dictoffset (a compiled class with a dict slot)
//   MappingRecord                       a record of a C type with its own attribute get and set
//                                       over a mapping it holds (a schema-checked struct)
//   SlotMessage                         a message of a C type whose one field, cvNavRenderState,
//                                       is a member descriptor: no dict at all
#include <Python.h>

#include <cstddef>

namespace {

template <class Function>
PyCFunction as_cfunction(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <class Function>
void* as_slot(Function function) {
    return reinterpret_cast<void*>(function);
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

// init(name, size) of every record type: a new empty list stored as the attribute `name`.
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

PyType_Spec record_spec = {"_fresh_messages.Record", sizeof(PyObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
                           record_slots};

// A record, or a message, with one object slot: a dict, a held mapping or a field.
struct Holder {
    PyObject_HEAD PyObject* held;
};

int holder_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<Holder*>(self)->held);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int holder_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Holder*>(self)->held);
    return 0;
}

void holder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    holder_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

constexpr unsigned long kHolderFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE;

PyGetSetDef dict_record_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef dict_record_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Holder, held), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot dict_record_slots[] = {
    {Py_tp_methods, record_methods},
    {Py_tp_getset, dict_record_getset},
    {Py_tp_members, dict_record_members},
    {Py_tp_new, as_slot(PyType_GenericNew)},
    {Py_tp_traverse, as_slot(holder_traverse)},
    {Py_tp_clear, as_slot(holder_clear)},
    {Py_tp_dealloc, as_slot(holder_dealloc)},
    {0, nullptr},
};

PyType_Spec dict_record_spec = {"_fresh_messages.DictRecord", sizeof(Holder), 0, kHolderFlags,
                                dict_record_slots};

// Fields live in a dict the record holds, and are looked up there first: any str name is a
// field, set once or again; other names are the type's (init).
PyObject* mapping_getattro(PyObject* self, PyObject* name) {
    if (PyObject* fields = reinterpret_cast<Holder*>(self)->held) {
        if (PyObject* value = PyDict_GetItemWithError(fields, name)) {
            return Py_NewRef(value);
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return PyObject_GenericGetAttr(self, name);
}

int mapping_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "field names are str");
        return -1;
    }
    auto* holder = reinterpret_cast<Holder*>(self);
    if (holder->held == nullptr) {
        holder->held = PyDict_New();
        if (holder->held == nullptr) {
            return -1;
        }
    }
    if (value == nullptr) {
        return PyDict_DelItem(holder->held, name);
    }
    return PyDict_SetItem(holder->held, name, value);
}

PyType_Slot mapping_record_slots[] = {
    {Py_tp_methods, record_methods},
    {Py_tp_getattro, as_slot(mapping_getattro)},
    {Py_tp_setattro, as_slot(mapping_setattro)},
    {Py_tp_new, as_slot(PyType_GenericNew)},
    {Py_tp_traverse, as_slot(holder_traverse)},
    {Py_tp_clear, as_slot(holder_clear)},
    {Py_tp_dealloc, as_slot(holder_dealloc)},
    {0, nullptr},
};

PyType_Spec mapping_record_spec = {"_fresh_messages.MappingRecord", sizeof(Holder), 0, kHolderFlags,
                                   mapping_record_slots};

PyMemberDef slot_message_members[] = {
    {"cvNavRenderState", Py_T_OBJECT_EX, offsetof(Holder, held), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slot_message_slots[] = {
    {Py_tp_members, slot_message_members},      {Py_tp_new, as_slot(PyType_GenericNew)},
    {Py_tp_traverse, as_slot(holder_traverse)}, {Py_tp_clear, as_slot(holder_clear)},
    {Py_tp_dealloc, as_slot(holder_dealloc)},   {0, nullptr},
};

PyType_Spec slot_message_spec = {"_fresh_messages.SlotMessage", sizeof(Holder), 0, kHolderFlags,
                                 slot_message_slots};

PyMethodDef module_methods[] = {
    {"builder", as_cfunction(builder), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int add_type(PyObject* module, PyType_Spec* spec, const char* name) {
    PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    const int added = PyModule_AddObjectRef(module, name, type);
    Py_DECREF(type);
    return added;
}

int exec_module(PyObject* module) {
    if (add_type(module, &record_spec, "Record") < 0 ||
        add_type(module, &dict_record_spec, "DictRecord") < 0 ||
        add_type(module, &mapping_record_spec, "MappingRecord") < 0 ||
        add_type(module, &slot_message_spec, "SlotMessage") < 0) {
        return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, as_slot(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "_fresh_messages",
                          nullptr,
                          0,
                          module_methods,
                          slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__fresh_messages() {
    return PyModuleDef_Init(&definition);
}
