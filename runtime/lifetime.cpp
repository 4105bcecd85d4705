// The runtime's state, and its tie to the interpreter it was made in.
#include "runtime.h"

#include <atomic>
#include <utility>

namespace vorn {

constinit RuntimeState runtime_state{};

namespace {

// Both are written only by the interpreter that holds the module's pin (its
// creation binds, its end forgets); atomic all the same, since an interpreter
// may read them while another's end is under way.
constinit std::atomic<ForgetFunction> module_forget{nullptr};
// The key (compat::interpreter_key) of the interpreter whose end is watched, 0 while none.
constinit std::atomic<std::uint64_t> bound_interpreter{0};
// Whether the runtime's end (Py_AtExit) is watched; it clears this as it runs.
constinit std::atomic<bool> runtime_end_bound{false};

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

// Forgets the lifetime: with `release`, while the interpreter's objects still
// exist, so the references are given back; without, after they are gone, so
// they are only dropped. What is to be released is copied out and every static
// reset first; the module's hook resets its own and gives up its pin last, from
// which moment another interpreter may start a lifetime in them. Only the copies
// are touched after that.
void end_of_lifetime(bool release) noexcept {
    RuntimeState ended = std::exchange(runtime_state, RuntimeState{});
    forget_dict_watch(release);
    bound_interpreter.store(0);
    const ForgetFunction forget = module_forget.exchange(nullptr);
    if (forget) forget(release);
    if (release) release_state(ended);
}

// The start of the interpreter's finalization (its atexit functions, before its
// modules are wiped): the module, its dict, builtins and the runtime module are
// released there, so that what only they keep alive dies where a plain module's
// would, while the interpreter can still run its finalizers (codecs, warnings,
// thread states). Where the interpreter's list of end functions is faulty, the
// whole end runs here. `key_object` names the interpreter that registered it.
PyObject* finalization_started(PyObject* key_object, PyObject*) noexcept {
    if (bound_interpreter.load() != PyLong_AsUnsignedLongLong(key_object)) Py_RETURN_NONE;
    if (!compat::interpreter_end_list_sound()) {
        end_of_lifetime(true);
        Py_RETURN_NONE;
    }
    RuntimeState& state = runtime_state;
    PyObject* released[] = {std::exchange(state.runtime_module, nullptr), std::exchange(state.builtins_module, nullptr),
                            std::exchange(state.module_dict, nullptr), std::exchange(state.module_object, nullptr)};
    for (PyObject* object : released) Py_XDECREF(object);
    Py_RETURN_NONE;
}

PyMethodDef finalization_started_definition = {
    .ml_name = "native_runtime_finalization_started",
    .ml_meth = finalization_started,
    .ml_flags = METH_NOARGS,
    .ml_doc = nullptr,
};

int watch_finalization_start(std::uint64_t key) noexcept {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref key_object = Ref::steal(PyLong_FromUnsignedLongLong(key));
    if (!key_object) return -1;
    Ref callback = Ref::steal(PyCFunction_New(&finalization_started_definition, key_object.get()));
    if (!callback) return -1;
    return Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get())) ? 0 : -1;
}

// The interpreter's own end, as it is cleared (compat::at_interpreter_end).
void interpreter_ended(void* key) noexcept {
    if (bound_interpreter.load() == reinterpret_cast<std::uintptr_t>(key)) end_of_lifetime(true);
}

// The runtime's end, after its last object is gone: whatever is still bound is dropped.
void runtime_ended() noexcept {
    runtime_end_bound.store(false);
    if (bound_interpreter.load()) end_of_lifetime(false);
}

}  // namespace

// Which end is watched depends on the version:
// - 3.13 on, with a sound list of end functions (3.13.2 on): the start of the
//   interpreter's finalization releases the module's references, and
//   PyUnstable_AtExit, which runs for the interpreter that registered it,
//   subinterpreters included, ends the lifetime.
// - 3.13.0 and 3.13.1, whose list keeps only an interpreter's first and newest
//   function: the start of the interpreter's finalization ends the lifetime,
//   and Py_AtExit drops whatever a later import in that finalization left. The
//   faulty list is never touched, so no other registrant's function is lost.
// - before: Py_AtExit, the one hook that every version from 3.6 on offers and
//   calls after the runtime's last object is gone (a marker object in the
//   interpreter would be freed while the finalization still runs code that may
//   import, and the interpreter's dict exists only from 3.8).
// Exit functions are taken off as they are called, so each lifetime registers afresh.
int bind_to_lifetime(ForgetFunction forget_module) noexcept {
    // Called from the module's creation, inside its import lock, by the interpreter holding the pin.
    module_forget.store(forget_module);
    const std::uint64_t key = compat::interpreter_key(compat::current_interpreter());
    if (bound_interpreter.load() == key) return 0;
    if (compat::interpreter_end_seen && watch_finalization_start(key) < 0) return -1;
    if (compat::interpreter_end_list_sound()) {
        if (compat::at_interpreter_end(interpreter_ended, reinterpret_cast<void*>(static_cast<std::uintptr_t>(key))) < 0)
            return -1;
    } else if (!runtime_end_bound.load()) {
        if (Py_AtExit(runtime_ended) < 0) {
            PyErr_SetString(PyExc_ImportError,
                            "cannot watch for the end of the interpreter: every Py_AtExit slot is taken");
            return -1;
        }
        runtime_end_bound.store(true);
    }
    bound_interpreter.store(key);
    return 0;
}

}  // namespace vorn
