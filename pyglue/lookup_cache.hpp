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
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pyglue/interpreter_state.h"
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
    // For an instance dict: the type of its object at the first fill (compared, never
    // dereferenced), and how many entries were filled over it against how often they served.
    PyTypeObject* owner_type = nullptr;
    unsigned int owner_tag = 0;
    std::uint32_t fills = 0;
    std::uint32_t uses = 0;
};

// What the generic attribute path does with one name on an instance of one type, from the
// type's slots and what its MRO holds under the name (`descr`, may be null). The one statement
// of that rule: the fill keeps it, and where it cannot be kept (`fixed` false) the slow paths
// work it out again at the time of use.
struct GenericRule {
    // The descriptor keeps its kind for good: its type cannot change, nor can the object's type
    // (the interpreter lets __class__ be reassigned only on instances of mutable types and on
    // modules, which may become any ModuleType subclass, with __get__ and __set__ of their own).
    // The type's own slots change only with its version tag. Otherwise the rule holds only for
    // the moment it is made.
    bool fixed = false;
    bool generic_get = false;  // tp_getattro is PyObject_GenericGetAttr
    bool module_get = false;   // tp_getattro is the module type's (generic, then __getattr__)
    bool generic_set = false;  // tp_setattro is PyObject_GenericSetAttr
    bool descr_get = false;    // descr has __get__
    bool descr_set = false;    // descr has __set__ or __delete__
    bool method = false;       // descr is a method descriptor: callable unbound, obj first

    static GenericRule of(PyTypeObject* type, PyObject* descr) noexcept;

    // A read gives the instance dict's value (present): no data descriptor stands before it.
    bool reads_value(bool has_value) const noexcept {
        return has_value && (generic_get || module_get) && !(descr_get && descr_set);
    }
    // A store goes into the instance dict: no descriptor takes it.
    bool stores_in_dict() const noexcept { return generic_set && !descr_set; }

    // What obj.name(...) calls, as PyObject_VectorcallMethod resolves it.
    enum class Call : std::uint8_t {
        generic,  // leave it to the generic path
        value,    // the instance dict's value
        unbound,  // descr, with obj first
        bound,    // descr.__get__(obj, type)
        descr,    // descr itself
    };
    Call call(bool has_value, bool has_descr) const noexcept {
        if (module_get) {
            return reads_value(has_value) ? Call::value : Call::generic;
        }
        if (!generic_get || (descr_get && descr_set && !method)) {
            return Call::generic;
        }
        if (has_value) {
            return Call::value;
        }
        if (method) {
            return Call::unbound;
        }
        if (descr_get) {
            return Call::bound;
        }
        return has_descr ? Call::descr : Call::generic;
    }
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
    GenericRule rule;  // as of the fill; ask again unless rule.fixed
    // The fast paths' answers from a fixed rule: all false when the rule must be asked again.
    bool readable = false;  // a read gives `value`
    bool storable = false;  // a store goes into the dict
    bool unbound = false;   // a method call calls `descr` with the object first

