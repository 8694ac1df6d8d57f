// What the generic attribute path does with one name on an instance of one type, told apart
// from the type's slots and from what its MRO holds under the name: the one statement of that
// rule, which the look-up cache (lookup_cache.hpp) keeps at a fill and asks again where it may
// have changed. Stateless: it reads a type and a descriptor, and keeps nothing of them.
#pragma once

#include <cstdint>

#include "pyglue/compat.hpp"

namespace pyglue {

// What the type's MRO holds under the name, as far as the generic attribute path tells kinds
// apart (the descriptor's type's slots and flags).
enum class Descriptor : std::uint8_t {
    absent,      // nothing under the name
    plain,       // neither __get__ nor __set__: a class attribute, given as it is
    method,      // a method descriptor without __set__: called unbound, with the object first
    non_data,    // __get__ alone: the instance's own value goes first
    data,        // __set__ or __delete__ with __get__ or a method flag: before the instance's
    set_only,    // __set__ or __delete__ alone: takes stores, while the instance's value reads
    changeable,  // its type or its __class__ can change: its kind holds for the moment only
};

// The kind of `descr` (may be null); where it may change (`changeable`), descriptor_now gives
// the kind it has at the moment.
Descriptor classify_descriptor(PyObject* descr) noexcept;
Descriptor descriptor_now(PyObject* descr) noexcept;

// The type's own attribute access.
enum class Getattro : std::uint8_t {
    generic,  // PyObject_GenericGetAttr
    module,   // the module type's: the generic one, then the module's __getattr__
    own,      // anything else: only the generic path can say
};
enum class Setattro : std::uint8_t {
    generic,  // PyObject_GenericSetAttr
    own,      // anything else
};

struct AttributeRule {
    Getattro get = Getattro::own;
    Setattro set = Setattro::own;
    Descriptor descr = Descriptor::absent;

    // The rule for `type` with `descr` (what its MRO holds under the name, may be null).
    static AttributeRule of(PyTypeObject* type, PyObject* descr) noexcept;
    // The same with the descriptor's kind of the moment: never `changeable`.
    static AttributeRule now(PyTypeObject* type, PyObject* descr) noexcept;

    // The descriptor keeps its kind for good: its type cannot change, nor can the object's type
    // (the interpreter lets __class__ be reassigned only on instances of mutable types and on
    // modules, which may become any ModuleType subclass, with __get__ and __set__ of their own).
    // The type's own slots change only with its version tag.
    bool fixed() const noexcept { return descr != Descriptor::changeable; }

    // A read gives the instance dict's value (present): no data descriptor stands before it.
    bool reads_value(bool has_value) const noexcept {
        return has_value && get != Getattro::own && descr != Descriptor::data &&
               descr != Descriptor::changeable;
    }
    // A store goes into the instance dict: no descriptor takes it.
    bool stores_in_dict() const noexcept {
        return set == Setattro::generic &&
               (descr == Descriptor::absent || descr == Descriptor::plain ||
                descr == Descriptor::method || descr == Descriptor::non_data);
    }

    // What obj.name(...) calls, as PyObject_VectorcallMethod resolves it.
    enum class Call : std::uint8_t {
        generic,  // leave it to the generic path
        value,    // the instance dict's value
        unbound,  // descr, with obj first
        bound,    // descr.__get__(obj, type)
        descr,    // descr itself
    };
    Call call(bool has_value) const noexcept {
        switch (get) {
            case Getattro::own:
                return Call::generic;
            case Getattro::module:
                return reads_value(has_value) ? Call::value : Call::generic;
            case Getattro::generic:
                break;
        }
        switch (descr) {
            case Descriptor::data:
            case Descriptor::changeable:
                return Call::generic;
            case Descriptor::absent:
                return has_value ? Call::value : Call::generic;
            case Descriptor::plain:
            case Descriptor::set_only:
                return has_value ? Call::value : Call::descr;
            case Descriptor::method:
                return has_value ? Call::value : Call::unbound;
            case Descriptor::non_data:
                return has_value ? Call::value : Call::bound;
        }
        return Call::generic;
    }
};

}  // namespace pyglue
