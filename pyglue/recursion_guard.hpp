// The recursion count native code keeps: held by the function type's calls and by comparisons
// that recurse into items, so it is no part of the entry-point boundary.
#pragma once

#include "pyglue/compat.hpp"
#include "pyglue/ref.hpp"

namespace pyglue {

// Holds one level of the interpreter's recursion count, as its own calls of C functions do, so
// that a cycle of calls through native code ends in RecursionError rather than a stack overflow.
class RecursionGuard {
  public:
    // `thread` is the calling thread's state. With room left, the count is kept here as
    // Py_EnterRecursiveCall keeps it, without its thread-state look-up; at the limit that call
    // decides and raises. No suffix: the message a Python function of the same definition gives.
    explicit RecursionGuard(PyThreadState* thread, const char* where = "") : thread_(thread) {
        if (compat::recursion_room(thread)) {
            compat::recursion_take(thread);
        } else if (Py_EnterRecursiveCall(where) != 0) {
            throw Error{};
        }
    }
    // What Py_LeaveRecursiveCall does, on the state at hand; nothing when the thread is being
    // ended from inside a call, whose thread state may already be freed (see thread_attached).
    ~RecursionGuard() {
        if (thread_attached()) {
            compat::recursion_give(thread_);
        }
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

  private:
    PyThreadState* thread_;
};

// What a call of a Python function holds: a level of the C count, as above, and one of the
// Python recursion count (sys.getrecursionlimit()). The module's functions stand for Python
// functions, so a cycle through them ends where the same cycle of Python functions would, and
// long before the native stack runs out however high the interpreter sets its C limit.
class FrameGuard {
  public:
    // The C level first, as RecursionGuard takes it, then the Python one.
    explicit FrameGuard(PyThreadState* thread) : thread_(thread) {
        if (compat::recursion_room(thread)) {
            compat::recursion_take(thread);
        } else if (Py_EnterRecursiveCall("") != 0) {
            throw Error{};
        }
        if (!compat::python_frame_enter(thread)) {
            compat::recursion_give(thread);
            throw Error{};
        }
    }
    // Both levels given back in the reverse order, under one question; nothing when the thread
    // is being ended from inside the call (see RecursionGuard).
    ~FrameGuard() {
        if (thread_attached()) {
            compat::python_frame_leave(thread_);
            compat::recursion_give(thread_);
        }
    }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

  private:
    PyThreadState* thread_;
};

}  // namespace pyglue
