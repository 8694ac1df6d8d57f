/* The reads of the interpreter's own state that the C API has no call for: where the interpreter
 * keeps the callback of a dict watcher id, where an object keeps its dict when it has one, and
 * whether the runtime has begun to finalize. Written in C because the interpreter's internal
 * headers are C headers; what is version-bound about them is here, the C side of
 * pyglue/compat.hpp, which says why each read is needed. */
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_dict.h"
#include "internal/pycore_interp.h"
#include "internal/pycore_object.h"
#include "internal/pycore_runtime.h"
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

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define PYGLUE_INLINE_VALUES 1
#else
#define PYGLUE_INLINE_VALUES 0
#endif

#if PYGLUE_INLINE_VALUES
static PyDictValues* values_of(PyObject* obj) {
    PyDictOrValues dict_or_values = *_PyObject_DictOrValuesPointer(obj);
    return _PyDictOrValues_IsValues(dict_or_values) ? _PyDictOrValues_GetValues(dict_or_values)
                                                    : NULL;
}
#endif

PyglueInlineLayout pyglue_inline_layout(void) {
    PyglueInlineLayout layout = {0, 0, 0, 0};
#if PYGLUE_INLINE_VALUES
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
#endif
    return layout;
}

static PyDictKeysObject* shared_keys(PyTypeObject* type) {
#if PYGLUE_INLINE_VALUES
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) &&
        PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyDictKeysObject* keys = ((PyHeapTypeObject*)type)->ht_cached_keys;
        if (keys != NULL && keys->dk_kind == DICT_KEYS_SPLIT) {
            return keys;
        }
    }
#else
    (void)type;
#endif
    return NULL;
}

Py_ssize_t pyglue_shared_key_count(PyTypeObject* type) {
    PyDictKeysObject* keys = shared_keys(type);
    return keys != NULL ? keys->dk_nentries : -1;
}

PyDictKeysObject* pyglue_shared_keys(PyTypeObject* type) {
    return shared_keys(type);
}

Py_ssize_t pyglue_shared_key_index(PyTypeObject* type, PyObject* name, Py_ssize_t* count) {
    PyDictKeysObject* keys = shared_keys(type);
    *count = -1;
    if (keys == NULL) {
        return -1;
    }
    *count = keys->dk_nentries;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        if (entries[i].me_key == name) {
            return i;
        }
    }
    return -1;
}

int pyglue_inline_store(PyObject* obj, Py_ssize_t index, PyObject* value, PyObject** old) {
#if PYGLUE_INLINE_VALUES
    PyDictValues* values = values_of(obj);
    if (values == NULL) {
        return 0;
    }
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
