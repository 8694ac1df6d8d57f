// The generic object operations: attributes, calls through vectorcall, truth, equality, notes
// and attributes on a raised exception. The module's logic calls the forms that take its
// function's Scope (scope.hpp), which give the same answers through the look-up cache.
#pragma once

#include <array>
#include <initializer_list>
#include <span>

#include "pyglue/compat.hpp"
#include "pyglue/ref.hpp"

namespace pyglue {

inline Ref getattr(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// obj.name, or null where the read raises AttributeError (then cleared), as getattr() with a
// default does it: a plain miss makes no exception object at all.
inline Ref getattr_or_null(PyObject* obj, PyObject* name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(obj, name, &value) < 0) {
        throw Error{};
    }
    return Ref::steal_or_null(value);
}

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    // PyObject_SetAttr interns the name and then calls the type's slot: an interned name goes
    // to the slot at once.
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name) != 0) {
        if (setattrofunc store = Py_TYPE(obj)->tp_setattro) {
            check(store(obj, name, value));
            return;
        }
    }
    check(PyObject_SetAttr(obj, name, value));
}

inline bool truthy(PyObject* obj) {
    // The singletons PyObject_IsTrue itself answers first, without the call.
    if (obj == Py_True) {
        return true;
    }
    if (obj == Py_False || obj == Py_None) {
        return false;
    }
    return check(PyObject_IsTrue(obj)) != 0;
}

// `left == right` or `left != right` for two exact tuples, as PyObject_RichCompare evaluates
// it (ops.cpp), on the calling thread's state when it is at hand.
Ref tuple_equality(PyObject* left, PyObject* right, int op, PyThreadState* thread = nullptr);

// `left <op> right` as the interpreter evaluates it, with no identity shortcut.
inline Ref compare(PyObject* left, PyObject* right, int op) {
    if ((op == Py_EQ || op == Py_NE) && PyTuple_CheckExact(left) && PyTuple_CheckExact(right)) {
        return tuple_equality(left, right, op);
    }
    return Ref::steal(PyObject_RichCompare(left, right, op));
}

inline Ref getitem(PyObject* obj, PyObject* key) {
    return Ref::steal(PyObject_GetItem(obj, key));
}

inline Py_ssize_t length(PyObject* obj) {
    const Py_ssize_t size = PyObject_Length(obj);
    if (size < 0) {
        throw Error{};
    }
    return size;
}

// The built-in float(): a float passes unchanged, strings and bytes are parsed.
inline Ref to_float(PyObject* obj) {
    // PyNumber_Float hands an exact float back as it is.
    if (PyFloat_CheckExact(obj)) {
        return Ref::borrow(obj);
    }
    return Ref::steal(PyNumber_Float(obj));
}
// The same for a value already held: an exact float is handed on as it is.
inline Ref to_float(Ref value) {
    if (PyFloat_CheckExact(value.get())) {
        return value;
    }
    return Ref::steal(PyNumber_Float(value.get()));
}

// left - right, as the binary operator; two exact floats subtracted directly, as float's own
// subtraction does it.
inline Ref subtract(PyObject* left, PyObject* right) {
    if (PyFloat_CheckExact(left) && PyFloat_CheckExact(right)) {
        return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(left) - PyFloat_AS_DOUBLE(right)));
    }
    return Ref::steal(PyNumber_Subtract(left, right));
}

// The number conversion of the C API: numbers only, a string is a TypeError.
inline double as_double(PyObject* obj) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        throw Error{};
    }
    return value;
}

// Unpacks exactly `N` items from an iterable, with the interpreter's errors for anything else.
template <std::size_t N>
std::array<Ref, N> unpack(PyObject* obj) {
    std::array<Ref, N> items;
    if ((PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) &&
        Py_SIZE(obj) == static_cast<Py_ssize_t>(N)) {
        PyObject** source =
            PyTuple_CheckExact(obj) ? &PyTuple_GET_ITEM(obj, 0) : &PyList_GET_ITEM(obj, 0);
        for (std::size_t i = 0; i < N; ++i) {
            items[i] = Ref::borrow(source[i]);
        }
        return items;
    }
    PyObject* iterator = PyObject_GetIter(obj);
    if (iterator == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr &&
            !PySequence_Check(obj)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj)->tp_name);
        }
        throw Error{};
    }
    Ref owned_iterator = Ref::steal(iterator);
    for (std::size_t i = 0; i < N; ++i) {
        items[i] = Ref::steal_or_null(PyIter_Next(iterator));
        if (!items[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected %zu, got %zu)", N, i);
            }
            throw Error{};
        }
    }
    Ref extra = Ref::steal_or_null(PyIter_Next(iterator));
    if (extra) {
        if (compat::kUnpackCountsExactContainers &&
            (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj))) {
            const Py_ssize_t size = PyDict_CheckExact(obj) ? PyDict_GET_SIZE(obj) : Py_SIZE(obj);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", N,
                         size);
        } else {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        }
        throw Error{};
    }
    if (PyErr_Occurred()) {
        throw Error{};
    }
    return items;
}

