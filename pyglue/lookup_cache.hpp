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
//
// An object whose attributes are still inline (no dict made, and the cache makes none) is
// answered by its type alone: what the generic rule gives for the name at the type's tag, and
// the name's place among the type's shared keys, where the object's inline values hold it.
// Reads and stores there notify no watcher, as for the interpreter's own specialised opcodes.
// Objects with a dict that live for one cycle would cost a fill, a watched dict and an event per
// store, and pay back nothing: a type whose filled instances die before their entries serve is
// remembered, and its instances take no fill.
//
// Where it stands: each module load makes one cache over its globals and builtins (create, in
// exec_module), asked by the Scope forms of scope.hpp (getattr, setattr, call_method,
// mapping_get, getitem on a dict subclass that keeps dict's own __getitem__, and Scope::lookup)
// and by the function type for keyword-only defaults from an exact __kwdefaults__; call and
// call_kw never ask it. A namespace whose __builtins__ is not an exact dict gets none. A load
// takes one of the interpreter's dict watcher ids (dict_watch.hpp: eight on 3.12, six on 3.13 and
// 3.14, five on 3.15) and gives it back when freed. With none free, with the cache compiled out
// (TARROWIND_LOOKUP_CACHE), with internals that check_internals found to disagree, and in the
// public build there is no cache, and every look-up takes the generic path. What the generic path
// does with a type's slots and a descriptor is attribute_rule.hpp's; the version differences the
// cache depends on (a valid version tag, the inline values' layout, a 3.13 __dict__ sharing an
// object's inline values, which is never vouched for) are compat.hpp's.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>

#include "pyglue/attribute_rule.hpp"
#include "pyglue/dict_watch.hpp"
#include "pyglue/ops.hpp"

#ifndef TARROWIND_LOOKUP_CACHE
#define TARROWIND_LOOKUP_CACHE 1
#endif

namespace pyglue {

// The part of an entry over a watched dict: what the dict held under the name at the fill, kept
// true by the watch's events.
struct DictEntry {
    WatchedDict* watched = nullptr;
    std::uint64_t generation = 0;
    PyObject* value = nullptr;  // null: the name is absent
    bool valid = false;

    bool over(const WatchedDict& dict) const noexcept {
        return valid && watched == &dict && generation == dict.generation;
    }
    // The name is about to change in the dict. Callbacks run before the change, and an addition
    // can still fail afterwards: only a modification, which cannot, is taken over; anything else
    // drops the entry. That includes a modification of an absent name: a split dict re-adding a
    // key reports it as modified.
    void change(PyDict_WatchEvent event, PyObject* new_value) noexcept {
        if (event == PyDict_EVENT_MODIFIED && value != nullptr) {
            value = new_value;
        } else {
            valid = false;
        }
    }
};

// What an entry's fast paths answer without asking the rule again, decided at the fill from a
// fixed rule; a rule that is not fixed leaves them all to the slow path. "There" is the entry's
// place: an AttributeEntry's dict, a TypeEntry's inline values.
struct FastAnswers {
    bool read = false;   // a read gives the value there, where there is one
    bool store = false;  // a store goes there
    // Where that place does not answer: the generic path at once, not the slow path.
    bool read_generic = false;
    bool store_generic = false;
    // What obj.name(...) calls with the name absent there, and present.
    AttributeRule::Call call_absent = AttributeRule::Call::generic;
    AttributeRule::Call call_present = AttributeRule::Call::generic;
};

// One name on one object, as of the fill.
struct AttributeEntry : DictEntry {
    PyTypeObject* type = nullptr;  // compared, never dereferenced unless it is the object's type
    unsigned int tag = 0;          // the type's version tag at the fill
    PyObject* descr = nullptr;     // what the MRO holds under the name, may be null
    Py_ssize_t dict_offset = 0;    // where the object's dict pointer lives
    bool computed_offset = false;  // variable-size layout: ask the interpreter each time
    AttributeRule rule;            // as of the fill; asked again unless rule.fixed()
    FastAnswers fast;

