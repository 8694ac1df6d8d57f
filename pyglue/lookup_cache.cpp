#include "pyglue/lookup_cache.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

namespace pyglue {
namespace {

constexpr char kCapsuleName[] = "pyglue.LookupCache";

// The dict watcher callback receives no context, so each live cache gets a callback of its own
// from this fixed set; the interpreter gives extensions no more dict watcher ids than this.
constexpr int kCallbacks = compat::kDictWatcherIds;
LookupCache* callback_owners[kCallbacks] = {};

template <int Index>
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) {
    if (LookupCache* cache = callback_owners[Index]) {
        cache->on_event(event, dict, key, new_value);
    }
    return 0;
}

template <int... Index>
constexpr std::array<PyDict_WatchCallback, sizeof...(Index)> callback_table(
    std::integer_sequence<int, Index...> /*indices*/) {
    return {on_dict_event<Index>...};
}
constexpr auto kCallbackTable = callback_table(std::make_integer_sequence<int, kCallbacks>{});

PyDict_WatchCallback callback_of(int trampoline) {
    return kCallbackTable[static_cast<std::size_t>(trampoline)];
}

[[maybe_unused]] void destroy_capsule(PyObject* capsule) {
    delete static_cast<LookupCache*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

StaticName dunder_getitem{"__getitem__"};

bool cacheable_name(PyObject* name) {
    return PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name) != 0;
}

}  // namespace

Ref LookupCache::create(PyObject* globals, PyObject* builtins) {
#if TARROWIND_LOOKUP_CACHE
    // Other mappings are indexed by the generic look-up, which may run their code.
    if (!PyDict_CheckExact(globals) || !PyDict_CheckExact(builtins)) {
        return Ref{};
    }
    int trampoline = 0;
    while (trampoline < kCallbacks && callback_owners[trampoline] != nullptr) {
        ++trampoline;
    }
    if (trampoline == kCallbacks) {
        return Ref{};
    }
    const int watcher_id = PyDict_AddWatcher(callback_of(trampoline));
    if (watcher_id < 0) {
        // Every id taken by other extensions: the generic path serves.
        PyErr_Clear();
        return Ref{};
    }
    // The slot must show the callback just registered; if it does not, the read of the
    // interpreter's state is wrong for this interpreter and the cache cannot tell when its id
    // is taken away.
    PyDict_WatchCallback* slot = compat::dict_watcher_slot(watcher_id);
    if (slot == nullptr || *slot != callback_of(trampoline)) {
        PyDict_ClearWatcher(watcher_id);
        PyErr_Clear();
        return Ref{};
    }
    // The cache is an optimisation: whatever fails here leaves the generic path, not an error.
    auto* cache = new (std::nothrow) LookupCache(globals, builtins, watcher_id, trampoline, slot);
    if (cache == nullptr) {
        PyDict_ClearWatcher(watcher_id);
        PyErr_Clear();
        return Ref{};
    }
    PyObject* capsule = cache->globals_watch_ != nullptr && cache->builtins_watch_ != nullptr
                            ? PyCapsule_New(cache, kCapsuleName, destroy_capsule)
                            : nullptr;
    if (capsule == nullptr) {
        delete cache;
        PyErr_Clear();
        return Ref{};
    }
    return Ref::steal(capsule);
#else
    (void)globals;
    (void)builtins;
    return Ref{};
#endif
}

