// Name look-ups at the cost of a few compares: module globals, instance attributes, method
// look-ups, attribute stores and get() on exact dicts, each answered from a cache that the
// interpreter's dict watchers keep true, and falling back to the generic path for anything the
// cache cannot vouch for.
//
// What makes a cached answer the generic one:
// - the type's part (what _PyType_Lookup finds along the MRO) stands while the type keeps the
//   version tag it had at the fill; every change to a type or its bases drops the tag, also the
//   ones that notify no watcher;
// - the instance's part (what its dict holds under the name, or that it holds nothing) stands
//   while the dict is the one in the object's dict slot and the dict watcher has reported no
//   change to that key;
// - no look-up the cache skips could have run Python code: every key of every dict involved is
//   an exact str (checked when the dict is first watched, and then from each added key), so a
//   generic probe would only ever have compared strings.
// The cache owns no references: every pointer it keeps is vouched for by a version tag or by the
// watcher, which reports a dict's deallocation before it happens. All of that holds only while
// the interpreter still calls this cache's callback for its watcher id: any extension may clear
// an id (PyDict_ClearWatcher takes any) and take it for itself, after which events go elsewhere
// or nowhere. Every look-up checks that first; once the id is lost the cache answers nothing
// again and leaves the id, and every dict marked for it, alone.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pyglue/ops.hpp"

#ifndef TARROWIND_LOOKUP_CACHE
#define TARROWIND_LOOKUP_CACHE 1
#endif

namespace pyglue {

// A dict the cache has asked the interpreter to watch.
struct WatchedDict {
    PyObject* dict = nullptr;  // borrowed; null once deallocated
    // Bumped whenever entries over this dict may be stale; never reset, so an entry filled
    // before a dict was released can never match a later dict at the same address.
    std::uint64_t generation = 1;
    bool keys_known = false;    // the key scan below reflects the dict
    bool all_str_keys = false;  // every key an exact str
};

// One name on one object, as of the fill.
struct AttributeEntry {
    PyTypeObject* type = nullptr;  // compared, never dereferenced unless it is the object's type
    unsigned int tag = 0;          // the type's version tag at the fill
    PyObject* descr = nullptr;     // what the MRO holds under the name, may be null
    Py_ssize_t dict_offset = 0;    // where the object's dict pointer lives
    bool computed_offset = false;  // variable-size layout: ask the interpreter each time
    WatchedDict* watched = nullptr;
    std::uint64_t generation = 0;
    PyObject* value = nullptr;  // the dict's value under the name; null: the name is absent
    bool valid = false;
    // What the generic path would do, worked out at the fill. A type's slots change only with
    // its tag; a descriptor that keeps its kind (detail::keeps_its_kind) keeps it for good (any
    // other is examined again at each use).
    bool readable = false;  // a read gives `value`
    bool storable = false;  // a store goes into the dict
    bool unbound = false;   // a method call calls `descr` with the object first
};

struct GlobalEntry {
    PyObject* value = nullptr;
    bool valid = false;
    bool in_builtins = false;  // found among the builtins, so absent from the globals
    std::uint64_t globals_generation = 0;
    std::uint64_t builtins_generation = 0;
};

// `dict[key]` for an exact dict read with get(): its value, or that the key is absent.
struct ItemEntry {
    WatchedDict* watched = nullptr;
    std::uint64_t generation = 0;
    PyObject* value = nullptr;  // null: absent
    bool valid = false;
    const void* last_miss = nullptr;
};

struct NameEntry {
    PyObject* name = nullptr;  // interned, hence immortal
    // Two objects per name: a field name read on an input and written on the output, or two
    // objects used in turn.
    std::array<AttributeEntry, 2> attributes;  // the one used last first
    // Only an object missed once already gets a fill: one that comes and goes is not worth it.
    std::array<const void*, 2> last_misses{};
    std::size_t next_miss = 0;
    GlobalEntry global;
    ItemEntry item;
};

class LookupCache {
  public:
    // The cache of one module load over its globals and builtins, owned by the returned capsule.
    // Without a free watcher id (or with the cache compiled out) the capsule holds no cache and
    // `from_capsule` gives null: every look-up then takes the generic path.
    static Ref create(PyObject* globals, PyObject* builtins);
    static LookupCache* from_capsule(PyObject* capsule) noexcept;

