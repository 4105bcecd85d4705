// The process-wide option native_runtime.native_line_in_traceback, read without disturbing the exception being reported.
#include "runtime.h"

namespace vorn {

namespace {

// The option's current value, or null when it is absent or unreadable. The
// value is borrowed from the dict; where another thread may change the dict
// meanwhile (no GIL), `holder` keeps it alive until the caller is done.
PyObject* read_native_line_option(PyObject* runtime_module, PyObject* name, Ref& holder) noexcept {
    PyObject** dict_pointer = _PyObject_GetDictPtr(runtime_module);
    if (!dict_pointer || !*dict_pointer) {
        Ref value = get_attribute(runtime_module, name);
        if (!value) {
            PyErr_Clear();
            return nullptr;
        }
        return PyObject_Not(value.get()) ? Py_False : Py_True;
    }
    PyObject* dict = *dict_pointer;
    if constexpr (!compat::cached_lookups) {
        PyObject* value = nullptr;
        if (compat::dict_get_ref(dict, name, &value) < 0) PyErr_Clear();
        holder = Ref::steal(value);
        return value;
    }
    PyObject* value = nullptr;
    if (cached_probe(dict, name, runtime_state.native_line_option_cache, &value) < 0) {
        // Unreadable counts as absent, with nothing pending for the default's store
        // (as on free-threaded builds above).
        PyErr_Clear();
        return nullptr;
    }
    return value;
}

// Absent: the option is switched off explicitly, so every reader sees the
// default, in one step with the read, so that a value another thread sets in
// between is kept. Hands back the value the option has then, or null.
Ref default_native_line_option(PyObject* runtime_module, PyObject* name) noexcept {
    PyObject** dict_pointer = _PyObject_GetDictPtr(runtime_module);
    if (!dict_pointer || !*dict_pointer) {
        PyObject_SetAttr(runtime_module, name, Py_False);
        return Ref();
    }
    return Ref::steal(compat::dict_set_default_ref(*dict_pointer, name, Py_False));
}

bool native_line_shown(PyObject* runtime_module, PyObject* name) noexcept {
    Ref holder;
    PyObject* value = read_native_line_option(runtime_module, name, holder);
    if (!value) {
        holder = default_native_line_option(runtime_module, name);
        value = holder.get();
        if (!value) return false;
    }
    if (value == Py_False) return false;
    if (value == Py_True) return true;
    return PyObject_Not(value) == 0;  // a truth test that raises counts as false
}

}  // namespace

int resolve_c_line_set_aside(int native_line) noexcept {
    PyObject* runtime_module = runtime_state.runtime_module;
    PyObject* name = runtime_state.option_name;
    // Without the runtime module, or before the option's name exists (a failure
    // early in the first import), the option cannot be consulted: show the line.
    if (!runtime_module || !name) return native_line;
    const bool shown = native_line_shown(runtime_module, name);
    PyErr_Clear();  // whatever the read raised: the caller has nothing pending of its own
    return shown ? native_line : 0;
}

int resolve_c_line(PyThreadState* thread_state, int native_line) noexcept {
    compat::PendingException saved = compat::take_pending_exception(thread_state);
    const int resolved = resolve_c_line_set_aside(native_line);
    compat::put_back_pending_exception(thread_state, saved);
    return resolved;
}

}  // namespace vorn
