/* The one read of the interpreter's own state that the C API has no call for: where the
 * interpreter keeps the callback of a dict watcher id. Written in C because the interpreter's
 * internal headers are C headers; everything version-bound about it is here. */
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_interp.h"

#include "pyglue/interpreter_state.h"

PyDict_WatchCallback* pyglue_dict_watcher_slot(int watcher_id) {
    if (watcher_id < 0 || watcher_id >= DICT_MAX_WATCHERS) {
        return NULL;
    }
    return &PyInterpreterState_Get()->dict_state.watchers[watcher_id];
}
