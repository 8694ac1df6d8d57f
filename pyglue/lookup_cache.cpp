#include "pyglue/lookup_cache.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace pyglue {
namespace {

constexpr char kCapsuleName[] = "pyglue.LookupCache";

[[maybe_unused]] void destroy_capsule(PyObject* capsule) {
    delete static_cast<LookupCache*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

StaticName dunder_getitem{"__getitem__"};

bool cacheable_name(PyObject* name) {
    return PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name) != 0;
}

}  // namespace

Ref LookupCache::create(PyObject* globals, PyObject* builtins, std::span<const FixedName> fixed) {
#if TARROWIND_LOOKUP_CACHE
    // Other mappings are indexed by the generic look-up, which may run their code.
    if (!PyDict_CheckExact(globals) || !PyDict_CheckExact(builtins)) {
        return Ref{};
    }
    // The cache is an optimisation: whatever fails here leaves the generic path, not an error.
    auto* cache = new (std::nothrow) LookupCache(globals, builtins);
    if (cache == nullptr) {
        PyErr_Clear();
        return Ref{};
    }
    for (const FixedName& name : fixed) {
        if (name.index < kMaxFixedNames && cacheable_name(name.str)) {
            cache->fixed_entries_[name.index] = cache->find_or_add(name.str);
        }
    }
    PyObject* capsule =
        cache->start() ? PyCapsule_New(cache, kCapsuleName, destroy_capsule) : nullptr;
    if (capsule == nullptr) {
        delete cache;
        PyErr_Clear();
        return Ref{};
    }
    return Ref::steal(capsule);
#else
    (void)globals;
    (void)builtins;
    (void)fixed;
    return Ref{};
#endif
}