    // The rule as it stands now, for an object that `holds` this entry.
    AttributeRule rule_now(PyObject* obj) const noexcept {
        return rule.fixed() ? rule : AttributeRule::now(Py_TYPE(obj), descr);
    }
};

// Two entries trade places. Out of line, the compiler moves the entries as whole blocks;
// inlined into a slow path, it moves them member by member, at several times the cost.
[[gnu::noinline]] inline void swap_entries(AttributeEntry& one, AttributeEntry& other) noexcept {
    std::swap(one, other);
}

struct GlobalEntry {
    PyObject* value = nullptr;
    bool valid = false;
    bool in_builtins = false;  // found among the builtins, so absent from the globals
    std::uint64_t globals_generation = 0;
    std::uint64_t builtins_generation = 0;
};

// `dict[key]` for an exact dict read with get(): its value, or that the key is absent.
struct ItemEntry : DictEntry {
    const void* last_miss = nullptr;
};

// What the generic rule gives for a name on any instance of one type, at the type's tag, for
// the instances that take no fill: those whose attributes are inline, those of a short-lived
// type, and those of a type whose rule leaves nothing to the instance (no dict, a data
// descriptor, its own attribute access). Whatever depends on the type alone is decided here
// once, so that such an object costs no fill, however briefly it lives.
struct TypeEntry {
    const PyTypeObject* type = nullptr;  // compared, never dereferenced
    unsigned int tag = 0;
    PyObject* descr = nullptr;  // what the MRO holds under the name, vouched for by the tag
    AttributeRule rule;
    Py_ssize_t index = -1;      // the name's place among the type's shared keys; -1: not there
    Py_ssize_t key_count = -1;  // how many shared keys the type had when the index was sought
    const PyDictKeysObject* keys = nullptr;  // the shared keys then, compared, never owned
    Py_ssize_t values_offset = -1;           // compat::inline_values_offset of the type
    FastAnswers fast;
    // Where a store goes into the dict the object keeps at tp_dictoffset, once made (0: not so):
    // what the generic store does there, with nothing to decide per instance.
    Py_ssize_t store_dict_offset = 0;

    bool holds(const PyObject* obj) const noexcept {
        const PyTypeObject* obj_type = Py_TYPE(obj);
        return obj_type == type && obj_type->tp_version_tag == tag;
    }
};

// A name the module fixes for the life of the runtime (an interned str of its table of names),
// with its place in that table. A cache given the table when it is made keeps each such name's
// entry at that place, so a look-up by it needs no probe; any other name is probed for.
struct FixedName {
    PyObject* str = nullptr;
    std::uint32_t index = 0;
    // Wherever a name goes, the str goes.
    operator PyObject*() const noexcept { return str; }  // NOLINT(google-explicit-constructor)
};
// How many fixed names a cache keeps places for; the table's owner checks its size against it.
inline constexpr std::size_t kMaxFixedNames = 192;
// A name as the cache's look-ups take it: fixed, or any interned str.
template <class Name>
concept CacheName = std::same_as<Name, PyObject*> || std::same_as<Name, FixedName>;

struct NameEntry {
    PyObject* name = nullptr;  // interned, hence immortal
    // Two objects per name: a field name read on an input and written on the output, or two
    // objects used in turn.
    std::array<AttributeEntry, 2> attributes;  // the one used last first
    // Only an object missed once already gets a fill: one that comes and goes is not worth it.
    std::array<const void*, 2> last_misses{};
    std::size_t next_miss = 0;
    TypeEntry by_type;  // the type last seen taking no fill for this name
    GlobalEntry global;
    ItemEntry item;
};

// A small remembered set of types, each at a version tag (a changed type no longer matches),
// replaced in turn. A cycle uses a handful of types (the daemon's class and its host objects'
// few), so eight cover them, and a look-up stays a loop of compares.
class TypeTagRing {
  public:
    bool has(const PyTypeObject* type) const noexcept {
        const unsigned int tag = type->tp_version_tag;
        return std::any_of(slots_.begin(), slots_.end(), [type, tag](const auto& known) {
            return known.first == type && known.second == tag;
        });
    }
    void add(const PyTypeObject* type, unsigned int tag) noexcept {
        slots_[next_] = {type, tag};
        next_ = (next_ + 1) % slots_.size();
    }

  private:
    std::array<std::pair<const PyTypeObject*, unsigned int>, 8> slots_{};
    std::size_t next_ = 0;
};

class LookupCache final : private DictEvents {
  public:
    using Call = AttributeRule::Call;

    // The cache of one module load over its globals and builtins, owned by the returned capsule.
    // Without a free watcher id (or with the cache compiled out) the capsule holds no cache and
    // `from_capsule` gives null: every look-up then takes the generic path.
    // `fixed` are the module's fixed names, each index below kMaxFixedNames.
    static Ref create(PyObject* globals, PyObject* builtins, std::span<const FixedName> fixed);
    static LookupCache* from_capsule(PyObject* capsule) noexcept;