    LookupCache(const LookupCache&) = delete;
    LookupCache& operator=(const LookupCache&) = delete;
    ~LookupCache();

    // The global bound to `name` (borrowed), or null: take the generic path.
    PyObject* global(PyObject* name) noexcept {
        if (!holds_watcher()) {
            return nullptr;
        }
        NameEntry* entry = find(name);
        if (entry != nullptr && global_holds(entry->global)) {
            return entry->global.value;
        }
        return fill_global(name);
    }

    // The item entry for `key` in the exact dict `dict` when the cache can vouch for it.
    const ItemEntry* item(PyObject* dict, PyObject* key) noexcept {
        if (!holds_watcher()) {
            return nullptr;
        }
        NameEntry* entry = find(key);
        if (entry != nullptr) {
            const ItemEntry& item = entry->item;
            if (item.valid && item.watched->dict == dict &&
                item.generation == item.watched->generation) {
                return &item;
            }
        }
        return fill_item(dict, key);
    }

    // The entry for `name` on `obj` when the cache can vouch for it, else null.
    AttributeEntry* attribute(PyObject* obj, PyObject* name) noexcept {
        if (!holds_watcher()) {
            return nullptr;
        }
        if (NameEntry* entry = find(name)) {
            if (holds(entry->attributes[0], obj)) {
                return &entry->attributes[0];
            }
            if (holds(entry->attributes[1], obj)) {
                // The object in use goes first, where the fast paths look.
                std::swap(entry->attributes[0], entry->attributes[1]);
                return &entry->attributes[0];
            }
        }
        return fill_attribute(obj, name);
    }

    // obj.name (borrowed) when the cache can answer it, else null: take the generic path.
    PyObject* read(PyObject* obj, PyObject* name) noexcept {
        if (!holds_watcher()) {
            return nullptr;
        }
        AttributeEntry* entry = first_holding(obj, name);
        if (entry != nullptr && entry->readable) {
            return entry->value;
        }
        return read_slow(obj, name);
    }

    // The entry whose dict takes a store of obj.name, else null.
    AttributeEntry* store_target(PyObject* obj, PyObject* name) noexcept {
        if (!holds_watcher()) {
            return nullptr;
        }
        AttributeEntry* entry = first_holding(obj, name);
        if (entry != nullptr && entry->storable) {
            return entry;
        }
        return store_target_slow(obj, name);
    }

    // The watcher callback's work for this cache.
    void on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                  PyObject* new_value) noexcept;

  private:
    LookupCache(PyObject* globals, PyObject* builtins, int watcher_id, int trampoline,
                PyDict_WatchCallback* watcher_slot) noexcept;

    // Whether the interpreter still calls this cache's callback for its id. Once it did not, the
    // cache may have missed events: it stays lost even if the slot came to hold the callback
    // again.
    bool holds_watcher() noexcept {
        if (!watcher_lost_ && *watcher_slot_ == own_callback_) [[likely]] {
            return true;
        }
        watcher_lost_ = true;
        return false;
    }

    static constexpr std::size_t kNameSlots = 512;
    static constexpr std::size_t kMaxNames = kNameSlots / 2;
    static constexpr std::size_t kMaxWatched = 64;