LookupCache* LookupCache::from_capsule(PyObject* capsule) noexcept {
    if (capsule == nullptr) {
        return nullptr;
    }
    return static_cast<LookupCache*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

LookupCache::LookupCache(PyObject* globals, PyObject* builtins, int watcher_id, int trampoline,
                         PyDict_WatchCallback* watcher_slot) noexcept
    : globals_(globals),
      builtins_(builtins),
      watcher_id_(watcher_id),
      watcher_bit_(std::uint64_t{1} << watcher_id),
      trampoline_(trampoline),
      watcher_slot_(watcher_slot),
      id_slot_(watcher_slot),
      own_callback_(callback_of(trampoline)),
      layout_(compat::inline_layout()) {
    callback_owners[trampoline_] = this;
    // The dict type is immutable and lives for the process: what its own dict holds stays.
    if (PyObject* name = dunder_getitem.get_or_null()) {
        dict_getitem_ = compat::type_lookup(&PyDict_Type, name);
        if (dict_getitem_ != nullptr) {
            dict_getitem_function_ = compat::one_argument_method(dict_getitem_);
        }
    } else {
        PyErr_Clear();
    }
    globals_watch_ = watch(globals);
    builtins_watch_ = watch(builtins);
}

LookupCache::~LookupCache() {
    // May run while an exception is on its way out, or at interpreter shutdown when the
    // interpreter has already dropped its watchers: neither must see an error from here.
    PyObject* raised = PyErr_GetRaisedException();
    // An id taken away is no longer ours to clear, nor are the marks on dicts for it: its new
    // owner may watch the same dicts. Those of our dicts it does not watch may send it events;
    // a callback must expect events for dicts it never watched anyway.
    if (holds_watcher() || (foreign_unwatch_ && !id_lost_ && *id_slot_ == own_callback_)) {
        // Dicts are left unmarked for whoever takes the id next. Not at shutdown: once the
        // interpreter has dropped its watchers, a dict can die without telling us, and the
        // interpreter hands out no more ids anyway. After another party's unwatch only the
        // namespaces, which the load's functions keep alive: any other dict may be gone.
        if (!compat::is_finalizing()) {
            for (const auto& [dict, watched] : by_dict_) {
                if ((!foreign_unwatch_ || dict == globals_ || dict == builtins_) &&
                    PyDict_Unwatch(watcher_id_, dict) < 0) {
                    PyErr_Clear();
                }
            }
        }
        if (PyDict_ClearWatcher(watcher_id_) < 0) {
            PyErr_Clear();
        }
    }
    callback_owners[trampoline_] = nullptr;
    PyErr_SetRaisedException(raised);
}

NameEntry* LookupCache::find_or_add(PyObject* name) noexcept {
    std::size_t slot = slot_of(name);
    for (;; slot = (slot + 1) % kNameSlots) {
        NameEntry* entry = name_slots_[slot];
        if (entry == nullptr) {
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

bool LookupCache::scan_keys(WatchedDict& watched) noexcept {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool all_str = true;
    while (PyDict_Next(watched.dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            all_str = false;
            break;
        }
    }
    watched.keys_known = true;
    watched.all_str_keys = all_str;
    return all_str;
}

WatchedDict* LookupCache::watch(PyObject* dict) noexcept {
    if (auto found = by_dict_.find(dict); found != by_dict_.end()) {
        WatchedDict* watched = found->second;
        if (!watch_intact(*watched)) {
            return nullptr;
        }
        if (!watched->keys_known) {
            scan_keys(*watched);
        }
        return watched;
    }
    // A dict whose contents may change unheard is never vouched for (compat.hpp).
    if (!PyDict_Check(dict) || compat::dict_changes_unseen(dict) ||
        (by_dict_.size() >= kMaxWatched && !evict_unused())) {
        return nullptr;
    }
    try {
        WatchedDict* watched = nullptr;
        if (!free_watched_.empty()) {
            watched = free_watched_.back();
            free_watched_.pop_back();
        } else {
            watched = &watched_.emplace_back();
        }
        try {
            by_dict_.emplace(dict, watched);
        } catch (const std::bad_alloc&) {
            free_watched_.push_back(watched);
            throw;
        }
        if (PyDict_Watch(watcher_id_, dict) < 0) {
            PyErr_Clear();
            by_dict_.erase(dict);
            free_watched_.push_back(watched);
            return nullptr;
        }
        watched->dict = dict;
        ++watched->generation;
        scan_keys(*watched);
        return watched;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool LookupCache::watch_intact(const WatchedDict& watched) noexcept {
    if (still_watched(watched.dict)) {
        return true;
    }
    // Unwatched by another party: what changed since went unheard, here and perhaps on other
    // dicts it unwatched and that died unheard since. Nothing is vouched for again.
    foreign_unwatch_ = true;
    watcher_slot_ = &kLostWatcher;
    return false;
}

bool LookupCache::evict_unused() noexcept {
    // A dict that outlived every entry over it would hold its place for good.
    auto in_use = [this](const WatchedDict* watched) {
        if (watched == globals_watch_ || watched == builtins_watch_) {
            return true;
        }
        auto over = [watched](const auto& entry) {
            return entry.valid && entry.watched == watched &&
                   entry.generation == watched->generation;
        };
        return std::any_of(names_.begin(), names_.end(), [&over](const NameEntry& named) {
            return std::any_of(named.attributes.begin(), named.attributes.end(), over) ||
                   over(named.item);
        });
    };
    for (const auto& [dict, watched] : by_dict_) {
        if (!in_use(watched)) {
            if (PyDict_Unwatch(watcher_id_, dict) < 0) {
                PyErr_Clear();
            }
            forget(*watched);
            return true;
        }
    }
    return false;
}

void LookupCache::forget(WatchedDict& watched) noexcept {
    by_dict_.erase(watched.dict);
    watched.dict = nullptr;
    ++watched.generation;
    watched.keys_known = false;
    watched.owner_type = nullptr;
    watched.fills = 0;
    watched.uses = 0;
    // The globals' and builtins' records stay theirs, so that a released one is never taken
    // for the live namespace.
    if (&watched == globals_watch_ || &watched == builtins_watch_) {
        return;
    }
    try {
        free_watched_.push_back(&watched);
    } catch (const std::bad_alloc&) {
        // The record is merely not reused.
    }
}

bool LookupCache::mro_has_only_str_keys(PyTypeObject* type) noexcept {
    const unsigned int tag = type->tp_version_tag;
    for (const auto& [known, known_tag] : str_keyed_types_) {
        if (known == type && known_tag == tag) {
            return true;
        }
    }
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return false;
        }
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(base));
        if (dict == nullptr) {
            PyErr_Clear();
            return false;
        }
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        bool all_str = true;
        while (PyDict_Next(dict, &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                all_str = false;
                break;
            }
        }
        Py_DECREF(dict);
        if (!all_str) {
            return false;
        }
    }
    str_keyed_types_[next_str_keyed_] = {type, tag};
    next_str_keyed_ = (next_str_keyed_ + 1) % str_keyed_types_.size();
    return true;
}

PyObject* LookupCache::fill_global(PyObject* name) noexcept {
    if (!cacheable_name(name) || globals_watch_->dict != globals_ ||
        builtins_watch_->dict != builtins_ || !watch_intact(*globals_watch_) ||
        !watch_intact(*builtins_watch_)) {
        return nullptr;
    }
    if (!globals_watch_->keys_known) {
        scan_keys(*globals_watch_);
    }
    if (!builtins_watch_->keys_known) {
        scan_keys(*builtins_watch_);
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
    WatchedDict* watched = watch(dict);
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

GenericRule GenericRule::of(PyTypeObject* type, PyObject* descr) noexcept {
    GenericRule rule;
    rule.generic_get = type->tp_getattro == PyObject_GenericGetAttr;
    rule.module_get = type->tp_getattro == PyModule_Type.tp_getattro;
    rule.generic_set = type->tp_setattro == PyObject_GenericSetAttr;
    if (descr == nullptr) {
        rule.fixed = true;
        return rule;
    }
    PyTypeObject* kind = Py_TYPE(descr);
    rule.fixed = PyType_HasFeature(kind, Py_TPFLAGS_IMMUTABLETYPE) && !PyModule_Check(descr);
    rule.descr_get = kind->tp_descr_get != nullptr;
    rule.descr_set = kind->tp_descr_set != nullptr;
    rule.method = PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR);
    return rule;
}

bool LookupCache::short_lived(const PyTypeObject* type) const noexcept {
    const unsigned int tag = type->tp_version_tag;
    return std::any_of(
        short_lived_types_.begin(), short_lived_types_.end(),
        [type, tag](const auto& known) { return known.first == type && known.second == tag; });
}

void LookupCache::died(const WatchedDict& watched) noexcept {
    // The object went before any entry over its dict served once: its fills were all cost.
    if (watched.owner_type != nullptr && watched.uses < watched.fills) {
        short_lived_types_[next_short_lived_] = {watched.owner_type, watched.owner_tag};
        next_short_lived_ = (next_short_lived_ + 1) % short_lived_types_.size();
    }
}

void LookupCache::take_type(NameEntry& named, PyTypeObject* type, PyObject* name) noexcept {
    TypeEntry& entry = named.by_type;
    // Still current, unless the name was not among the shared keys and keys were added since.
    if (entry.type == type && entry.tag == type->tp_version_tag &&
        (entry.index >= 0 || (entry.keys == compat::shared_keys(type) &&
                              entry.key_count == compat::shared_key_count(type)))) {
        return;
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
    entry.rule = GenericRule::of(type, entry.descr);
    entry.index = compat::shared_key_index(type, name, &entry.key_count);
    entry.keys = compat::shared_keys(type);
    entry.values_offset = compat::inline_values_offset(type);
    if (!entry.rule.fixed) {
        return;
    }
    const GenericRule& rule = entry.rule;
    const bool inline_value = entry.index >= 0 && entry.values_offset >= 0;
    entry.read = inline_value && rule.generic_get && rule.reads_value(true);
    entry.store = inline_value && rule.stores_in_dict() && entry.descr == nullptr;
    entry.call_absent = rule.call(false, entry.descr != nullptr);
    entry.call_present = rule.call(true, entry.descr != nullptr);
    // Decided by the type for every instance: no dict to look in, or one the rule passes by
    // (its own attribute access, a data descriptor); and instances that die before a fill
    // over their dict serves.
    const bool has_dict =
        PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0;
    const bool brief = short_lived(type);
    entry.read_generic = !has_dict || brief || !(rule.generic_get || rule.module_get) ||
                         (rule.descr_get && rule.descr_set);
    entry.store_generic = !has_dict || brief || !rule.generic_set || rule.descr_set;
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

GenericRule::Call LookupCache::method_slow(NameEntry* named, PyObject* obj, PyObject* name,
                                           PyObject** value, PyObject** descr) noexcept {
    if (AttributeEntry* entry = attribute_in(named, obj, name)) {
        return entry_call(*entry, obj, value, descr);
    }
    // The fill may have made the name's entry, and its type's.
    named = find(name);
    if (named != nullptr && named->by_type.holds(obj)) {
        return type_call(named->by_type, obj, value, descr);
    }
    return GenericRule::Call::generic;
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
    if (short_lived(type)) {
        take_type(*named, type, name);
        // Known short-lived since the type's entry was taken: from now on its instances go
        // to the generic path at once.
        if (TypeEntry& by_type = named->by_type; by_type.holds(obj) && by_type.rule.fixed) {
            by_type.read_generic = true;
            by_type.store_generic = true;
        }
        return nullptr;
    }
    // Objects that come and go (a new message every cycle) are not worth a fill. A new one at
    // the address of the last is taken for it here; short_lived() catches that once it died.
    if (named->last_misses[0] != obj && named->last_misses[1] != obj) {
        named->last_misses[named->next_miss] = obj;
        named->next_miss ^= 1;
        return nullptr;
    }
    // From here to the end nothing runs Python code.
    WatchedDict* watched = watch(dict);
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
    std::swap(named->attributes[0], named->attributes[1]);
    AttributeEntry& entry = named->attributes[0];
    entry.type = type;
    entry.tag = type->tp_version_tag;
    entry.descr = descr;
    entry.computed_offset = !managed && type->tp_dictoffset < 0;
    entry.dict_offset = reinterpret_cast<char*>(slot) - reinterpret_cast<char*>(obj);
    entry.watched = watched;
    entry.generation = watched->generation;
    entry.value = value;
    entry.rule = GenericRule::of(type, descr);
    const bool fixed = entry.rule.fixed;
    entry.readable = fixed && entry.rule.reads_value(value != nullptr);
    entry.storable = fixed && entry.rule.stores_in_dict();
    entry.unbound =
        fixed && entry.rule.call(value != nullptr, descr != nullptr) == GenericRule::Call::unbound;
    entry.valid = true;
    return &entry;
}

PyObject* LookupCache::read_slow(NameEntry* named, PyObject* obj, PyObject* name) noexcept {
    AttributeEntry* entry = attribute_in(named, obj, name);
    if (entry == nullptr || entry->value == nullptr) {
        return nullptr;
    }
    return entry->readable || entry->rule_now(obj).reads_value(true) ? entry->value : nullptr;
}

AttributeEntry* LookupCache::store_target_slow(NameEntry* named, PyObject* obj,
                                               PyObject* name) noexcept {
    AttributeEntry* entry = attribute_in(named, obj, name);
    if (entry == nullptr) {
        return nullptr;
    }
    return entry->storable || entry->rule_now(obj).stores_in_dict() ? entry : nullptr;
}

void LookupCache::key_changed(WatchedDict& watched, PyDict_WatchEvent event, PyObject* key,
                              PyObject* new_value) noexcept {
    NameEntry* named = find(key);
    if (named == nullptr) {
        return;
    }
    // Callbacks run before the change, and an addition can still fail afterwards: only a
    // modification, which cannot, is taken over; anything else drops the entry.
    for (AttributeEntry& attribute : named->attributes) {
        if (attribute.valid && attribute.watched == &watched &&
            attribute.generation == watched.generation) {
            if (event == PyDict_EVENT_MODIFIED && attribute.value != nullptr) {
                attribute.value = new_value;
            } else {
                // Includes a modification of an absent name: a split dict re-adding a key
                // reports it as modified.
                attribute.valid = false;
            }
        }
    }
    ItemEntry& item = named->item;
    if (item.valid && item.watched == &watched && item.generation == watched.generation) {
        if (event == PyDict_EVENT_MODIFIED && item.value != nullptr) {
            item.value = new_value;
        } else {
            item.valid = false;
        }
    }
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

void LookupCache::on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                           PyObject* new_value) noexcept {
    auto found = by_dict_.find(dict);
    if (found == by_dict_.end()) {
        return;
    }
    WatchedDict& watched = *found->second;
    switch (event) {
        case PyDict_EVENT_ADDED:
        case PyDict_EVENT_MODIFIED:
        case PyDict_EVENT_DELETED:
            if (!PyUnicode_CheckExact(key)) {
                // A key whose comparison may run code: nothing over this dict is cached again.
                ++watched.generation;
                if (event == PyDict_EVENT_ADDED) {
                    watched.all_str_keys = false;
                }
            } else if (PyUnicode_CHECK_INTERNED(key) == 0) {
                // Equal to a cached name without being it: drop the lot.
                ++watched.generation;
            } else {
                key_changed(watched, event, key, new_value);
            }
            return;
        case PyDict_EVENT_CLEARED:
            ++watched.generation;
            watched.keys_known = true;
            watched.all_str_keys = true;
            return;
        case PyDict_EVENT_CLONED:
            ++watched.generation;
            watched.keys_known = false;
            return;
        case PyDict_EVENT_DEALLOCATED:
            died(watched);
            forget(watched);
            return;
    }
    ++watched.generation;
}

}  // namespace pyglue
