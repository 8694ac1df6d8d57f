/* Frames for the calls of native functions: the part that reads the interpreter's frame layout,
 * from its internal headers (C headers). The frame data of a frame object made by PyFrame_New
 * lives inside it and is owned by it; linking that data into the thread's chain of frames for
 * the length of a call shows the call to everything that asks the thread for its current frame,
 * with no frame data of the thread's own to give back. */
#define Py_BUILD_CORE 1
#include <Python.h>

#include "pyglue/native_frames.h"

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x03100000
#include "internal/pycore_frame.h"
#include "internal/pycore_runtime.h"
#define PYGLUE_LINKS_FRAMES 1
#if PY_VERSION_HEX >= 0x030D0000
#define CURRENT_FRAME(thread) ((thread)->current_frame)
#else
#define CURRENT_FRAME(thread) ((thread)->cframe->current_frame)
#endif
#else
#define PYGLUE_LINKS_FRAMES 0
#endif

int pyglue_frame_layout_agrees(void) {
#if PYGLUE_LINKS_FRAMES && PY_VERSION_HEX >= 0x030D0000
    const _Py_DebugOffsets* published = &_PyRuntime.debug_offsets;
    return published->thread_state.current_frame == offsetof(PyThreadState, current_frame) &&
           published->interpreter_frame.previous == offsetof(_PyInterpreterFrame, previous) &&
           published->interpreter_frame.owner == offsetof(_PyInterpreterFrame, owner);
#else
    return PYGLUE_LINKS_FRAMES;
#endif
}

int pyglue_frame_link(PyThreadState* thread, PyFrameObject* frame) {
#if PYGLUE_LINKS_FRAMES
    _PyInterpreterFrame* data = frame->f_frame;
    if (data->owner != FRAME_OWNED_BY_FRAME_OBJECT || data->previous != NULL ||
        data->frame_obj != NULL) {
        return 0;
    }
    data->previous = CURRENT_FRAME(thread);
    /* Asked for its frame object, the data answers with this one rather than making a second
     * over the same data; a reference of its own, as the collector visits it. */
    data->frame_obj = (PyFrameObject*)Py_NewRef(frame);
    CURRENT_FRAME(thread) = data;
    return 1;
#else
    (void)thread;
    (void)frame;
    return 0;
#endif
}

int pyglue_frame_unlink(PyThreadState* thread, PyFrameObject* frame) {
#if PYGLUE_LINKS_FRAMES
    _PyInterpreterFrame* data = frame->f_frame;
    CURRENT_FRAME(thread) = data->previous;
    data->previous = NULL;
    data->frame_obj = NULL;
    Py_DECREF(frame);
    if (Py_REFCNT(frame) == 1) {
        return pyglue_frame_reusable(frame);
    }
    if (frame->f_back == NULL) {
        /* What the interpreter does for a finished frame that is still held: the back link goes
         * from the chain to the frame object below. A frame object that cannot be made costs the
         * link, never an error. */
        PyObject* raised = PyErr_GetRaisedException();
        frame->f_back = PyThreadState_GetFrame(thread);
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
    }
    return 0;
#else
    (void)thread;
    (void)frame;
    return 0;
#endif
}

int pyglue_frame_reusable(PyFrameObject* frame) {
#if PYGLUE_LINKS_FRAMES
    const _PyInterpreterFrame* data = frame->f_frame;
    int pristine = Py_REFCNT(frame) == 1 && frame->f_back == NULL && frame->f_trace == NULL &&
                   frame->f_lineno == 0 && frame->f_trace_lines == 1 &&
                   frame->f_trace_opcodes == 0 && data->f_locals == NULL &&
                   data->previous == NULL && data->frame_obj == NULL;
#if PY_VERSION_HEX >= 0x030D0000
    pristine = pristine && frame->f_extra_locals == NULL && frame->f_locals_cache == NULL;
#else
    pristine = pristine && frame->f_fast_as_locals == 0;
#endif
    return pristine;
#else
    (void)frame;
    return 0;
#endif
}
