/* Reads of the interpreter's own state (interpreter_state.c), for C and C++ alike. */
#ifndef PYGLUE_INTERPRETER_STATE_H
#define PYGLUE_INTERPRETER_STATE_H

#include <Python.h>
#include <stdint.h>

/* Where the interpreter keeps an object's inline values, for the readers here and in
 * pyglue/compat.hpp: 1 for 3.12, behind a tagged pointer before the object; 2 from 3.13, inside the object
 * (PyDictValues: capacity, size, embedded and valid bytes, the values, then the insertion order
 * after values[capacity]), for 3.13 after the object's header, for types of that basic size
 * only, from 3.14 after the type's basic size. Each version's accessors say where. */
#if PY_VERSION_HEX >= 0x030D0000
#define PYGLUE_INLINE_VALUES 2
#elif PY_VERSION_HEX >= 0x030C0000
#define PYGLUE_INLINE_VALUES 1
#else
#define PYGLUE_INLINE_VALUES 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Where the current interpreter keeps the callback registered for dict watcher `watcher_id`
 * (null when there is no such id). The slot stays put for the interpreter's life; another
 * extension's PyDict_ClearWatcher or PyDict_AddWatcher changes what it holds. */
PyDict_WatchCallback* pyglue_dict_watcher_slot(int watcher_id);

/* Compares the layout facts that the readers here and pyglue/compat.hpp rely on with what the
 * running interpreter publishes of itself (_PyRuntime.debug_offsets from 3.13; on 3.12, which
 * publishes nothing, probes of the runtime's own pointers that read only inside _PyRuntime).
 * NULL when all agree, with *finalizing_word set to the word of _PyRuntime that is non-zero once
 * the runtime has begun to finalize (the finalizing thread's state): from then on the
 * interpreter ends any other thread that waits for the GIL. Otherwise which fact disagreed, and
 * *finalizing_word is left alone. */
const char* pyglue_check_layout(const volatile uintptr_t** finalizing_word);

/* 3.14 on: where a thread state keeps the soft limit of its machine stack, as an offset from its
 * address, checked on the calling thread against the interpreter's own answer; -1 before 3.14,
 * on a stack that does not grow down, or when the check fails. */
Py_ssize_t pyglue_stack_soft_limit_offset(void);

/* Where `obj` keeps its dict (null when it has no place for one), without making the dict as
 * `obj.__dict__` would: `*made` is the dict, or null while there is none (a managed dict whose
 * attributes are still inline). What the slot holds equals a dict's address only while it is
 * that object's dict. */
PyObject** pyglue_dict_slot(PyObject* obj, PyObject** made);

/* Where the inline values of an instance of a type with a managed dict are, so that a hot
 * path reads them with no call. The layout is the interpreter's build, fixed for the process,
 * and taken from its own headers.
 * 3.12: while its dict is not made, the word `word_offset` bytes from the object's address has
 * `values_tag` set, and the word plus `values_delta` is the array of its attributes, indexed as
 * the type's shared keys are; once the dict exists the tag is clear.
 * 3.13 on: the values are a block inside the object, `pyglue_inline_values_offset(type)` bytes
 * in; they hold the attributes while its byte at `valid_offset` is not 0, the array is at
 * `array_offset` and has as many slots as its byte at `capacity_offset` says. A first value
 * joins the insertion order: with `order_after_values` set, the byte at `size_offset` counts
 * the values, and the order is a byte array right after the values' slots. The managed dict
 * pointer is `dict_offset` bytes from the object.
 * Both: a type's shared keys keep their count `key_count_offset` bytes in. With `values_tag`
 * 0 (3.12) or every values offset -1 (3.13 on) no object has inline values that are read:
 * versions whose layout is not read here, or a layout that the interpreter's own description
 * of itself contradicts. */
typedef struct {
    Py_ssize_t word_offset;
    uintptr_t values_tag;
    Py_ssize_t values_delta;
    Py_ssize_t capacity_offset;
    Py_ssize_t valid_offset;
    Py_ssize_t array_offset;
    Py_ssize_t size_offset;
    int order_after_values;
    Py_ssize_t dict_offset;
    Py_ssize_t key_count_offset;
} PyglueInlineLayout;
PyglueInlineLayout pyglue_inline_layout(void);

/* 3.13 on: where the instances of `type` keep their inline values (a block of the layout
 * above), or -1 when they keep none. */
Py_ssize_t pyglue_inline_values_offset(PyTypeObject* type);

/* The shared keys of `type` (null when it has none), whose count the layout above locates, with
 * their count now in `*count` (-1 for none). */
PyDictKeysObject* pyglue_shared_keys(PyTypeObject* type, Py_ssize_t* count);
/* Where `name` (by identity) stands among the shared keys of `type`, whose instances keep
 * inline values: its index, or -1, with the keys in `*keys` (null for none). `*count` gets how
 * many keys they hold: a key is only ever added, so an unchanged count later means `name` is
 * still not among them; -1 when the keys cannot say (none, or a key equal to `name` that is
 * another object). */
Py_ssize_t pyglue_shared_key_index(PyTypeObject* type, PyObject* name, Py_ssize_t* count,
                                   const PyDictKeysObject** keys);

/* The interpreter's check of a call's result (3.13 on, where it is declared among the internal
 * headers): a result with an error set, or none without one, becomes SystemError naming
 * `callable`. */
PyObject* pyglue_check_function_result(PyThreadState* thread, PyObject* callable, PyObject* result);

/* Whether the values of `dict`, a dict with a split table, are an object's inline values
 * (3.13 on), which stores on the object change without telling the dict's watchers. Not 0
 * when the layout cannot say. */
int pyglue_dict_shares_inline_values(PyObject* dict);

/* The interpreter's store into the inline values of `obj` for a key already among the shared
 * keys: a new reference to `value` at `index`, a first value added to the instance's insertion
 * order. 1 when stored, with the old value (whose reference the caller lets go) or null in
 * `*old`; 0 when the object's inline values do not hold its attributes, or a dict made for it
 * would have to hear of the store (3.13 on). */
int pyglue_inline_store(PyObject* obj, Py_ssize_t index, PyObject* value, PyObject** old);

#ifdef __cplusplus
}
#endif

#endif
