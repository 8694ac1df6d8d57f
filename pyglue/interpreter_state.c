/* The reads of the interpreter's own state that the C API has no call for: where the interpreter
 * keeps the callback of a dict watcher id, where an object keeps its dict when it has one, and
 * whether the runtime has begun to finalize. Written in C because the interpreter's internal
 * headers are C headers; what is version-bound about them is here, the C side of
 * pyglue/compat.hpp, which says why each read is needed. */
#define Py_BUILD_CORE 1
#include <Python.h>

#if PY_VERSION_HEX >= 0x030D0000
#include "internal/pycore_call.h"
#endif
#include "internal/pycore_dict.h"
#include "internal/pycore_interp.h"
#include "internal/pycore_object.h"
#include "internal/pycore_runtime.h"
#if PY_VERSION_HEX >= 0x030E0000
#include "internal/pycore_tstate.h"
#endif
#if PY_VERSION_HEX >= 0x030F0000
#include "internal/pycore_ceval.h"
#endif
#if PY_VERSION_HEX >= 0x030E0000
#include "internal/pycore_debug_offsets.h"
#endif

#include <string.h>

#include "pyglue/interpreter_state.h"

#if PY_VERSION_HEX >= 0x030D0000
#define FINALIZING_FIELD _finalizing
#define IS_FINALIZING Py_IsFinalizing
#else
#define FINALIZING_FIELD _finalizing._value
#define IS_FINALIZING _Py_IsFinalizing
#endif
_Static_assert(sizeof(_PyRuntime.FINALIZING_FIELD) == sizeof(uintptr_t),
               "the finalizing thread's state is a word");

#if PY_VERSION_HEX >= 0x030D0000
/* The runtime's own description of its layout, made by the running interpreter. The struct is
 * the same within a minor version, which the version field confirms before anything else in it
 * is read; each offset and size compared is one that the readers use or that places them. */
static const char* published_layout_disagrees(void) {
    const _Py_DebugOffsets* published = &_PyRuntime.debug_offsets;
    if (memcmp(published->cookie, _Py_Debug_Cookie, sizeof(published->cookie)) != 0) {
        return "the runtime's layout description is missing";
    }
    if ((published->version >> 16) != (PY_VERSION_HEX >> 16)) {
        return "the running interpreter is of another minor version than the build's headers";
    }
    if (published->free_threaded != 0) {
        return "the running interpreter is a free-threaded build";
    }
    if (published->runtime_state.size != sizeof(_PyRuntimeState) ||
        published->runtime_state.finalizing != offsetof(_PyRuntimeState, _finalizing)) {
        return "the runtime state's layout differs from the build's headers";
    }
    if (published->interpreter_state.size != sizeof(PyInterpreterState)) {
        return "the interpreter state's layout differs from the build's headers";
    }
    if (published->thread_state.size != sizeof(PyThreadState)) {
        return "the thread state's layout differs from the build's headers";
    }
    if (published->dict_object.size != sizeof(PyDictObject) ||
        published->dict_object.ma_keys != offsetof(PyDictObject, ma_keys) ||
        published->dict_object.ma_values != offsetof(PyDictObject, ma_values)) {
        return "the dict object's layout differs from the build's headers";
    }
    /* 3.13 keeps an object's inline values right after its header. */
    if (published->pyobject.size != sizeof(PyObject)) {
        return "the object header's size differs from the build's headers";
    }
    if (published->type_object.size != sizeof(PyTypeObject) ||
        published->type_object.tp_flags != offsetof(PyTypeObject, tp_flags)) {
        return "the type object's layout differs from the build's headers";
    }
    return NULL;
}
#endif

