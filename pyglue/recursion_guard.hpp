// The recursion count native code keeps: held by the function type's calls and by comparisons
// that recurse into items, so it is no part of the entry-point boundary.
#pragma once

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
        if (thread->c_recursion_remaining > 0) {
            --thread->c_recursion_remaining;
        } else if (Py_EnterRecursiveCall(where) != 0) {
            throw Error{};
        }
    }
    // What Py_LeaveRecursiveCall does, on the state at hand; nothing when the thread is being
    // ended from inside a call, whose thread state may already be freed (see thread_attached).
    ~RecursionGuard() {
        if (thread_attached()) {
            ++thread_->c_recursion_remaining;
        }
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

  private:
    PyThreadState* thread_;
};

}  // namespace pyglue
