/* Frames for the calls of native functions (native_frames.c), for C and C++ alike. */
#ifndef PYGLUE_NATIVE_FRAMES_H
#define PYGLUE_NATIVE_FRAMES_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes `frame` (a frame object from PyFrame_New, which owns its frame data, and in no chain) the
 * thread's current frame, as the call of a Python function makes its own: the warnings machinery
 * (the registry and module of a warning), sys._getframe and PyEval_GetGlobals then see the
 * native function's globals. 1 when linked; 0 when this interpreter's frames are not linked here
 * (a version whose layout this file does not read), and nothing changed. */
int pyglue_frame_link(PyThreadState* thread, PyFrameObject* frame);

/* Undoes pyglue_frame_link once the call is over, with the frame the current one again. A frame
 * that someone else still holds (a traceback, a host's sys._getframe()) is left as the
 * interpreter leaves the frame of a finished call: its f_back is the frame below. Returns
 * pyglue_frame_reusable(frame), asked in the same pass. */
int pyglue_frame_unlink(PyThreadState* thread, PyFrameObject* frame);

/* Whether the running interpreter lays frames out as the headers of this build say (3.13 on: its
 * published layout, _PyRuntime.debug_offsets; 3.12 publishes none, and its version fixes the
 * layout). 0 where frames are not linked here at all. */
int pyglue_frame_layout_agrees(void);

/* Whether `frame`, held by the caller alone and unlinked, is as PyFrame_New made it (no
 * back link, trace function or locals), so that the next call may link it again. */
int pyglue_frame_reusable(PyFrameObject* frame);

#ifdef __cplusplus
}
#endif

#endif