    LookupCache(const LookupCache&) = delete;
    LookupCache& operator=(const LookupCache&) = delete;
    LookupCache(LookupCache&&) = delete;
    LookupCache& operator=(LookupCache&&) = delete;
    ~LookupCache() = default;

    // The global bound to `name` (borrowed), or null: take the generic path.
    template <CacheName Name>
    PyObject* global(Name name) noexcept {
        if (!watch_.holds()) {
            return nullptr;
        }
        NameEntry* entry = entry_of(name);
        if (entry != nullptr && global_holds(entry->global)) {
            return entry->global.value;
        }
        return fill_global(name);
    }

    // The item entry for `key` in the exact dict `dict` when the cache can vouch for it.
    template <CacheName Name>
    const ItemEntry* item(PyObject* dict, Name key) noexcept {
        if (!watch_.holds()) {
            return nullptr;
        }
        NameEntry* entry = entry_of(key);
        if (entry != nullptr) {
            const ItemEntry& item = entry->item;
            if (item.valid && item.watched->dict == dict &&
                item.generation == item.watched->generation && watch_.still_watched(dict)) {
                return &item;
            }
        }
        return fill_item(dict, key);
    }

    // obj.name (borrowed) when the cache can answer it, else null: take the generic path. The
    // hit paths are a few compares each, always inlined: a call around them would cost as much.
    template <CacheName Name>
    [[gnu::always_inline]] PyObject* read(PyObject* obj, Name name) noexcept {
        if (!watch_.holds()) {
            return nullptr;
        }
        NameEntry* named = entry_of(name);
        if (named != nullptr) {
            AttributeEntry& entry = named->attributes[0];
            if (holds(entry, obj)) {
                if (entry.fast.read) {
                    return used(entry)->value;
                }
            } else if (const TypeEntry& by_type = named->by_type; by_type.holds(obj)) {
                if (by_type.fast.read) {
                    if (PyObject** slot = compat::inline_slot(layout_, obj, by_type.values_offset,
                                                              by_type.index)) {
                        if (PyObject* value = *slot) {
                            return value;
                        }
                    }
                }
                if (by_type.fast.read_generic) {
                    return nullptr;
                }
            }
        }
        return read_slow(named, obj, name);
    }

    // Stores obj.name = value where the cache can vouch that the generic store would: into the
    // dict of the object's entry, or into its inline values. 1 when stored, with the value it
    // replaced in the inline values (or null) in `old`, for the caller to let go after; 0 when
    // not: take the generic path; -1 when the dict's store failed, with the error set. Not
    // noexcept: the dict's store lets go of the old value, whose finalizer may run any code,
    // and the interpreter may end the thread from there (see thread_attached in ref.hpp).
    template <CacheName Name>
    [[gnu::always_inline]] int store(PyObject* obj, Name name, PyObject* value, PyObject** old) {
        if (!watch_.holds()) {
            return 0;
        }
        NameEntry* named = entry_of(name);
        if (named != nullptr) {
            AttributeEntry& entry = named->attributes[0];
            if (holds(entry, obj)) {
                if (entry.fast.store) {
                    return store_in_dict(*used(entry), name, value);
                }
            } else if (const TypeEntry& by_type = named->by_type; by_type.holds(obj)) {
                if (by_type.fast.store && compat::inline_store(layout_, obj, by_type.values_offset,
                                                               by_type.index, value, old) != 0) {
                    return 1;
                }
                if (by_type.store_dict_offset > 0) {
                    if (PyObject* dict = *reinterpret_cast<PyObject**>(
                            reinterpret_cast<char*>(obj) + by_type.store_dict_offset)) {
                        return PyDict_SetItem(dict, name, value) < 0 ? -1 : 1;
                    }
                }
                if (by_type.fast.store_generic) {
                    return 0;
                }
            }
        }
        AttributeEntry* entry = store_target_slow(named, obj, name);
        return entry != nullptr ? store_in_dict(*entry, name, value) : 0;
    }

    // What obj.name(...) calls, with the value the object holds under the name (or null) and
    // the descriptor, from the object's entry or its type's; Call::generic when the cache cannot
    // say.
    template <CacheName Name>
    [[gnu::always_inline]] Call method(PyObject* obj, Name name, PyObject** value,
                                       PyObject** descr) noexcept {
        if (!watch_.holds()) {
            return Call::generic;
        }
        NameEntry* named = entry_of(name);
        if (named != nullptr) {
            AttributeEntry& entry = named->attributes[0];
            if (holds(entry, obj)) {
                return entry_call(*used(entry), obj, value, descr);
            }
            if (named->by_type.holds(obj)) {
                return type_call(named->by_type, obj, value, descr);
            }
        }
        return method_slow(named, obj, name, value, descr);
    }

