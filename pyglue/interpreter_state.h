/* Reads of the interpreter's own state (interpreter_state.c), for C and C++ alike. */
#ifndef PYGLUE_INTERPRETER_STATE_H
#define PYGLUE_INTERPRETER_STATE_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the current interpreter keeps the callback registered for dict watcher `watcher_id`
 * (null when there is no such id). The slot stays put for the interpreter's life; another
 * extension's PyDict_ClearWatcher or PyDict_AddWatcher changes what it holds. */
PyDict_WatchCallback* pyglue_dict_watcher_slot(int watcher_id);

#ifdef __cplusplus
}
#endif

#endif
