// Owning handle for a Python object reference, and the exception that says "a Python error is
// set". The module's logic never balances reference counts by hand: every new reference lands in
// a Ref, and every failed C API call becomes a thrown Error that the function boundary (see
// boundary.hpp) turns back into a NULL return with the error still set. Inside this layer counts
// are kept by hand only where the interpreter's ownership rules ask for it (a type's slots, what
// a container is handed, the interpreter's own structures); scripts/static_checks.sh names the
// files that may, and fails on any other.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <source_location>
#include <utility>

#include "pyglue/compat.hpp"
#include "pyglue/runtime_local.hpp"

namespace pyglue {

// Debug and sanitizer builds check, where an Error is thrown, that an error really is set.
#if !defined(NDEBUG) || defined(PYGLUE_CHECKED)
#define PYGLUE_CHECKS_THROWS 1
inline constexpr bool kCheckedBuild = true;
using Site = std::source_location;
#else
inline constexpr bool kCheckedBuild = false;
// Nothing to record: the check is compiled out.
struct Site {
    static constexpr Site current() noexcept { return {}; }
};
#endif

// Thrown when the CPython error indicator is set. It carries nothing itself: the exception
// object stays in the interpreter, so it reaches the caller unchanged.
struct Error {
    // A throw with no error set would surface far away, as the interpreter's generic "returned
    // NULL without setting an exception"; checked builds name the throwing site instead.
    explicit Error([[maybe_unused]] Site where = Site::current()) noexcept {
#ifdef PYGLUE_CHECKS_THROWS
        if (PyErr_Occurred() == nullptr) {
            PyErr_Format(
                PyExc_SystemError, "native code at %s:%u (%s) failed without setting an error",
                where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
        }
#endif
    }
};

// Whether the calling thread may touch the interpreter's objects. It may not while the
// interpreter ends it from inside a call (a daemon thread that wakes after finalization began is
// ended with pthread_exit, its stack unwound with no thread state and no GIL): references held by
// the frames it unwinds are then left as the interpreter leaves its own frames' references, since
// touching a count from there would race with the finalizing thread. Before finalization every
// thread running native code holds the GIL, and one load says so; only after it is the thread
// state asked. Where the interpreter unwinds no such thread (compat::kFinalizingUnwindsThreads),
// a thread running native code always holds the GIL, and nothing is asked.
inline bool thread_attached() noexcept {
    if constexpr (!compat::kFinalizingUnwindsThreads) {
        return true;
    }
#if !PYGLUE_PUBLIC_API
    return !compat::runtime_finalizing() || compat::thread_state_or_null() != nullptr;
#else
    if constexpr (compat::kFinalizingAsked) {
        return !compat::is_finalizing() || compat::thread_state_or_null() != nullptr;
    }
    // Without a public finalizing check, whether this thread holds the GIL is the answer.
    return PyGILState_Check() != 0;
#endif
}

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(Py_XNewRef(other.ptr_)) {}
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    // May throw: a release can run a finaliser, and the interpreter may end a daemon thread
    // from inside it (see thread_attached); that unwind must pass, not abort the process.
    // NOLINTNEXTLINE(performance-noexcept-destructor)
    ~Ref() noexcept(false) {
        // Attached first: reading the count of an object that the finalizing thread may be
        // freeing is itself a race, immortal or not.
        if (ptr_ != nullptr && thread_attached()) {
            Py_DECREF(ptr_);
        }
    }

    // Copy and swap: the new reference is stored first and the old one goes only when `other`
    // dies, after the store, so a finalizer that the release runs already sees the new value.
    // Not noexcept, as the release may unwind (see the destructor).
    Ref& operator=(Ref other) {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    // Takes over a new reference; a null one means the call that made it failed.
    static Ref steal(PyObject* ptr, Site where = Site::current()) {
        if (ptr == nullptr) {
            throw Error{where};
        }
        return Ref(ptr);
    }
    // Takes over a new reference that may legitimately be null.
    static Ref steal_or_null(PyObject* ptr) noexcept { return Ref(ptr); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* ptr) noexcept { return Ref(Py_XNewRef(ptr)); }

    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

  private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

// A C API status: negative means the call failed and set the error.
inline int check(int status, Site where = Site::current()) {
    if (status < 0) {
        throw Error{where};
    }
    return status;
}

// A fixed name the layer itself looks up, interned on first use and kept for the runtime that
// made it (runtime_local.hpp). Fresh, uninterned name strings would each take a slot of the
// interpreter's type-attribute cache, which keeps them alive.
class StaticName {
  public:
    constexpr explicit StaticName(const char* text) noexcept : text_(text) {}

    // The name, or null with the error set.
    PyObject* get_or_null() noexcept {
        if (object_ == nullptr) {
            if (!forget_at_runtime_end(forget_all)) {
                return nullptr;
            }
            object_ = PyUnicode_InternFromString(text_);
            if (object_ != nullptr) {
                next_ = made_;
                made_ = this;
            }
        }
        return object_;
    }
    PyObject* get() {
        PyObject* name = get_or_null();
        if (name == nullptr) {
            throw Error{};
        }
        return name;
    }

  private:
    // Every name made in the current runtime, forgotten together when it ends.
    static void forget_all() noexcept {
        for (StaticName* name = std::exchange(made_, nullptr); name != nullptr;) {
            name->object_ = nullptr;
            name = std::exchange(name->next_, nullptr);
        }
    }

    const char* text_;
    PyObject* object_ = nullptr;
    StaticName* next_ = nullptr;
    static inline StaticName* made_ = nullptr;
};

// Lets helpers take either a borrowed pointer or a Ref.
inline PyObject* pointer_of(PyObject* ptr) noexcept {
    return ptr;
}
inline PyObject* pointer_of(const Ref& ref) noexcept {
    return ref.get();
}

}  // namespace pyglue
