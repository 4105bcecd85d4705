// The runtime's state, and its tie to the interpreter it was made in.
#include "runtime.h"

namespace vorn {

constinit RuntimeState runtime_state{};

namespace {

constinit ForgetFunction module_forget = nullptr;
constinit bool lifetime_bound = false;  // the end of the current interpreter is watched

// Gives back the references `state` holds, the module's last: its release may run
// code (finalizers of what its dict holds), which then finds the state as loaded.
void release_state(RuntimeState& state) noexcept {
    for (std::int32_t i = 0; i < state.code_cache.count; ++i)
        Py_DECREF(reinterpret_cast<PyObject*>(state.code_cache.entries[i].code));
    PyMem_Free(state.code_cache.entries);
    Py_XDECREF(state.empty_bytes);
    Py_XDECREF(state.empty_tuple);
    Py_XDECREF(state.runtime_module);
    Py_XDECREF(state.builtins_module);
    Py_XDECREF(state.module_dict);
    Py_XDECREF(state.module_object);
}

// Called when the interpreter the state was made in ends. Where that end is seen
// while its objects still exist (compat::interpreter_end_seen), they are released
// and a later import, in any interpreter, starts afresh. Otherwise Py_Finalize
// calls it after the runtime has gone, every object of it with it: the pointers
// are dropped, never released. Either way the exit functions are taken off as
// they are called, so the next binding registers afresh.
void end_of_lifetime() noexcept {
    constexpr bool release = compat::interpreter_end_seen;
    RuntimeState ended = runtime_state;
    runtime_state = RuntimeState{};
    lifetime_bound = false;
    if (module_forget) module_forget(release);
    if constexpr (release) release_state(ended);
    // Last: releasing the module's dict reports its end to the watch.
    compat::forget_dict_watch();
}

}  // namespace

// The end-of-interpreter hook each version has (compat::at_interpreter_end):
// PyUnstable_AtExit from 3.13 on, which runs for the interpreter that registered
// it; before, Py_AtExit, the one hook that every version from 3.6 on offers and
// calls after the runtime's last object is gone (a marker object in the
// interpreter would be freed while the finalization still runs code that may
// import, and the interpreter's dict exists only from 3.8).
int bind_to_lifetime(ForgetFunction forget_module) noexcept {
    // Called from the module's creation, inside its import lock.
    module_forget = forget_module;
    if (lifetime_bound) return 0;
    if (compat::at_interpreter_end<end_of_lifetime>() < 0) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError,
                            "cannot watch for the end of the interpreter: every Py_AtExit slot is taken");
        return -1;
    }
    lifetime_bound = true;
    return 0;
}

}  // namespace vorn