    // The rule as it stands now, for an object that `holds` this entry.
    GenericRule rule_now(PyObject* obj) const noexcept {
        return rule.fixed ? rule : GenericRule::of(Py_TYPE(obj), descr);
    }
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

// What the generic rule gives for a name on any instance of one type, at the type's tag, for
// the instances that take no fill: those whose attributes are inline, those of a short-lived
// type, and those of a type whose rule leaves nothing to the instance (no dict, a data
// descriptor, its own attribute access). Whatever depends on the type alone is decided here
// once, so that such an object costs no fill, however briefly it lives.
struct TypeEntry {
    const PyTypeObject* type = nullptr;  // compared, never dereferenced
    unsigned int tag = 0;
    PyObject* descr = nullptr;  // what the MRO holds under the name, vouched for by the tag
    GenericRule rule;
    Py_ssize_t index = -1;      // the name's place among the type's shared keys; -1: not there
    Py_ssize_t key_count = -1;  // how many shared keys the type had when the index was sought
    const PyDictKeysObject* keys = nullptr;  // the shared keys then, compared, never owned
    Py_ssize_t values_offset = -1;           // compat::inline_values_offset of the type
    bool read = false;                       // a read gives the inline value, where there is one
    bool store = false;                      // a store goes into the inline values
    // Where the inline values do not answer: the generic path at once, no per-instance fill
    // (the type's rule decides for every instance, or its instances are short-lived).
    bool read_generic = false;
    bool store_generic = false;
    // Where a store goes into the dict the object keeps at tp_dictoffset, once made (0: not so):
    // what the generic store does there, with nothing to decide per instance.
    Py_ssize_t store_dict_offset = 0;
    // What a method call does when the name is absent from the inline values and when it is
    // present, as a fixed rule gives it; both are Call::generic when the rule is not fixed.
    GenericRule::Call call_absent = GenericRule::Call::generic;
    GenericRule::Call call_present = GenericRule::Call::generic;

