#include "pyglue/dict_watch.hpp"

#include <array>
#include <new>
#include <utility>

namespace pyglue {
namespace {

// The dict watcher callback receives no context, so each open watch gets a callback of its own
// from this fixed set; the interpreter gives extensions no more dict watcher ids than this.
constexpr int kCallbacks = compat::kDictWatcherIds;
DictWatch* callback_owners[kCallbacks] = {};

template <int Index>
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) {
    if (DictWatch* watch = callback_owners[Index]) {
        watch->on_event(event, dict, key, new_value);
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

}  // namespace

bool all_keys_exact_str(PyObject* dict) noexcept {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

bool DictWatch::open() noexcept {
    int trampoline = 0;
    while (trampoline < kCallbacks && callback_owners[trampoline] != nullptr) {
        ++trampoline;
    }
    if (trampoline == kCallbacks) {
        return false;
    }
    const int watcher_id = PyDict_AddWatcher(callback_of(trampoline));
    if (watcher_id < 0) {
        // Every id taken by other extensions: the generic path serves.
        PyErr_Clear();
        return false;
    }
    // The slot must show the callback just registered; if it does not, the read of the
    // interpreter's state is wrong for this interpreter and the watch cannot tell when its id
    // is taken away.
    PyDict_WatchCallback* slot = compat::dict_watcher_slot(watcher_id);
    if (slot == nullptr || *slot != callback_of(trampoline)) {
        PyDict_ClearWatcher(watcher_id);
        PyErr_Clear();
        return false;
    }
    watcher_id_ = watcher_id;
    watcher_bit_ = std::uint64_t{1} << watcher_id;
    trampoline_ = trampoline;
    watcher_slot_ = slot;
    id_slot_ = slot;
    own_callback_ = callback_of(trampoline);
    callback_owners[trampoline_] = this;
    return true;
}

DictWatch::~DictWatch() {
    if (trampoline_ < 0) {
        return;
    }
    // May run while an exception is on its way out, or at interpreter shutdown when the
    // interpreter has already dropped its watchers: neither must see an error from here.
    PyObject* raised = PyErr_GetRaisedException();
    // An id taken away is no longer ours to clear, nor are the marks on dicts for it: its new
    // owner may watch the same dicts. Those of our dicts it does not watch may send it events;
    // a callback must expect events for dicts it never watched anyway.
    if (holds() || (foreign_unwatch_ && !id_lost_ && *id_slot_ == own_callback_)) {
        // Dicts are left unmarked for whoever takes the id next. Not at shutdown: once the
        // interpreter has dropped its watchers, a dict can die without telling us, and the
        // interpreter hands out no more ids anyway. After another party's unwatch only the
        // namespaces, which the load's functions keep alive: any other dict may be gone.
        if (!compat::is_finalizing()) {
            for (const auto& [dict, watched] : by_dict_) {
                if ((!foreign_unwatch_ || watched->pinned) &&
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

void DictWatch::scan_keys(WatchedDict& watched) noexcept {
    watched.all_str_keys = all_keys_exact_str(watched.dict);
    watched.keys_known = true;
}

WatchedDict* DictWatch::watch(PyObject* dict, bool pinned) noexcept {
    if (auto found = by_dict_.find(dict); found != by_dict_.end()) {
        WatchedDict* watched = found->second;
        if (!intact(*watched)) {
            return nullptr;
        }
        if (!watched->keys_known) {
            scan_keys(*watched);
        }
        watched->pinned = watched->pinned || pinned;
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
        watched->pinned = pinned;
        ++watched->generation;
        scan_keys(*watched);
        return watched;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool DictWatch::intact(const WatchedDict& watched) noexcept {
    if (still_watched(watched.dict)) {
        return true;
    }
    // Unwatched by another party: what changed since went unheard, here and perhaps on other
    // dicts it unwatched and that died unheard since. Nothing is vouched for again.
    foreign_unwatch_ = true;
    watcher_slot_ = &kLostWatcher;
    return false;
}

bool DictWatch::evict_unused() noexcept {
    // A dict that outlived every entry over it would hold its place for good.
    for (const auto& [dict, watched] : by_dict_) {
        if (!watched->pinned && !events_.serves(*watched)) {
            if (PyDict_Unwatch(watcher_id_, dict) < 0) {
                PyErr_Clear();
            }
            forget(*watched);
            return true;
        }
    }
    return false;
}

void DictWatch::forget(WatchedDict& watched) noexcept {
    by_dict_.erase(watched.dict);
    watched.dict = nullptr;
    ++watched.generation;
    watched.keys_known = false;
    watched.owner_type = nullptr;
    watched.fills = 0;
    watched.uses = 0;
    if (watched.pinned) {
        return;
    }
    try {
        free_watched_.push_back(&watched);
    } catch (const std::bad_alloc&) {
        // The record is merely not reused.
    }
}

void DictWatch::on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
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
                events_.key_changed(watched, event, key, new_value);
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
            events_.died(watched);
            forget(watched);
            return;
    }
    ++watched.generation;
}

}  // namespace pyglue