    static std::size_t slot_of(const PyObject* name) noexcept {
        const auto bits = reinterpret_cast<std::uintptr_t>(name) >> 4;
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 55) % kNameSlots;
    }
    NameEntry* find(PyObject* name) noexcept {
        for (std::size_t slot = slot_of(name);; slot = (slot + 1) % kNameSlots) {
            NameEntry* entry = name_slots_[slot];
            if (entry == nullptr || entry->name == name) {
                return entry;
            }
        }
    }
    NameEntry* find_or_add(PyObject* name) noexcept;

    bool global_holds(const GlobalEntry& entry) const noexcept {
        return entry.valid && entry.globals_generation == globals_watch_->generation &&
               (!entry.in_builtins || entry.builtins_generation == builtins_watch_->generation);
    }
    static PyObject* dict_slot(const AttributeEntry& entry, PyObject* obj) noexcept {
        if (entry.computed_offset) {
            PyObject** slot = _PyObject_GetDictPtr(obj);
            return slot != nullptr ? *slot : nullptr;
        }
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + entry.dict_offset);
    }
    static bool holds(const AttributeEntry& entry, PyObject* obj) noexcept {
        PyTypeObject* type = Py_TYPE(obj);
        // A type loses its tag (to 0, which no fill records) whenever it changes.
        return type == entry.type && type->tp_version_tag == entry.tag && entry.valid &&
               entry.generation == entry.watched->generation &&
               dict_slot(entry, obj) == entry.watched->dict;
    }

    AttributeEntry* first_holding(PyObject* obj, PyObject* name) noexcept {
        NameEntry* entry = find(name);
        if (entry != nullptr && holds(entry->attributes[0], obj)) {
            return &entry->attributes[0];
        }
        return nullptr;
    }
    PyObject* read_slow(PyObject* obj, PyObject* name) noexcept;
    AttributeEntry* store_target_slow(PyObject* obj, PyObject* name) noexcept;
    PyObject* fill_global(PyObject* name) noexcept;
    const ItemEntry* fill_item(PyObject* dict, PyObject* key) noexcept;
    AttributeEntry* fill_attribute(PyObject* obj, PyObject* name) noexcept;
    WatchedDict* watch(PyObject* dict) noexcept;
    static bool scan_keys(WatchedDict& watched) noexcept;
    bool mro_has_only_str_keys(PyTypeObject* type) noexcept;
    void key_changed(WatchedDict& watched, PyDict_WatchEvent event, PyObject* key,
                     PyObject* new_value) noexcept;
    void forget(WatchedDict& watched) noexcept;
    bool evict_unused() noexcept;

    PyObject* globals_;
    PyObject* builtins_;
    int watcher_id_;
    int trampoline_;
    PyDict_WatchCallback* watcher_slot_;  // in the interpreter's state (interpreter_state.h)
    PyDict_WatchCallback own_callback_;
    bool watcher_lost_ = false;
    WatchedDict* globals_watch_;
    WatchedDict* builtins_watch_;
    std::array<NameEntry*, kNameSlots> name_slots_{};
    std::deque<NameEntry> names_;
    std::deque<WatchedDict> watched_;
    std::vector<WatchedDict*> free_watched_;
    std::unordered_map<PyObject*, WatchedDict*> by_dict_;
    // Types whose MRO dicts were found to hold only str keys, at that version tag.
    std::array<std::pair<PyTypeObject*, unsigned int>, 8> str_keyed_types_{};
    std::size_t next_str_keyed_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The look-up helpers of the module's logic, through the load's cache. Each gives exactly what
// its generic counterpart in ops.hpp gives.

namespace detail {

// Whether what the MRO holds is a descriptor of one kind for good: its type cannot change, nor
// can the object's type. The interpreter lets __class__ be reassigned only on instances of
// mutable types and on modules, which may become any ModuleType subclass, with __get__ and
// __set__ of its own.
inline bool keeps_its_kind(PyObject* descr) noexcept {
    return PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_IMMUTABLETYPE) && !PyModule_Check(descr);
}

// A descriptor that takes precedence over the instance dict in attribute reads.
inline bool is_data_descriptor(PyObject* descr) noexcept {
    PyTypeObject* type = Py_TYPE(descr);
    return type->tp_descr_get != nullptr && type->tp_descr_set != nullptr;
}

// callable(*args) as PyObject_Vectorcall makes it, on a thread state already at hand.
inline Ref vectorcall(const Scope& scope, PyObject* callable, PyObject* const* args,
                      std::size_t nargsf, PyObject* kwnames) {
    if (scope.thread != nullptr) {
        if (vectorcallfunc function = PyVectorcall_Function(callable)) {
            return Ref::steal(_Py_CheckFunctionResult(
                scope.thread, callable, function(callable, args, nargsf, kwnames), nullptr));
        }
    }
    return Ref::steal(PyObject_Vectorcall(callable, args, nargsf, kwnames));
}

}  // namespace detail

