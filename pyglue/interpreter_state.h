/* Reads of the interpreter's own state (interpreter_state.c), for C and C++ alike. */
#ifndef PYGLUE_INTERPRETER_STATE_H
#define PYGLUE_INTERPRETER_STATE_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the current interpreter keeps the callback registered for dict watcher `watcher_id`
 * (null when there is no such id). The slot stays put for the interpreter's life; another
 * extension's PyDict_ClearWatcher or PyDict_AddWatcher changes what it holds. */
PyDict_WatchCallback* pyglue_dict_watcher_slot(int watcher_id);

/* Non-zero once the runtime has begun to finalize (the finalizing thread's state): from then on
 * the interpreter ends any other thread that waits for the GIL. Read relaxed, as the interpreter
 * reads it. */
extern const volatile uintptr_t* const pyglue_runtime_finalizing;

/* Where `obj` keeps its dict (null when it has no place for one), without making the dict as
 * `obj.__dict__` would: `*made` is the dict, or null while there is none (a managed dict whose
 * attributes are still inline). What the slot holds equals a dict's address only while it is
 * that object's dict. */
PyObject** pyglue_dict_slot(PyObject* obj, PyObject** made);

#ifdef __cplusplus
}
#endif

#endif
