// The operations the module's logic is written in: the forms of getattr, setattr, call,
// call_kw, call_method, mapping_get and compare that take the calling function's Scope. Each
// gives exactly what its generic counterpart in ops.hpp gives; getattr, setattr, call_method,
// mapping_get and Scope::lookup answer from the load's look-up cache (lookup_cache.hpp) where it
// can vouch for the answer, call and call_kw only use the thread state at hand.
//
// They keep the generic names on purpose, since they give the generic answers: the first
// argument says which form runs. `getattr(scope, obj, name)` is this one, `getattr(obj, name)`
// the one in ops.hpp, and a search for `getattr(scope` finds every use of the cached form.
#pragma once

#include <array>
#include <initializer_list>

#include "pyglue/lookup_cache.hpp"
#include "pyglue/ops.hpp"

namespace pyglue {

// Where a function resolves global names: its module namespace, then the interpreter's builtins.
struct Scope {
    PyObject* globals;   // borrowed: the module's __dict__
    PyObject* builtins;  // borrowed: the builtins namespace (a dict, or any mapping)
    // The load's cache over these two (lookup_cache.hpp), or null: generic look-ups only.
    LookupCache* cache = nullptr;
    // The calling thread's state, or null: calls look it up themselves.
    PyThreadState* thread = nullptr;
    // What the module keeps for this load (FunctionContext::state), or null.
    void* state = nullptr;

    // The value bound to `name`, or the interpreter's own NameError (defined below, so that a
    // cached answer costs no call).
    template <CacheName Name>
    [[gnu::always_inline]] Ref lookup(Name name) const;
    // The same without the cache (scope.cpp).
    Ref lookup_generic(PyObject* name) const;
};

// compare() on the thread state at hand. With room under the recursion limit, the generic
// comparison of two exact str or two exact floats runs only their type's own comparison, which
// cannot defer to the other operand; that comparison is made here directly.
inline Ref compare(const Scope& scope, PyObject* left, PyObject* right, int op) {
    PyThreadState* thread = scope.thread;
    if (thread != nullptr && compat::recursion_room(thread)) {
        if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) {
            return Ref::steal(PyUnicode_RichCompare(left, right, op));
        }
        if (PyFloat_CheckExact(left) && PyFloat_CheckExact(right)) {
            const double a = PyFloat_AS_DOUBLE(left);
            const double b = PyFloat_AS_DOUBLE(right);
            bool result = false;
            switch (op) {
                case Py_EQ:
                    result = a == b;
                    break;
                case Py_NE:
                    result = a != b;
                    break;
                case Py_LT:
                    result = a < b;
                    break;
                case Py_LE:
                    result = a <= b;
                    break;
                case Py_GT:
                    result = a > b;
                    break;
                default:
                    result = a >= b;
                    break;
            }
            return Ref::borrow(result ? Py_True : Py_False);
        }
    }
    if ((op == Py_EQ || op == Py_NE) && PyTuple_CheckExact(left) && PyTuple_CheckExact(right)) {
        return tuple_equality(left, right, op, thread);
    }
    return Ref::steal(PyObject_RichCompare(left, right, op));
}

namespace detail {

// The vectorcall function of the module's own functions (function.cpp), and the same call made
// on the calling thread's state, given: a call from one of them to another then needs no
// thread-state look-up.
PyObject* native_function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                     PyObject* kwnames);
// `caller_globals` are those of the module's function that makes the call, which holds the
// callable for it (detail::vectorcall), or null for a call from elsewhere.
PyObject* native_function_call_on(PyThreadState* thread, PyObject* self, PyObject* const* args,
                                  std::size_t nargsf, PyObject* kwnames,
                                  PyObject* caller_globals = nullptr);

// callable(*args) as PyObject_Vectorcall makes it, on a thread state already at hand. The
// callable comes as a Ref: what is called is held for the length of the call, as the
// interpreter holds it, since the call may unbind it from wherever it was found (a method
// replaced on its class from inside its own call).
inline Ref vectorcall(const Scope& scope, const Ref& callable, PyObject* const* args,
                      std::size_t nargsf, PyObject* kwnames) {
    return Ref::steal(compat::vectorcall_on(scope.thread, callable.get(), args, nargsf, kwnames,
                                            native_function_vectorcall, native_function_call_on,
                                            scope.globals));
}

}  // namespace detail

template <CacheName Name>
[[gnu::always_inline]] inline Ref Scope::lookup(Name name) const {
    if (cache != nullptr) {
        if (PyObject* found = cache->global(name)) {
            return Ref::borrow(found);
        }
    }
    return lookup_generic(name);
}

template <CacheName Name>
[[gnu::always_inline]] inline Ref getattr(const Scope& scope, PyObject* obj, Name name) {
    if (scope.cache != nullptr) {
        if (PyObject* value = scope.cache->read(obj, name)) {
            return Ref::borrow(value);
        }
    }
    return getattr(obj, name);
}