    bool holds(const PyObject* obj) const noexcept {
        const PyTypeObject* obj_type = Py_TYPE(obj);
        return obj_type == type && obj_type->tp_version_tag == tag;
    }
};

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
                item.generation == item.watched->generation && still_watched(dict)) {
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
        return attribute_in(find(name), obj, name);
    }

    // obj.name (borrowed) when the cache can answer it, else null: take the generic path. The
    // hit paths are a few compares each, always inlined: a call around them would cost as much.
    [[gnu::always_inline]] PyObject* read(PyObject* obj, PyObject* name) noexcept {
        if (!holds_watcher()) {
            return nullptr;
        }
        NameEntry* named = find(name);
        if (named != nullptr) {
            AttributeEntry& entry = named->attributes[0];
            if (holds(entry, obj)) {
                if (entry.readable) {
                    return used(entry)->value;
                }
            } else if (const TypeEntry& by_type = named->by_type; by_type.holds(obj)) {
                if (by_type.read) {
                    if (PyObject** slot = compat::inline_slot(layout_, obj, by_type.values_offset,
                                                              by_type.index)) {
                        if (PyObject* value = *slot) {
                            return value;
                        }
                    }
                }
                if (by_type.read_generic) {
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
    [[gnu::always_inline]] int store(PyObject* obj, PyObject* name, PyObject* value,
                                     PyObject** old) {
        if (!holds_watcher()) {
            return 0;
        }
        NameEntry* named = find(name);
        if (named != nullptr) {
            AttributeEntry& entry = named->attributes[0];
            if (holds(entry, obj)) {
                if (entry.storable) {
                    return store_in_dict(*used(entry), name, value);
                }
            } else if (const TypeEntry& by_type = named->by_type; by_type.holds(obj)) {
                if (by_type.store && compat::inline_store(layout_, obj, by_type.values_offset,
                                                          by_type.index, value, old) != 0) {
                    return 1;
                }
                if (by_type.store_dict_offset > 0) {
                    if (PyObject* dict = *reinterpret_cast<PyObject**>(
                            reinterpret_cast<char*>(obj) + by_type.store_dict_offset)) {
                        return PyDict_SetItem(dict, name, value) < 0 ? -1 : 1;
                    }
                }
                if (by_type.store_generic) {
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
    [[gnu::always_inline]] GenericRule::Call method(PyObject* obj, PyObject* name, PyObject** value,
                                                    PyObject** descr) noexcept {
        if (!holds_watcher()) {
            return GenericRule::Call::generic;
        }
        NameEntry* named = find(name);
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
        if (!holds_watcher()) {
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
        if (*watcher_slot_ == own_callback_) [[likely]] {
            return true;
        }
        // From now on the slot looked at holds no callback: one compare says "lost".
        if (watcher_slot_ != &kLostWatcher) {
            id_lost_ = true;
            watcher_slot_ = &kLostWatcher;
        }
        return false;
    }

    // attribute() with the name's entry found already (null: none yet).
    AttributeEntry* attribute_in(NameEntry* entry, PyObject* obj, PyObject* name) noexcept {
        if (entry != nullptr) {
            if (holds(entry->attributes[0], obj)) {
                return used(entry->attributes[0]);
            }
            if (holds(entry->attributes[1], obj)) {
                // The object in use goes first, where the fast paths look.
                std::swap(entry->attributes[0], entry->attributes[1]);
                return used(entry->attributes[0]);
            }
        }
        return fill_attribute(entry, obj, name);
    }

    // The name table: open addressing over kNameSlots slots, indexed by the name's address.
    static constexpr unsigned kSlotBits = 9;
    static constexpr std::size_t kNameSlots = std::size_t{1} << kSlotBits;
    // At most half the slots are ever used, so every probe sequence meets an empty slot: that,
    // and nothing else, is what ends the loop in find() and find_or_add().
    static constexpr std::size_t kMaxNames = kNameSlots / 2;
    // A cycle reads a few dozen dicts (globals, builtins, the daemon's, its host objects'); more
    // are dicts that come and go, whose events cost more than their entries save. The bound also
    // keeps evict_unused(), a walk over every name, rare and short.
    static constexpr std::size_t kMaxWatched = 64;

    static std::size_t slot_of(const PyObject* name) noexcept {
        // Objects are 16-byte aligned: the low four bits carry nothing. The names a module
        // interns at load lie close together, so the next bits already tell them apart.
        return (reinterpret_cast<std::uintptr_t>(name) >> 4) & (kNameSlots - 1);
    }
    [[gnu::always_inline]] NameEntry* find(PyObject* name) noexcept {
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
               still_watched(globals_) &&
               (!entry.in_builtins || (entry.builtins_generation == builtins_watch_->generation &&
                                       still_watched(builtins_)));
    }
    // Whether a dict the cache watches still tells it of changes: another party may have
    // unwatched it with the cache's id (PyDict_Unwatch takes any id). Then no entry over it holds,
    // and the slow path gives the cache up (watch_intact).
    bool still_watched(const PyObject* dict) const noexcept {
        return dict != nullptr && compat::dict_watched_with(dict, watcher_bit_);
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
               dict_slot(entry, obj) == entry.watched->dict && still_watched(entry.watched->dict);
    }

    PyObject* read_slow(NameEntry* named, PyObject* obj, PyObject* name) noexcept;
    AttributeEntry* store_target_slow(NameEntry* named, PyObject* obj, PyObject* name) noexcept;
    PyObject* fill_global(PyObject* name) noexcept;
    const ItemEntry* fill_item(PyObject* dict, PyObject* key) noexcept;
    AttributeEntry* fill_attribute(NameEntry* named, PyObject* obj, PyObject* name) noexcept;
    static int store_in_dict(const AttributeEntry& entry, PyObject* name, PyObject* value) {
        // The dict already holds this very object: the generic store would change nothing (no
        // watcher event, no version change, references balanced).
        if (entry.value == value) {
            return 1;
        }
        // What the generic store does once it has found no data descriptor and a dict.
        return PyDict_SetItem(entry.watched->dict, name, value) < 0 ? -1 : 1;
    }
    static GenericRule::Call entry_call(const AttributeEntry& entry, PyObject* obj,
                                        PyObject** value, PyObject** descr) noexcept {
        *value = entry.value;
        *descr = entry.descr;
        if (entry.unbound) {
            return GenericRule::Call::unbound;
        }
        if (entry.readable) {
            return GenericRule::Call::value;
        }
        return entry.rule_now(obj).call(entry.value != nullptr, entry.descr != nullptr);
    }
    // The call through the type's entry, which holds for `obj`.
    [[gnu::always_inline]] GenericRule::Call type_call(const TypeEntry& entry, PyObject* obj,
                                                       PyObject** value,
                                                       PyObject** descr) const noexcept {
        using Call = GenericRule::Call;
        if (!entry.rule.fixed) {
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
        return found != nullptr ? entry.call_present : entry.call_absent;
    }
    PyObject* dict_subscript_slow(PyTypeObject* type) noexcept;
    GenericRule::Call method_slow(NameEntry* named, PyObject* obj, PyObject* name, PyObject** value,
                                  PyObject** descr) noexcept;
    // Makes named.by_type hold for `type`, unless it does already and is still current.
    void take_type(NameEntry& named, PyTypeObject* type, PyObject* name) noexcept;
    bool short_lived(const PyTypeObject* type) const noexcept;
    void died(const WatchedDict& watched) noexcept;
    WatchedDict* watch(PyObject* dict) noexcept;
    bool watch_intact(const WatchedDict& watched) noexcept;
    static bool scan_keys(WatchedDict& watched) noexcept;
    bool mro_has_only_str_keys(PyTypeObject* type) noexcept;
    void key_changed(WatchedDict& watched, PyDict_WatchEvent event, PyObject* key,
                     PyObject* new_value) noexcept;
    void forget(WatchedDict& watched) noexcept;
    bool evict_unused() noexcept;

    PyObject* globals_;
    PyObject* builtins_;
    int watcher_id_;
    std::uint64_t watcher_bit_;
    int trampoline_;
    // In the interpreter's state (interpreter_state.h), or kLostWatcher once the id was lost or
    // used by another party on a dict of ours.
    const PyDict_WatchCallback* watcher_slot_;
    const PyDict_WatchCallback* id_slot_;  // the interpreter's slot, kept when watcher_slot_ is not
    bool id_lost_ = false;
    // Another party unwatched a dict of ours with the id (PyDict_Unwatch takes any): that dict
    // may die unheard, and so may any other it unwatched unseen, so the cache answers nothing
    // again and its teardown touches no dict but its own namespaces, which outlive it.
    bool foreign_unwatch_ = false;
    static constexpr PyDict_WatchCallback kLostWatcher = nullptr;
    PyDict_WatchCallback own_callback_;
    compat::InlineLayout layout_;
    WatchedDict* globals_watch_;
    WatchedDict* builtins_watch_;
    std::array<NameEntry*, kNameSlots> name_slots_{};
    // Deques, not vectors: name_slots_ points into names_, and entries, by_dict_ and
    // free_watched_ point into watched_. A deque never moves its elements when it grows; a
    // vector would leave every one of those pointers dangling.
    std::deque<NameEntry> names_;
    std::deque<WatchedDict> watched_;
    std::vector<WatchedDict*> free_watched_;
    std::unordered_map<PyObject*, WatchedDict*> by_dict_;
    // Small remembered sets of types, each entry a type at a version tag (a changed type no
    // longer matches), replaced in turn. A cycle uses a handful of types (the daemon's class and
    // its host objects' few), so eight cover them, and a look-up stays a loop of compares.
    using TypeTags = std::array<std::pair<const PyTypeObject*, unsigned int>, 8>;
    // Types whose MRO dicts were found to hold only str keys: the scan walks every base's dict.
    TypeTags str_keyed_types_{};
    std::size_t next_str_keyed_ = 0;
    // Dict's own __getitem__, and the dict subclass last found to take it, at its tag (0, which
    // no type keeps while valid, for none).
    PyObject* dict_getitem_ = nullptr;
    PyCFunction dict_getitem_function_ = nullptr;
    const PyTypeObject* subscript_type_ = nullptr;
    unsigned int subscript_tag_ = 0;
    // Types whose filled instances died unused: their instances are not filled again.
    TypeTags short_lived_types_{};
    std::size_t next_short_lived_ = 0;
};

}  // namespace pyglue