const char* pyglue_check_layout(const volatile uintptr_t** finalizing_word) {
#if PY_VERSION_HEX >= 0x030D0000
    const char* disagreement = published_layout_disagrees();
    if (disagreement != NULL) {
        return disagreement;
    }
#endif
    /* Read inside _PyRuntime only: its fields up to the interpreters' list are the same from
     * 3.12 on, and the main interpreter's pointer is known to the public API. */
    if (_PyRuntime.interpreters.main != PyInterpreterState_Main()) {
        return "the runtime state does not hold the main interpreter where the build's headers say";
    }
    if ((_PyRuntime.FINALIZING_FIELD != 0) != (IS_FINALIZING() != 0)) {
        return "the runtime state's finalizing word disagrees with the interpreter";
    }
    *finalizing_word = (const volatile uintptr_t*)&_PyRuntime.FINALIZING_FIELD;
    return NULL;
}

Py_ssize_t pyglue_stack_soft_limit_offset(void) {
#if PY_VERSION_HEX >= 0x030E0000 && _Py_STACK_GROWS_DOWN
    PyThreadState* thread = PyThreadState_Get();
    /* The interpreter's own question sets the thread's limits if they are not set yet. */
    (void)_Py_ReachedRecursionLimitWithMargin(thread, 0);
    const _PyThreadStateImpl* impl = (const _PyThreadStateImpl*)thread;
    const uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    if (impl->c_stack_hard_limit == 0 || impl->c_stack_hard_limit > impl->c_stack_soft_limit ||
        impl->c_stack_soft_limit >= here || impl->c_stack_top < here) {
        return -1;
    }
    return (Py_ssize_t)offsetof(_PyThreadStateImpl, c_stack_soft_limit);
#else
    return -1;
#endif
}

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

#if PYGLUE_INLINE_VALUES == 1
static PyDictValues* values_of(PyObject* obj) {
    PyDictOrValues dict_or_values = *_PyObject_DictOrValuesPointer(obj);
    return _PyDictOrValues_IsValues(dict_or_values) ? _PyDictOrValues_GetValues(dict_or_values)
                                                    : NULL;
}
#endif

#if PYGLUE_INLINE_VALUES == 2
/* An object header of `type`, for the accessors, which read no more than the object's type. */
static PyObject stand_in_of(PyTypeObject* type) {
    PyObject stand_in;
    memset(&stand_in, 0, sizeof stand_in);
    Py_SET_TYPE(&stand_in, type);
    return stand_in;
}

/* The inline values of `obj` when they hold its attributes and no dict was made for it that
 * would have to hear of a store, else null. */
static PyDictValues* values_to_store(PyObject* obj) {
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES) ||
        _PyObject_GetManagedDict(obj) != NULL) {
        return NULL;
    }
    PyDictValues* values = _PyObject_InlineValues(obj);
    return values->valid ? values : NULL;
}
#endif

PyglueInlineLayout pyglue_inline_layout(void) {
    PyglueInlineLayout layout;
    memset(&layout, 0, sizeof layout);
#if PYGLUE_INLINE_VALUES == 1
    /* The word and its tag as _PyObject_DictOrValuesPointer and _PyDictOrValues_IsValues read
     * them; the step from word to array as the header's own accessors take it, on a stand-in. */
    /* Two, so that the tagged pointer to the second (one byte before it) stays inside them. */
    static PyDictValues stand_in[2];
    PyDictOrValues word;
    _PyDictOrValues_SetValues(&word, &stand_in[1]);
    layout.word_offset = -3 * (Py_ssize_t)sizeof(PyDictOrValues);
    layout.values_tag = 1;
    layout.values_delta = (char*)_PyDictOrValues_GetValues(word)->values - word.values;
    layout.key_count_offset = (Py_ssize_t)offsetof(PyDictKeysObject, dk_nentries);
#elif PYGLUE_INLINE_VALUES == 2
    /* The managed dict pointer as the header's accessor finds it, on a stand-in of a type
     * with a managed dict. */
    static PyTypeObject managed_type;
    managed_type.tp_flags = Py_TPFLAGS_MANAGED_DICT;
    PyObject stand_in = stand_in_of(&managed_type);
    layout.capacity_offset = (Py_ssize_t)offsetof(PyDictValues, capacity);
    layout.valid_offset = (Py_ssize_t)offsetof(PyDictValues, valid);
    layout.array_offset = (Py_ssize_t)offsetof(PyDictValues, values);
    layout.size_offset = (Py_ssize_t)offsetof(PyDictValues, size);
    layout.dict_offset = (char*)_PyObject_ManagedDictPointer(&stand_in) - (char*)&stand_in;
    layout.key_count_offset = (Py_ssize_t)offsetof(PyDictKeysObject, dk_nentries);
    /* Where the header's own helper puts the insertion order, on values of a stand-in: the
     * order is kept inline only where it is the byte array right after the slots. */
    enum { kCapacity = 3 };
    static union {
        PyDictValues values;
        unsigned char bytes[sizeof(PyDictValues) + kCapacity * sizeof(PyObject*) + kCapacity];
    } probe;
    memset(&probe, 0, sizeof probe);
    probe.values.capacity = kCapacity;
    probe.values.size = 1;
    _PyDictValues_AddToInsertionOrder(&probe.values, 2);
    const Py_ssize_t order = layout.array_offset + kCapacity * (Py_ssize_t)sizeof(PyObject*);
    layout.order_after_values = probe.values.size == 2 && probe.bytes[order + 1] == 2;
#endif
    return layout;
}

