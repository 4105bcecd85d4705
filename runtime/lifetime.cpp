// The runtime's state, and its tie to the interpreter lifetime it was made in.
#include "runtime.h"

namespace vorn {

constinit RuntimeState runtime_state{};

namespace {

constinit ForgetFunction module_forget = nullptr;
constinit bool lifetime_bound = false;  // the end of the current lifetime is watched

// Called by Py_Finalize after the runtime has gone, every object of it with it:
// the pointers are dropped, never released. Py_Finalize takes its exit
// functions off as it calls them, so the next lifetime registers afresh.
void end_of_lifetime() noexcept {
    if (module_forget) module_forget();
    runtime_state = RuntimeState{};
    compat::forget_dict_watch();
    lifetime_bound = false;
}

}  // namespace

// Py_AtExit is the one end-of-lifetime hook that every version from 3.6 on
// offers and calls after the runtime's last object is gone: a marker object
// in the interpreter would be freed while the finalization still runs code
// that may import, and the interpreter's dict exists only from 3.8.
int bind_to_lifetime(ForgetFunction forget_module) noexcept {
    // Called from the module's creation, inside its import lock.
    module_forget = forget_module;
    if (lifetime_bound) return 0;
    if (Py_AtExit(end_of_lifetime) < 0) {
        PyErr_SetString(PyExc_ImportError,
                        "cannot watch for the end of the interpreter: every Py_AtExit slot is taken");
        return -1;
    }
    lifetime_bound = true;
    return 0;
}

}  // namespace vorn