LookupCache* LookupCache::from_capsule(PyObject* capsule) noexcept {
    if (capsule == nullptr) {
        return nullptr;
    }
    return static_cast<LookupCache*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

LookupCache::LookupCache(PyObject* globals, PyObject* builtins) noexcept
    : globals_(globals), builtins_(builtins), watch_(*this), layout_(compat::inline_layout()) {
    name_slots_.fill(&no_name_);
}

bool LookupCache::start() noexcept {
    if (!watch_.open()) {
        return false;
    }
    // The dict type is immutable and lives for the process: what its own dict holds stays.
    if (PyObject* name = dunder_getitem.get_or_null()) {
        dict_getitem_ = compat::type_lookup(&PyDict_Type, name);
        if (dict_getitem_ != nullptr) {
            dict_getitem_function_ = compat::one_argument_method(dict_getitem_);
        }
    } else {
        PyErr_Clear();
    }
    globals_watch_ = watch_.watch(globals_, true);
    builtins_watch_ = watch_.watch(builtins_, true);
    return globals_watch_ != nullptr && builtins_watch_ != nullptr;
}

NameEntry* LookupCache::find_or_add(PyObject* name) noexcept {
    std::size_t slot = slot_of(name);
    for (;; slot = (slot + 1) % kNameSlots) {
        NameEntry* entry = name_slots_[slot];
        if (entry == &no_name_) {
            break;
        }
        if (entry->name == name) {
            return entry;
        }
    }
    if (names_.size() >= kMaxNames) {
        return nullptr;
    }
    try {
        NameEntry& entry = names_.emplace_back();
        entry.name = name;
        name_slots_[slot] = &entry;
        return &entry;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool LookupCache::mro_has_only_str_keys(PyTypeObject* type) noexcept {
    if (str_keyed_types_.has(type)) {
        return true;
    }
    const unsigned int tag = type->tp_version_tag;
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return false;
        }
        const Ref dict = Ref::steal_or_null(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        if (!dict) {
            PyErr_Clear();
            return false;
        }
        if (!all_keys_exact_str(dict.get())) {
            return false;
        }
    }
    str_keyed_types_.add(type, tag);
    return true;
}

PyObject* LookupCache::fill_global(PyObject* name) noexcept {
    if (!cacheable_name(name) || globals_watch_->dict != globals_ ||
        builtins_watch_->dict != builtins_ || !watch_.intact(*globals_watch_) ||
        !watch_.intact(*builtins_watch_)) {
        return nullptr;
    }
    if (!globals_watch_->keys_known) {
        DictWatch::scan_keys(*globals_watch_);
    }
    if (!builtins_watch_->keys_known) {
        DictWatch::scan_keys(*builtins_watch_);
    }
    NameEntry* named = find_or_add(name);
    if (named == nullptr || !globals_watch_->all_str_keys) {
        return nullptr;
    }
    GlobalEntry& entry = named->global;
    // With only str keys a probe compares strings and runs no Python code, so this look-up is
    // the generic one.
    if (PyObject* value = PyDict_GetItemWithError(globals_, name)) {
        entry = {.value = value,
                 .valid = true,
                 .in_builtins = false,
                 .globals_generation = globals_watch_->generation,
                 .builtins_generation = 0};
        return value;
    }
    if (PyErr_Occurred() || !builtins_watch_->all_str_keys) {
        PyErr_Clear();
        return nullptr;
    }
    if (PyObject* value = PyDict_GetItemWithError(builtins_, name)) {
        entry = {.value = value,
                 .valid = true,
                 .in_builtins = true,
                 .globals_generation = globals_watch_->generation,
                 .builtins_generation = builtins_watch_->generation};
        return value;
    }
    PyErr_Clear();
    return nullptr;
}

const ItemEntry* LookupCache::fill_item(PyObject* dict, PyObject* key) noexcept {
    if (!cacheable_name(key)) {
        return nullptr;
    }
    NameEntry* named = find_or_add(key);
    if (named == nullptr) {
        return nullptr;
    }
    ItemEntry& item = named->item;
    // A dict made for one call is not worth watching.
    if (item.last_miss != dict) {
        item.last_miss = dict;
        return nullptr;
    }
    WatchedDict* watched = watch_.watch(dict);
    if (watched == nullptr || !watched->all_str_keys) {
        return nullptr;
    }
    // Only str keys: the probe runs no Python code, so it is the generic one.
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    item.watched = watched;
    item.generation = watched->generation;
    item.value = value;
    item.valid = true;
    item.last_miss = nullptr;
    return &item;
}

void LookupCache::died(const WatchedDict& watched) noexcept {
    // The object went before any entry over its dict served once: its fills were all cost.
    if (watched.owner_type != nullptr && watched.uses < watched.fills) {
        short_lived_types_.add(watched.owner_type, watched.owner_tag);
    }
}

bool LookupCache::serves(const WatchedDict& watched) const noexcept {
    return std::any_of(names_.begin(), names_.end(), [&watched](const NameEntry& named) {
        return named.attributes[0].over(watched) || named.attributes[1].over(watched) ||
               named.item.over(watched);
    });
}

void LookupCache::take_type(NameEntry& named, PyTypeObject* type, PyObject* name) noexcept {
    TypeEntry& entry = named.by_type;
    // Still current, unless the name was not among the shared keys and keys were added since.
    if (entry.type == type && entry.tag == type->tp_version_tag) {
        Py_ssize_t count = -1;
        if (entry.index >= 0 ||
            (entry.keys == compat::shared_keys(type, &count) && entry.key_count == count)) {
            return;
        }
    }
    entry = TypeEntry{};
    // Without a valid tag no entry holds: a tag of 0 would match the type after any change.
    if (!compat::has_version_tag(type)) {
        return;
    }
    entry.type = type;
    entry.tag = type->tp_version_tag;
    // The type's part of the generic rule, as at a fill: with only str keys along the MRO the
    // look-up runs no code. Otherwise the entry answers nothing (its rule is not fixed).
    if (!mro_has_only_str_keys(type)) {
        return;
    }
    entry.descr = compat::type_lookup(type, name);
    entry.rule = AttributeRule::of(type, entry.descr);
    entry.index = compat::shared_key_index(type, name, &entry.key_count, &entry.keys);
    entry.values_offset = compat::inline_values_offset(type);
    const AttributeRule& rule = entry.rule;
    if (!rule.fixed()) {
        return;
    }
    FastAnswers& fast = entry.fast;
    const bool inline_value = entry.index >= 0 && entry.values_offset >= 0;
    fast.read = inline_value && rule.get == Getattro::generic && rule.reads_value(true);
    fast.store = inline_value && rule.stores_in_dict() && rule.descr == Descriptor::absent;
    fast.call_absent = rule.call(false);
    fast.call_present = rule.call(true);
    // Decided by the type for every instance: no dict to look in, or one the rule passes by
    // (its own attribute access, a data descriptor); and instances that die before a fill
    // over their dict serves.
    const bool has_dict =
        PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0;
    const bool brief = short_lived_types_.has(type);
    fast.read_generic =
        !has_dict || brief || rule.get == Getattro::own || rule.descr == Descriptor::data;
    fast.store_generic = !has_dict || brief || !rule.stores_in_dict();
    // The generic store's end for a dict at a fixed place, once the object has one: the dict
    // (any dict object, as __dict__ must be) takes the item. Watched or not, it tells its
    // watchers itself.
    if (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset > 0 &&
        rule.stores_in_dict()) {
        entry.store_dict_offset = type->tp_dictoffset;
    }
}

PyObject* LookupCache::dict_subscript_slow(PyTypeObject* type) noexcept {
    // A heap type's subscript slot other than dict's own is the one that looks __getitem__ up
    // by name and calls what it finds; with dict's method found, that call is the method's.
    const PyMappingMethods* mapping = type->tp_as_mapping;
    if (dict_getitem_ == nullptr || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
        mapping == nullptr || mapping->mp_subscript == nullptr ||
        mapping->mp_subscript == PyDict_Type.tp_as_mapping->mp_subscript ||
        PyType_IsSubtype(type, &PyDict_Type) == 0 || !compat::has_version_tag(type) ||
        !mro_has_only_str_keys(type)) {
        return nullptr;
    }
    // With only str keys along the MRO the walk runs no code.
    if (compat::type_lookup(type, dunder_getitem.get_or_null()) != dict_getitem_) {
        return nullptr;
    }
    subscript_type_ = type;
    subscript_tag_ = type->tp_version_tag;
    return dict_getitem_;
}

AttributeEntry* LookupCache::attribute_in(NameEntry* named, PyObject* obj,
                                          PyObject* name) noexcept {
    if (named != nullptr) {
        if (holds(named->attributes[0], obj)) {
            return used(named->attributes[0]);
        }
        if (holds(named->attributes[1], obj)) {
            // The object in use goes first, where the fast paths look.
            swap_entries(named->attributes[0], named->attributes[1]);
            return used(named->attributes[0]);
        }
    }
    return fill_attribute(named, obj, name);
}

PyObject* LookupCache::read_slow(NameEntry* named, PyObject* obj, PyObject* name) noexcept {
    AttributeEntry* entry = attribute_in(named, obj, name);
    if (entry == nullptr || entry->value == nullptr) {
        return nullptr;
    }
    return entry->fast.read || entry->rule_now(obj).reads_value(true) ? entry->value : nullptr;
}

AttributeEntry* LookupCache::store_target_slow(NameEntry* named, PyObject* obj,
                                               PyObject* name) noexcept {
    AttributeEntry* entry = attribute_in(named, obj, name);
    if (entry == nullptr) {
        return nullptr;
    }
    return entry->fast.store || entry->rule_now(obj).stores_in_dict() ? entry : nullptr;
}

LookupCache::Call LookupCache::method_slow(NameEntry* named, PyObject* obj, PyObject* name,
                                           PyObject** value, PyObject** descr) noexcept {
    if (AttributeEntry* entry = attribute_in(named, obj, name)) {
        return entry_call(*entry, obj, value, descr);
    }
    // The fill may have made the name's entry, and its type's.
    named = find(name);
    if (named != nullptr && named->by_type.holds(obj)) {
        return type_call(named->by_type, obj, value, descr);
    }
    return Call::generic;
}

AttributeEntry* LookupCache::fill_attribute(NameEntry* named, PyObject* obj,
                                            PyObject* name) noexcept {
    if (named == nullptr) {
        if (!cacheable_name(name)) {
            return nullptr;
        }
        named = find_or_add(name);
        if (named == nullptr) {
            return nullptr;
        }
    }
    PyTypeObject* type = Py_TYPE(obj);
    const bool managed = PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
    const bool generic_access = type->tp_getattro == PyObject_GenericGetAttr ||
                                type->tp_getattro == PyModule_Type.tp_getattro ||
                                type->tp_setattro == PyObject_GenericSetAttr;
    if (!compat::has_version_tag(type)) {
        return nullptr;
    }
    if ((!managed && type->tp_dictoffset == 0) || !generic_access) {
        // Nothing any instance holds could serve: the type answers, once.
        take_type(*named, type, name);
        return nullptr;
    }
    // The dict the generic path would consult, when the object has one. None is made for the
    // cache: plain Python keeps an instance's attributes inline until something asks for its
    // __dict__, and a made dict shows (gc.get_referents, gc.get_referrers). Such an object is
    // answered by its type alone (take_type).
    PyObject* dict = nullptr;
    PyObject** slot = compat::dict_pointer_without_making(obj, &dict);
    if (slot == nullptr) {
        return nullptr;
    }
    if (dict == nullptr) {
        if (managed) {
            take_type(*named, type, name);
        }
        return nullptr;
    }
    if (!PyDict_Check(dict)) {
        return nullptr;
    }
    if (short_lived_types_.has(type)) {
        take_type(*named, type, name);
        // Known short-lived since the type's entry was taken: from now on its instances go
        // to the generic path at once.
        if (TypeEntry& by_type = named->by_type; by_type.holds(obj) && by_type.rule.fixed()) {
            by_type.fast.read_generic = true;
            by_type.fast.store_generic = true;
        }
        return nullptr;
    }
    // Objects that come and go (a new message every cycle) are not worth a fill. A new one at
    // the address of the last is taken for it here; short_lived_types_ catches that once it
    // died.
    if (named->last_misses[0] != obj && named->last_misses[1] != obj) {
        named->last_misses[named->next_miss] = obj;
        named->next_miss ^= 1;
        return nullptr;
    }
    return fill_from_dict(*named, obj, name, dict, slot);
}

// The fill over the object's own dict, which holds the instance's part of the answer. From here
// to the end nothing runs Python code.
AttributeEntry* LookupCache::fill_from_dict(NameEntry& named, PyObject* obj, PyObject* name,
                                            PyObject* dict, PyObject** slot) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    WatchedDict* watched = watch_.watch(dict);
    if (watched == nullptr || !watched->all_str_keys || !mro_has_only_str_keys(type)) {
        return nullptr;
    }
    // The MRO walk the generic path makes (compat.hpp says why it is the private one).
    PyObject* descr = compat::type_lookup(type, name);
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    if (watched->owner_type == nullptr) {
        watched->owner_type = type;
        watched->owner_tag = type->tp_version_tag;
    }
    ++watched->fills;
    // The entry used less recently makes way, and the new one goes first.
    swap_entries(named.attributes[0], named.attributes[1]);
    AttributeEntry& entry = named.attributes[0];
    entry.type = type;
    entry.tag = type->tp_version_tag;
    entry.descr = descr;
    entry.computed_offset =
        !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset < 0;
    entry.dict_offset = reinterpret_cast<char*>(slot) - reinterpret_cast<char*>(obj);
    entry.watched = watched;
    entry.generation = watched->generation;
    entry.value = value;
    entry.rule = AttributeRule::of(type, descr);
    entry.fast = FastAnswers{};
    if (entry.rule.fixed()) {
        const bool has_value = value != nullptr;
        entry.fast.read = entry.rule.reads_value(has_value);
        entry.fast.store = entry.rule.stores_in_dict();
        entry.fast.call_absent = entry.rule.call(false);
        entry.fast.call_present = entry.rule.call(true);
    }
    entry.valid = true;
    return &entry;
}

void LookupCache::key_changed(WatchedDict& watched, PyDict_WatchEvent event, PyObject* key,
                              PyObject* new_value) noexcept {
    NameEntry* named = find(key);
    if (named == nullptr) {
        return;
    }
    auto take = [&watched, event, new_value](DictEntry& entry) {
        if (entry.over(watched)) {
            entry.change(event, new_value);
        }
    };
    take(named->attributes[0]);
    take(named->attributes[1]);
    take(named->item);
    GlobalEntry& global = named->global;
    if (global.valid) {
        const bool holder =
            global.in_builtins ? &watched == builtins_watch_ : &watched == globals_watch_;
        if (holder && event == PyDict_EVENT_MODIFIED) {
            global.value = new_value;
        } else if (holder || &watched == globals_watch_) {
            global.valid = false;
        }
    }
}

}  // namespace pyglue