    // Dict's own __getitem__ (borrowed, never null) when obj[key] for `obj`, an instance of a
    // dict subclass, is that method's call: the type's subscript slot dispatches by name (a heap
    // type's slot, not dict's own) and its MRO finds that very method, which the type's tag
    // vouches for. Null: take the generic path.
    [[gnu::always_inline]] PyObject* dict_subscript_method(PyObject* obj) noexcept {
        if (!watch_.holds()) {
            return nullptr;
        }
        const PyTypeObject* type = Py_TYPE(obj);
        if (type == subscript_type_ && type->tp_version_tag == subscript_tag_) {
            return dict_getitem_;
        }
        return dict_subscript_slow(Py_TYPE(obj));
    }
    // The C function of that method (compat::one_argument_method), or null.
    PyCFunction dict_getitem_function() const noexcept { return dict_getitem_function_; }

  private:
    LookupCache(PyObject* globals, PyObject* builtins) noexcept;
    // What the constructor cannot do before the watch has its id.
    bool start() noexcept;

    // The name table: open addressing over kNameSlots slots, indexed by the name's address.
    static constexpr unsigned kSlotBits = 9;
    static constexpr std::size_t kNameSlots = std::size_t{1} << kSlotBits;
    // At most half the slots are ever used, so every probe sequence meets an empty slot: that,
    // and nothing else, is what ends the loop in find() and find_or_add().
    static constexpr std::size_t kMaxNames = kNameSlots / 2;

    static std::size_t slot_of(const PyObject* name) noexcept {
        // Objects are 16-byte aligned: the low four bits carry nothing. The names a module
        // interns at load lie close together, so the next bits already tell them apart.
        return (reinterpret_cast<std::uintptr_t>(name) >> 4) & (kNameSlots - 1);
    }
    // An empty slot holds no_name_, whose name matches none: a hit costs one compare.
    [[gnu::always_inline]] NameEntry* find(PyObject* name) noexcept {
        for (std::size_t slot = slot_of(name);; slot = (slot + 1) % kNameSlots) {
            NameEntry* entry = name_slots_[slot];
            if (entry->name == name) [[likely]] {
                return entry;
            }
            if (entry == &no_name_) {
                return nullptr;
            }
        }
    }
    NameEntry* find_or_add(PyObject* name) noexcept;
    NameEntry* entry_of(PyObject* name) noexcept { return find(name); }
    // Null where the name could not be given a place (the table of names full): the slow paths
    // then find it, or not, as any other.
    NameEntry* entry_of(FixedName name) noexcept {
        NameEntry* const entry = fixed_entries_[name.index];
        return entry;
    }

