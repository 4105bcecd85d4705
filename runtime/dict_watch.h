// The version of a dict that the runtime's lookup caches compare, and the dict watch that keeps it from 3.14 on.
//
// Up to 3.13 it is the interpreter's own tag. From 3.14 on the interpreter keeps
// no public version per dict: the runtime keeps one for the few dicts it reads
// (the module's dict, the runtime module's), through a dict watcher. A watched
// dict's callback runs before every change and gives the dict a new stamp from
// one sequence, so that, like the tags it replaces, a stamp is never 0 and no
// two dicts or states share one. The state belongs to the interpreter that
// holds the module's pin; its lifetime's end forgets it (forget_dict_watch).
#pragma once

#include "python_compat.h"

#include <cstdint>

namespace vorn {

struct WatchedDict {
    PyObject* dict;       // borrowed; cleared when the dict is freed
    std::uint64_t stamp;  // the stamp of its current contents
};

// Watchers are the interpreter's: an ID is good only in the lifetime that registered it.
struct DictWatch {
    static constexpr int no_watcher_yet = -1;
    static constexpr int no_watcher_left = -2;  // every id taken: nothing is trusted, every lookup probes
    int watcher_id = no_watcher_yet;            // registered once per lifetime, which clears it at its end
    int next_eviction = 0;
    std::uint64_t last_stamp = 0;
    WatchedDict watched[4] = {};  // the module's dict first; the runtime module's, and older ones after failed imports
};
inline constinit DictWatch dict_watch{};

inline void dict_watch_event(PyObject* dict, bool freed) noexcept {
    for (WatchedDict& entry : dict_watch.watched) {
        if (entry.dict != dict) continue;
        // A freed dict's address may come back as another dict: forget it.
        if (freed) entry.dict = nullptr;
        else entry.stamp = ++dict_watch.last_stamp;
        break;
    }
}

// First sight of a dict: watch it with its first stamp, and hand back its
// entry, or null when it cannot be watched. Never raises: a pending exception
// is left as it was.
[[gnu::cold, gnu::noinline]] inline WatchedDict* watch_dict(PyObject* dict) noexcept {
    const std::uint64_t stamp = ++dict_watch.last_stamp;
    if (dict_watch.watcher_id == DictWatch::no_watcher_left) return nullptr;
    PyThreadState* thread = compat::unchecked_thread_state();
    const compat::PendingException pending = compat::take_pending_exception(thread);
    if (dict_watch.watcher_id == DictWatch::no_watcher_yet) {
        const int id = compat::add_dict_watcher<dict_watch_event>();
        dict_watch.watcher_id = id >= 0 ? id : DictWatch::no_watcher_left;
    }
    const int id = dict_watch.watcher_id;
    WatchedDict* slot = nullptr;
    if (id >= 0 && compat::watch_dict(id, dict) == 0) {
        for (WatchedDict& entry : dict_watch.watched)
            if (!entry.dict && !slot) slot = &entry;
        if (!slot) {
            // Full: the oldest gives way; it is watched afresh should it be read again.
            slot = &dict_watch.watched[dict_watch.next_eviction];
            dict_watch.next_eviction = (dict_watch.next_eviction + 1) % 4;
            compat::unwatch_dict(id, slot->dict);
        }
        *slot = {dict, stamp};
    }
    compat::put_back_pending_exception(thread, pending);  // drops whatever the calls above raised
    return slot;
}

// Where a dict's version is read, found once for a lookup that reads it before
// and after its probe (which may run code that changes the dict, or evicts it
// from the watch). An unwatched dict reads a fresh stamp every time, so nothing
// cached from it is ever trusted.
class DictVersionSource {
public:
    explicit DictVersionSource(PyObject* dict) noexcept : dict_(dict) {
        if constexpr (compat::dict_version_tags) return;
        for (WatchedDict& entry : dict_watch.watched)
            if (entry.dict == dict) {
                entry_ = &entry;
                return;
            }
        entry_ = watch_dict(dict);
    }
    std::uint64_t read() const noexcept {
        if constexpr (compat::dict_version_tags) return compat::dict_version_tag(dict_);
        return entry_ && entry_->dict == dict_ ? entry_->stamp : ++dict_watch.last_stamp;
    }

private:
    PyObject* dict_;
    WatchedDict* entry_ = nullptr;
};

// The dict's version: equal values mean the dict has not changed in between,
// and no dict ever has 0. Up to 3.13 the interpreter's counter restarts with
// each lifetime: a version is compared only with one read in the same lifetime.
inline std::uint64_t dict_version(PyObject* dict) noexcept { return DictVersionSource(dict).read(); }

// The end of the lifetime: with `objects_exist`, in the ending interpreter, whose
// dicts it watched, so that none of its events reaches the callback again (it
// may run while another interpreter starts a watch of its own). The stamp
// sequence goes on: a stamp never repeats one that a cache recorded.
inline void forget_dict_watch(bool objects_exist) noexcept {
    const int id = dict_watch.watcher_id;
    if (objects_exist && id >= 0) {
        PyThreadState* thread = compat::unchecked_thread_state();
        const compat::PendingException pending = compat::take_pending_exception(thread);
        for (WatchedDict& entry : dict_watch.watched)
            if (entry.dict) compat::unwatch_dict(id, entry.dict);
        compat::clear_dict_watcher(id);
        compat::put_back_pending_exception(thread, pending);  // drops whatever the calls above raised
    }
    dict_watch = DictWatch{.last_stamp = dict_watch.last_stamp};
}

}  // namespace vorn
