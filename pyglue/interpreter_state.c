/* The reads of the interpreter's own state that the C API has no call for: where the interpreter
 * keeps the callback of a dict watcher id, where an object keeps its dict when it has one, and
 * whether the runtime has begun to finalize.
 * Written in C because the interpreter's internal headers are C headers; everything
 * version-bound about them is here. */
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_interp.h"
#include "internal/pycore_object.h"
#include "internal/pycore_runtime.h"

#include "pyglue/interpreter_state.h"

#if PY_VERSION_HEX >= 0x030D0000
const volatile uintptr_t* const pyglue_runtime_finalizing =
    (const volatile uintptr_t*)&_PyRuntime._finalizing;
#else
const volatile uintptr_t* const pyglue_runtime_finalizing =
    (const volatile uintptr_t*)&_PyRuntime._finalizing._value;
#endif

PyDict_WatchCallback* pyglue_dict_watcher_slot(int watcher_id) {
    if (watcher_id < 0 || watcher_id >= DICT_MAX_WATCHERS) {
        return NULL;
    }
    return &PyInterpreterState_Get()->dict_state.watchers[watcher_id];
}

PyObject** pyglue_dict_slot(PyObject* obj, PyObject** made) {
    *made = NULL;
    if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) {
#if PY_VERSION_HEX >= 0x030D0000
        PyManagedDictPointer* managed = _PyObject_ManagedDictPointer(obj);
        *made = (PyObject*)managed->dict;
        return (PyObject**)&managed->dict;
#else
        /* The attributes inline (a tagged pointer to them) until something makes the dict. */
        PyDictOrValues* dict_or_values = _PyObject_DictOrValuesPointer(obj);
        if (!_PyDictOrValues_IsValues(*dict_or_values)) {
            *made = dict_or_values->dict;
        }
        return &dict_or_values->dict;
#endif
    }
    /* Not a managed dict: this finds the slot and makes nothing. */
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (slot != NULL) {
        *made = *slot;
    }
    return slot;
}