    bool global_holds(const GlobalEntry& entry) const noexcept {
        return entry.valid && entry.globals_generation == globals_watch_->generation &&
               watch_.still_watched(globals_) &&
               (!entry.in_builtins || (entry.builtins_generation == builtins_watch_->generation &&
                                       watch_.still_watched(builtins_)));
    }
    static PyObject* dict_slot(const AttributeEntry& entry, PyObject* obj) noexcept {
        if (entry.computed_offset) {
            PyObject** slot = compat::dict_pointer(obj);
            return slot != nullptr ? *slot : nullptr;
        }
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + entry.dict_offset);
    }
    // Counts a hit on an instance entry, so that a dict whose entries never served is known
    // when it dies.
    [[gnu::always_inline]] static AttributeEntry* used(AttributeEntry& entry) noexcept {
        ++entry.watched->uses;
        return &entry;
    }
    [[gnu::always_inline]] bool holds(const AttributeEntry& entry, PyObject* obj) const noexcept {
        PyTypeObject* type = Py_TYPE(obj);
        // A type loses its tag (to 0, which no fill records) whenever it changes.
        return type == entry.type && type->tp_version_tag == entry.tag && entry.valid &&
               entry.generation == entry.watched->generation &&
               dict_slot(entry, obj) == entry.watched->dict &&
               watch_.still_watched(entry.watched->dict);
    }
    static int store_in_dict(const AttributeEntry& entry, PyObject* name, PyObject* value) {
        // The dict already holds this very object: the generic store would change nothing (no
        // watcher event, no version change, references balanced).
        if (entry.value == value) {
            return 1;
        }
        // What the generic store does once it has found no data descriptor and a dict.
        return PyDict_SetItem(entry.watched->dict, name, value) < 0 ? -1 : 1;
    }
    static Call entry_call(const AttributeEntry& entry, PyObject* obj, PyObject** value,
                           PyObject** descr) noexcept {
        *value = entry.value;
        *descr = entry.descr;
        if (entry.rule.fixed()) {
            return entry.value != nullptr ? entry.fast.call_present : entry.fast.call_absent;
        }
        return entry.rule_now(obj).call(entry.value != nullptr);
    }
    // The call through the type's entry, which holds for `obj`.
    [[gnu::always_inline]] Call type_call(const TypeEntry& entry, PyObject* obj, PyObject** value,
                                          PyObject** descr) const noexcept {
        if (!entry.rule.fixed()) {
            return Call::generic;
        }
        PyObject* found = nullptr;
        if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) {
            switch (compat::inline_lookup(layout_, obj, entry.values_offset, entry.index, &found)) {
                case compat::InlineAnswer::dict:
                    // A dict of its own, which this entry does not vouch for.
                    return Call::generic;
                case compat::InlineAnswer::values:
                    // Without the name among the shared keys, a key added since may be it.
                    if (entry.index < 0 &&
                        (entry.key_count < 0 ||
                         entry.key_count !=
                             compat::shared_key_count(layout_, Py_TYPE(obj), entry.keys))) {
                        return Call::generic;
                    }
                    break;
                case compat::InlineAnswer::nothing:
                    break;
            }
        } else if (Py_TYPE(obj)->tp_dictoffset != 0) {
            // A dict of its own, or one it may be given.
            return Call::generic;
        }
        *value = found;
        *descr = entry.descr;
        return found != nullptr ? entry.fast.call_present : entry.fast.call_absent;
    }

    // The slow paths, where no entry answers at once: each fills what it can and answers from
    // that, or leaves the look-up to the generic path.
    PyObject* read_slow(NameEntry* named, PyObject* obj, PyObject* name) noexcept;
    AttributeEntry* store_target_slow(NameEntry* named, PyObject* obj, PyObject* name) noexcept;
    Call method_slow(NameEntry* named, PyObject* obj, PyObject* name, PyObject** value,
                     PyObject** descr) noexcept;
    PyObject* dict_subscript_slow(PyTypeObject* type) noexcept;
    // The object's entry for the name (`named`, null when the name has none yet), filled if
    // need be; null where the object takes no fill.
    AttributeEntry* attribute_in(NameEntry* named, PyObject* obj, PyObject* name) noexcept;
    PyObject* fill_global(PyObject* name) noexcept;
    const ItemEntry* fill_item(PyObject* dict, PyObject* key) noexcept;
    AttributeEntry* fill_attribute(NameEntry* named, PyObject* obj, PyObject* name) noexcept;
    AttributeEntry* fill_from_dict(NameEntry& named, PyObject* obj, PyObject* name, PyObject* dict,
                                   PyObject** slot) noexcept;
    // Makes named.by_type hold for `type`, unless it does already and is still current.
    void take_type(NameEntry& named, PyTypeObject* type, PyObject* name) noexcept;
    bool mro_has_only_str_keys(PyTypeObject* type) noexcept;

    // What the watch tells the cache.
    void key_changed(WatchedDict& watched, PyDict_WatchEvent event, PyObject* key,
                     PyObject* new_value) noexcept override;
    void died(const WatchedDict& watched) noexcept override;
    bool serves(const WatchedDict& watched) const noexcept override;

    PyObject* globals_;
    PyObject* builtins_;
    DictWatch watch_;
    compat::InlineLayout layout_;
    WatchedDict* globals_watch_ = nullptr;
    WatchedDict* builtins_watch_ = nullptr;
    NameEntry no_name_;  // the entry of every empty slot; its name stays null
    std::array<NameEntry*, kNameSlots> name_slots_{};
    std::array<NameEntry*, kMaxFixedNames> fixed_entries_{};
    // A deque, not a vector: name_slots_ points into it, and a deque never moves its elements
    // when it grows.
    std::deque<NameEntry> names_;
    // Types whose MRO dicts were found to hold only str keys: the scan walks every base's dict.
    TypeTagRing str_keyed_types_;
    // Dict's own __getitem__, and the dict subclass last found to take it, at its tag (0, which
    // no type keeps while valid, for none).
    PyObject* dict_getitem_ = nullptr;
    PyCFunction dict_getitem_function_ = nullptr;
    const PyTypeObject* subscript_type_ = nullptr;
    unsigned int subscript_tag_ = 0;
    // Types whose filled instances died unused: their instances are not filled again.
    TypeTagRing short_lived_types_;
};

}  // namespace pyglue