inline Ref new_float(double value) {
    return Ref::steal(PyFloat_FromDouble(value));
}

// A new tuple holding `items` (borrowed pointers; the tuple takes its own references). Containers
// are made only once every item exists: the collector tracks them from creation, so code that
// ran while one was being filled could find its empty slots through gc.get_objects().
inline Ref tuple_of(std::span<PyObject* const> items) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (PyObject* item : items) {
        PyTuple_SET_ITEM(tuple.get(), index++, Py_NewRef(item));
    }
    return tuple;
}
inline Ref tuple_of(std::initializer_list<PyObject*> items) {
    return tuple_of(std::span<PyObject* const>(items.begin(), items.size()));
}

// A new list holding `items`, made as tuple_of makes a tuple.
inline Ref list_of(std::initializer_list<PyObject*> items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (PyObject* item : items) {
        PyList_SET_ITEM(list.get(), index++, Py_NewRef(item));
    }
    return list;
}

// f(args...) with positional arguments only.
template <class... Args>
Ref call(PyObject* callable, const Args&... args) {
    // Slot 0 is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    std::array<PyObject*, sizeof...(Args) + 1> stack{nullptr, pointer_of(args)...};
    return Ref::steal(PyObject_Vectorcall(
        callable, stack.data() + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The vectorcall arguments of f(positional..., **dict(zip(kwnames, keyword values))): `args`
// holds the positional values followed by one value per name in `kwnames` (a tuple of str).
class KeywordCallStack {
  public:
    KeywordCallStack(std::initializer_list<PyObject*> args, PyObject* kwnames) {
        std::size_t count = 0;
        for (PyObject* arg : args) {
            slots_[++count] = arg;
        }
        const auto keywords = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
        nargsf_ = (count - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    }
    PyObject* const* args() const noexcept { return slots_.data() + 1; }
    std::size_t nargsf() const noexcept { return nargsf_; }

  private:
    // Slot 0 is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    std::array<PyObject*, 9> slots_{};
    std::size_t nargsf_ = 0;
};

inline Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    const KeywordCallStack stack(args, kwnames);
    return Ref::steal(PyObject_Vectorcall(callable, stack.args(), stack.nargsf(), kwnames));
}

// obj.name(args...), looked up on the object at the call as `obj.name(...)` would be.
template <class... Args>
Ref call_method(PyObject* obj, PyObject* name, const Args&... args) {
    std::array<PyObject*, sizeof...(Args) + 1> stack{obj, pointer_of(args)...};
    return Ref::steal(PyObject_VectorcallMethod(
        name, stack.data(), (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.get(key, default). For an exact dict, whose `get` cannot be replaced, the look-up is made
// directly: the same hashing and comparison, without the method call.
inline Ref mapping_get(PyObject* obj, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(obj)) {
        if (PyObject* value = PyDict_GetItemWithError(obj, key)) {
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) {
            throw Error{};
        }
        return Ref::borrow(fallback);
    }
    static StaticName get_name{"get"};
    return call_method(obj, get_name.get(), key, fallback);
}

// Adds a note to the exception being raised (as its add_note() would); a note that cannot be
// added is dropped, never the exception. Not noexcept: add_note() may be Python code.
void add_note_to_raised(const char* text);

// Sets `attribute` of the exception being raised to `value`, as the interpreter sets a
// NameError's name; an attribute that cannot be set is dropped, never the exception. Not
// noexcept, for the same reason.
void set_attribute_on_raised(StaticName& attribute, PyObject* value);

}  // namespace pyglue
