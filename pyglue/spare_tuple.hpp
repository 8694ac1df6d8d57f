// A tuple that a cycle makes again and again, kept for the next cycle once no one else holds it
// and filled anew in place. A kept tuple is referenced by nothing the interpreter can reach (and
// untracked by the collector), so it cannot be told from a new one; the cycle skips making the
// tuple and its float items and freeing them. The interpreter keeps the result tuples of zip()
// and enumerate() the same way, and refills a float that only the operation at hand holds.
#pragma once

#include <utility>

#include "pyglue/ref.hpp"

namespace pyglue {

class SpareTuple {
  public:
    constexpr SpareTuple() noexcept = default;
    SpareTuple(const SpareTuple&) = delete;
    SpareTuple& operator=(const SpareTuple&) = delete;
    // Lets its tuple go with the state that owns it (a module load's), as the same Python code
    // lets its tuple go when its cycle ends: nothing outlives the load.
    ~SpareTuple() {
        if (kept_ != nullptr && thread_attached()) {
            Py_DECREF(kept_);
        }
    }

    // A tuple of `size` items to fill, tracked by the collector as a new one is from its
    // creation: the kept one (its items as they were, to be replaced) or a new one (items null).
    // Every item is set with set_item or set_float_item before the tuple is shown to anyone, and
    // meanwhile nothing runs code but the release of a replaced item, which cannot reach it; the
    // collector runs only where the interpreter's loop checks for it, never in between.
    Ref take(Py_ssize_t size) {
        if (kept_ != nullptr && PyTuple_GET_SIZE(kept_) == size) {
            PyObject_GC_Track(kept_);
            return Ref::steal(std::exchange(kept_, nullptr));
        }
        return Ref::steal(PyTuple_New(size));
    }
    // Keeps `tuple` for the next take when the caller's reference is its last and it holds only
    // plain numbers; else lets it go. Any other item may have a finalizer or weak references, and
    // keeping it would change when it goes.
    void keep(Ref tuple) {
        PyObject* candidate = tuple.get();
        if (kept_ == nullptr && Py_REFCNT(candidate) == 1 && PyTuple_CheckExact(candidate) &&
            holds_only_plain_numbers(candidate)) {
            PyObject_GC_UnTrack(candidate);
            kept_ = tuple.release();
        }
    }

  private:
    // Exact floats and ints and the two bools: let go of, they run no code, and nothing can
    // watch them go.
    static bool holds_only_plain_numbers(PyObject* tuple) noexcept {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
            PyObject* item = PyTuple_GET_ITEM(tuple, i);
            if (!PyFloat_CheckExact(item) && !PyLong_CheckExact(item) && !PyBool_Check(item)) {
                return false;
            }
        }
        return true;
    }

    PyObject* kept_ = nullptr;
};

// Sets item `index` of a tuple being filled (SpareTuple::take) to `item`, letting go of the item
// there before, last, as a store does.
inline void set_item(PyObject* tuple, Py_ssize_t index, Ref item) {
    PyObject* old = PyTuple_GET_ITEM(tuple, index);
    PyTuple_SET_ITEM(tuple, index, item.release());
    Py_XDECREF(old);
}

// The same with a float of `value`: the float there is refilled when the tuple alone holds it.
inline void set_float_item(PyObject* tuple, Py_ssize_t index, double value) {
    PyObject* old = PyTuple_GET_ITEM(tuple, index);
    if (old != nullptr && PyFloat_CheckExact(old) && Py_REFCNT(old) == 1) {
        reinterpret_cast<PyFloatObject*>(old)->ob_fval = value;
        return;
    }
    set_item(tuple, index, Ref::steal(PyFloat_FromDouble(value)));
}

// The same with an int of `value`: an equal int there is kept when the tuple alone holds it.
inline void set_size_item(PyObject* tuple, Py_ssize_t index, Py_ssize_t value) {
    PyObject* old = PyTuple_GET_ITEM(tuple, index);
    if (old != nullptr && PyLong_CheckExact(old) && Py_REFCNT(old) == 1) {
        // An exact int converts without an error; one out of range reports overflow.
        int overflow = 0;
        if (PyLong_AsLongLongAndOverflow(old, &overflow) == value && overflow == 0) {
            return;
        }
    }
    set_item(tuple, index, Ref::steal(PyLong_FromSsize_t(value)));
}

}  // namespace pyglue