inline Ref Scope::lookup(PyObject* name) const {
    if (cache != nullptr) {
        if (PyObject* found = cache->global(name)) {
            return Ref::borrow(found);
        }
    }
    return lookup_generic(name);
}

inline Ref getattr(const Scope& scope, PyObject* obj, PyObject* name) {
    if (scope.cache != nullptr) {
        if (PyObject* value = scope.cache->read(obj, name)) {
            return Ref::borrow(value);
        }
    }
    return getattr(obj, name);
}

inline void setattr(const Scope& scope, PyObject* obj, PyObject* name, PyObject* value) {
    if (scope.cache != nullptr) {
        if (AttributeEntry* entry = scope.cache->store_target(obj, name)) {
            // The dict already holds this very object: the generic store would change nothing
            // (no watcher event, no version change, references balanced).
            if (entry->value != value) {
                // What the generic store does once it has found no data descriptor and a dict.
                check(PyDict_SetItem(entry->watched->dict, name, value));
            }
            return;
        }
    }
    setattr(obj, name, value);
}

template <class... Args>
Ref call(const Scope& scope, PyObject* callable, const Args&... args) {
    std::array<PyObject*, sizeof...(Args) + 1> stack{nullptr, pointer_of(args)...};
    return detail::vectorcall(scope, callable, stack.data() + 1,
                              sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

inline Ref call_kw(const Scope& scope, PyObject* callable, std::initializer_list<PyObject*> args,
                   PyObject* kwnames) {
    const KeywordCallStack stack(args, kwnames);
    return detail::vectorcall(scope, callable, stack.args(), stack.nargsf(), kwnames);
}

// obj.name(args...) as PyObject_VectorcallMethod resolves it: a method descriptor found on the
// type is called unbound, with `obj` first.
template <class... Args>
Ref call_method(const Scope& scope, PyObject* obj, PyObject* name, const Args&... args) {
    constexpr std::size_t count = sizeof...(Args);
    std::array<PyObject*, count + 1> stack{obj, pointer_of(args)...};
    if (scope.cache != nullptr) {
        if (AttributeEntry* entry = scope.cache->attribute(obj, name)) {
            PyObject* descr = entry->descr;
            Ref callable;
            bool unbound = false;
            if (entry->unbound) {
                callable = Ref::borrow(descr);
                unbound = true;
            } else if (entry->readable) {
                callable = Ref::borrow(entry->value);
            } else if (Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr) {
                // A descriptor of a mutable type: what _PyObject_GetMethod would do now.
                const bool method_descriptor =
                    descr != nullptr &&
                    PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR);
                if (descr != nullptr && !method_descriptor && detail::is_data_descriptor(descr)) {
                    // The descriptor answers; leave it to the generic path.
                } else if (entry->value != nullptr) {
                    callable = Ref::borrow(entry->value);
                } else if (method_descriptor) {
                    callable = Ref::borrow(descr);
                    unbound = true;
                } else if (descr != nullptr) {
                    Ref held = Ref::borrow(descr);
                    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
                    callable = get == nullptr
                                   ? held
                                   : Ref::steal(get(descr, obj,
                                                    reinterpret_cast<PyObject*>(Py_TYPE(obj))));
                }
            }
            if (callable) {
                if (unbound) {
                    return detail::vectorcall(scope, callable.get(), stack.data(), count + 1,
                                              nullptr);
                }
                return detail::vectorcall(scope, callable.get(), stack.data() + 1,
                                          count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            }
        }
    }
    return Ref::steal(PyObject_VectorcallMethod(
        name, stack.data(), (count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref mapping_get_slow(const Scope& scope, PyObject* obj, PyObject* key, PyObject* fallback);

// obj.get(key, default), as mapping_get in ops.hpp: an exact dict's item through the cache, any
// other mapping's method looked up through it.
inline Ref mapping_get(const Scope& scope, PyObject* obj, PyObject* key, PyObject* fallback) {
    if (scope.cache != nullptr && PyDict_CheckExact(obj)) {
        if (const ItemEntry* item = scope.cache->item(obj, key)) {
            return Ref::borrow(item->value != nullptr ? item->value : fallback);
        }
    }
    return mapping_get_slow(scope, obj, key, fallback);
}

}  // namespace pyglue