Py_ssize_t pyglue_inline_values_offset(PyTypeObject* type) {
#if PYGLUE_INLINE_VALUES == 2
    if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) ||
        !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        return -1;
    }
    PyObject stand_in = stand_in_of(type);
    return (char*)_PyObject_InlineValues(&stand_in) - (char*)&stand_in;
#else
    (void)type;
    return -1;
#endif
}

PyDictKeysObject* pyglue_shared_keys(PyTypeObject* type, Py_ssize_t* count) {
    *count = -1;
#if PYGLUE_INLINE_VALUES
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) &&
        PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyDictKeysObject* keys = ((PyHeapTypeObject*)type)->ht_cached_keys;
        if (keys != NULL && keys->dk_kind == DICT_KEYS_SPLIT) {
            *count = keys->dk_nentries;
            return keys;
        }
    }
#else
    (void)type;
#endif
    return NULL;
}

Py_ssize_t pyglue_shared_key_index(PyTypeObject* type, PyObject* name, Py_ssize_t* count,
                                   const PyDictKeysObject** keys_found) {
    PyDictKeysObject* keys = pyglue_shared_keys(type, count);
    *keys_found = keys;
    if (keys == NULL) {
        return -1;
    }
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    Py_ssize_t found = -1;
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].me_key;
        if (key == name) {
            found = i;
        } else if (key != NULL && PyUnicode_CheckExact(key) &&
                   PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
                   PyUnicode_Compare(key, name) == 0) {
            /* The interpreter's probe finds this one, where a look by identity does not. */
            *count = -1;
            return -1;
        }
    }
    return found;
}

PyObject* pyglue_check_function_result(PyThreadState* thread, PyObject* callable,
                                       PyObject* result) {
    return _Py_CheckFunctionResult(thread, callable, result, NULL);
}

int pyglue_dict_shares_inline_values(PyObject* dict) {
#if PYGLUE_INLINE_VALUES == 2
    const PyDictValues* values = ((PyDictObject*)dict)->ma_values;
    return values == NULL || values->embedded != 0;
#else
    (void)dict;
    return 0;
#endif
}

int pyglue_inline_store(PyObject* obj, Py_ssize_t index, PyObject* value, PyObject** old) {
#if PYGLUE_INLINE_VALUES == 1
    PyDictValues* values = values_of(obj);
    if (values == NULL) {
        return 0;
    }
#elif PYGLUE_INLINE_VALUES == 2
    PyDictValues* values = values_to_store(obj);
    if (values == NULL || index >= values->capacity) {
        return 0;
    }
#endif
#if PYGLUE_INLINE_VALUES
    *old = values->values[index];
    values->values[index] = Py_NewRef(value);
    if (*old == NULL) {
        _PyDictValues_AddToInsertionOrder(values, index);
    }
    return 1;
#else
    (void)obj;
    (void)index;
    (void)value;
    (void)old;
    return 0;
#endif
}