template <CacheName Name>
[[gnu::always_inline]] inline void setattr(const Scope& scope, PyObject* obj, Name name,
                                           PyObject* value) {
    if (scope.cache != nullptr) {
        PyObject* old = nullptr;
        if (const int stored = scope.cache->store(obj, name, value, &old)) {
            // Let go last, as the generic store does: a finaliser may run code.
            Py_XDECREF(old);
            check(stored);
            return;
        }
    }
    setattr(obj, name, value);
}

template <class... Args>
Ref call(const Scope& scope, const Ref& callable, const Args&... args) {
    std::array<PyObject*, sizeof...(Args) + 1> stack{nullptr, pointer_of(args)...};
    return detail::vectorcall(scope, callable, stack.data() + 1,
                              sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

inline Ref call_kw(const Scope& scope, const Ref& callable, std::initializer_list<PyObject*> args,
                   PyObject* kwnames) {
    const KeywordCallStack stack(args, kwnames);
    return detail::vectorcall(scope, callable, stack.args(), stack.nargsf(), kwnames);
}

// obj.name(args...) as PyObject_VectorcallMethod resolves it: a method descriptor found on the
// type is called unbound, with `obj` first.
template <CacheName Name, class... Args>
Ref call_method(const Scope& scope, PyObject* obj, Name name, const Args&... args) {
    constexpr std::size_t count = sizeof...(Args);
    std::array<PyObject*, count + 1> stack{obj, pointer_of(args)...};
    if (scope.cache != nullptr) {
        using Call = AttributeRule::Call;
        PyObject* value = nullptr;
        PyObject* descr = nullptr;
        const Call call = scope.cache->method(obj, name, &value, &descr);
        Ref callable;
        switch (call) {
            case Call::generic:
                break;
            case Call::value:
                callable = Ref::borrow(value);
                break;
            case Call::unbound:
                return detail::vectorcall(scope, Ref::borrow(descr), stack.data(), count + 1,
                                          nullptr);
            case Call::bound: {
                Ref held = Ref::borrow(descr);
                callable = Ref::steal(Py_TYPE(descr)->tp_descr_get(
                    descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
                break;
            }
            case Call::descr:
                callable = Ref::borrow(descr);
                break;
        }
        if (callable) {
            return detail::vectorcall(scope, callable, stack.data() + 1,
                                      count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        }
    }
    return Ref::steal(PyObject_VectorcallMethod(
        name, stack.data(), (count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// descr(self, arg) for a method descriptor of one argument whose type check `self` passes, as
// its vectorcall function makes the call: with `function`, its C function (or null), and the
// thread state at hand, that function is called within one level of the C recursion count and
// the result checked, as there; otherwise through the descriptor (scope.cpp).
Ref call_one_argument_method(const Scope& scope, PyObject* descr, PyCFunction function,
                             PyObject* self, PyObject* arg);

// obj[key], as getitem in ops.hpp. Where the cache says the subscript calls dict's own
// __getitem__ (an instance of a dict subclass that keeps it), the method is called as the
// type's slot calls what it looks up, unbound with `obj` first, without the look-up.
inline Ref getitem(const Scope& scope, PyObject* obj, PyObject* key) {
    if (scope.cache != nullptr && !PyDict_CheckExact(obj) && PyDict_Check(obj)) {
        if (PyObject* method = scope.cache->dict_subscript_method(obj)) {
            return call_one_argument_method(scope, method, scope.cache->dict_getitem_function(),
                                            obj, key);
        }
    }
    return getitem(obj, key);
}

Ref mapping_get_slow(const Scope& scope, PyObject* obj, PyObject* key, PyObject* fallback);

// obj.get(key, default), as mapping_get in ops.hpp: an exact dict's item through the cache, any
// other mapping's method looked up through it.
template <CacheName Name>
inline Ref mapping_get(const Scope& scope, PyObject* obj, Name key, PyObject* fallback) {
    if (scope.cache != nullptr && PyDict_CheckExact(obj)) {
        if (const ItemEntry* item = scope.cache->item(obj, key)) {
            return Ref::borrow(item->value != nullptr ? item->value : fallback);
        }
    }
    return mapping_get_slow(scope, obj, key, fallback);
}

// mapping_get with a default that exists only where it is handed on, made by `make_fallback`:
// an exact dict's get() gives the default back for an absent key and shows it no one else.
// Any other mapping's get() is called with it.
template <CacheName Name, class MakeFallback>
Ref mapping_get_or_make(const Scope& scope, PyObject* obj, Name key, MakeFallback make_fallback) {
    if (!PyDict_CheckExact(obj)) {
        Ref fallback = make_fallback();
        return mapping_get_slow(scope, obj, key, fallback.get());
    }
    if (scope.cache != nullptr) {
        if (const ItemEntry* item = scope.cache->item(obj, key)) {
            return item->value != nullptr ? Ref::borrow(item->value) : make_fallback();
        }
    }
    if (PyObject* value = PyDict_GetItemWithError(obj, key)) {
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) {
        throw Error{};
    }
    return make_fallback();
}

}  // namespace pyglue
