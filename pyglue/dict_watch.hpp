// One dict watcher id of the interpreter's, and the dicts watched with it: what the look-up cache
// (lookup_cache.hpp) learns of changes by. The id is taken when the watch opens and given back
// when it goes, with the marks on the dicts watched; another party may clear the id or unwatch
// a dict meanwhile (the API lets any caller do either), and from then on the watch vouches for
// nothing again.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "pyglue/compat.hpp"

namespace pyglue {

// Whether every key of `dict` is an exact str, so that no probe of it can run code.
bool all_keys_exact_str(PyObject* dict) noexcept;

// A dict the watch has asked the interpreter to watch.
struct WatchedDict {
    PyObject* dict = nullptr;  // borrowed; null once deallocated
    // Bumped whenever entries over this dict may be stale; never reset, so an entry filled
    // before a dict was released can never match a later dict at the same address.
    std::uint64_t generation = 1;
    bool keys_known = false;    // the key scan below reflects the dict
    bool all_str_keys = false;  // every key an exact str
    // A namespace of the load: its record stays its own, so that a released one is never taken
    // for the live namespace, and it is never evicted.
    bool pinned = false;
    // For an instance dict: the type of its object at the first fill (compared, never
    // dereferenced), and how many entries were filled over it against how often they served.
    PyTypeObject* owner_type = nullptr;
    unsigned int owner_tag = 0;
    std::uint32_t fills = 0;
    std::uint32_t uses = 0;
};

// What the owner of a watch is told: the events that concern its entries, and whether a dict
// still serves them when a place must be made.
class DictEvents {
  public:
    DictEvents() = default;
    DictEvents(const DictEvents&) = delete;
    DictEvents& operator=(const DictEvents&) = delete;
    DictEvents(DictEvents&&) = delete;
    DictEvents& operator=(DictEvents&&) = delete;

    // `key`, an interned exact str, is about to change in `watched`.
    virtual void key_changed(WatchedDict& watched, PyDict_WatchEvent event, PyObject* key,
                             PyObject* new_value) noexcept = 0;
    // `watched` is about to be deallocated.
    virtual void died(const WatchedDict& watched) noexcept = 0;
    // Whether some entry still stands over `watched`.
    virtual bool serves(const WatchedDict& watched) const noexcept = 0;

  protected:
    ~DictEvents() = default;
};

class DictWatch {
  public:
    explicit DictWatch(DictEvents& events) noexcept : events_(events) {}
    DictWatch(const DictWatch&) = delete;
    DictWatch& operator=(const DictWatch&) = delete;
    DictWatch(DictWatch&&) = delete;
    DictWatch& operator=(DictWatch&&) = delete;
    // Unwatches the dicts and gives the id back, where they are still this watch's.
    ~DictWatch();

    // Takes a free watcher id: false when there is none, or when the read of the interpreter's
    // state cannot tell whose the id is (then the watch holds nothing).
    bool open() noexcept;

    // Whether the interpreter still calls this watch's callback for its id. Once it did not, the
    // watch may have missed events: it stays lost even if the slot came to hold the callback
    // again.
    bool holds() noexcept {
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
    // Whether a dict still tells this watch of changes: another party may have unwatched it with
    // the watch's id (PyDict_Unwatch takes any id). Then no entry over it holds, and the slow
    // path gives the watch up (intact).
    bool still_watched(const PyObject* dict) const noexcept {
        return dict != nullptr && compat::dict_watched_with(dict, watcher_bit_);
    }

    // The record of `dict`, watched from now on if it was not (making room by evicting a dict
    // that serves no entry), its keys scanned; null when it cannot be watched or vouched for.
    WatchedDict* watch(PyObject* dict, bool pinned = false) noexcept;
    // Whether `watched` is still watched; if not, nothing is vouched for again.
    bool intact(const WatchedDict& watched) noexcept;
    // Makes `watched.all_str_keys` reflect the dict.
    static void scan_keys(WatchedDict& watched) noexcept;

    // The interpreter's callback for this watch's id.
    void on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                  PyObject* new_value) noexcept;

  private:
    void forget(WatchedDict& watched) noexcept;
    bool evict_unused() noexcept;

    // A cycle reads a few dozen dicts (globals, builtins, the daemon's, its host objects'); more
    // are dicts that come and go, whose events cost more than their entries save. The bound also
    // keeps evict_unused(), a walk over every entry, rare and short.
    static constexpr std::size_t kMaxWatched = 64;
    static constexpr PyDict_WatchCallback kLostWatcher = nullptr;

    DictEvents& events_;
    int watcher_id_ = -1;
    std::uint64_t watcher_bit_ = 0;
    int trampoline_ = -1;
    // In the interpreter's state (interpreter_state.h), or kLostWatcher before the id is taken,
    // once it was lost or used by another party on a dict of ours.
    const PyDict_WatchCallback* watcher_slot_ = &kLostWatcher;
    const PyDict_WatchCallback* id_slot_ = &kLostWatcher;  // the interpreter's slot, kept
    bool id_lost_ = false;
    // Another party unwatched a dict of ours with the id (PyDict_Unwatch takes any): that dict
    // may die unheard, and so may any other it unwatched unseen, so the watch vouches for nothing
    // again and its teardown touches no dict but the pinned namespaces, which outlive it.
    bool foreign_unwatch_ = false;
    PyDict_WatchCallback own_callback_ = nullptr;
    // Deques, not vectors: entries and by_dict_ point into watched_; a deque never moves its
    // elements when it grows.
    std::deque<WatchedDict> watched_;
    std::vector<WatchedDict*> free_watched_;
    std::unordered_map<PyObject*, WatchedDict*> by_dict_;
};

}  // namespace pyglue
