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
    // decides and raises. `where` is the suffix the interpreter adds to its message; none for
    // the message a Python function of the same definition gives.
    explicit RecursionGuard(PyThreadState* thread, const char* where = "") : thread_(thread) {
        if (compat::call_room(thread)) {
            compat::recursion_take(thread);
        } else if (!compat::recursion_enter(1, where)) {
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

// What a call of a Python function holds: the C levels the interpreter's evaluation loop takes
// when C code enters a Python function (compat::kFrameCLevels), as above, and one level of the
// Python recursion count (sys.getrecursionlimit()). The module's functions stand for Python
// functions, so a cycle through them ends where the same cycle of Python functions would, and
// before the native stack runs out however high the interpreter sets its limits
// (compat::recursion_enter).
class FrameGuard {
  public:
    // The C levels first, as RecursionGuard takes them, then the Python one.
    explicit FrameGuard(PyThreadState* thread) : thread_(thread) {
        constexpr int kLevels = compat::kFrameCLevels;
        if (compat::call_room(thread, kLevels)) {
            compat::recursion_take(thread, kLevels);
        } else if (!compat::recursion_enter(kLevels, "")) {
            throw Error{};
        }
        if (!compat::python_frame_enter(thread)) {
            compat::recursion_give(thread, kLevels);
            throw Error{};
        }
    }
    // Both levels given back in the reverse order, under one question; nothing when the thread
    // is being ended from inside the call (see RecursionGuard).
    ~FrameGuard() {
        if (thread_attached()) {
            compat::python_frame_leave(thread_);
            compat::recursion_give(thread_, compat::kFrameCLevels);
        }
    }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

  private:
    PyThreadState* thread_;
};

}  // namespace pyglue
