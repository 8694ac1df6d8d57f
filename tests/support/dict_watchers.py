"""Taking the interpreter's dict watcher ids from the module, as other parties in a process may.

Needs the interpreter's _testcapi, which can add and clear watchers from Python.
"""

import _testcapi


def take_free_dict_watchers():
    """Takes every free dict watcher id; returns them (release with release_dict_watchers)."""
    taken = []
    while True:
        try:
            taken.append(_testcapi.add_dict_watcher(0))
        except (RuntimeError, ValueError):
            return taken


def release_dict_watchers(taken):
    for watcher in taken:
        _testcapi.clear_dict_watcher(watcher)


def free_dict_watchers():
    """The ids free at this moment (taken and given back at once)."""
    free = take_free_dict_watchers()
    release_dict_watchers(free)
    return free


def watchers_taken_by(action):
    """What action() returns, and the ids it took and still holds, as a sorted list."""
    free = free_dict_watchers()
    result = action()
    return result, sorted(set(free) - set(free_dict_watchers()))
