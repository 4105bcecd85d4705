// Every difference between the CPython versions we build for, as tiny inline functions.
//
// CPython 3.6 is the reference: there each helper is the plain layout access or
// macro step the interpreter itself uses. Later versions moved or hid some of
// those details (recursion accounting became functions in 3.9, frames became
// internal in 3.11, the pending exception became one object in 3.12, the dict
// version tag went in 3.14, where the C recursion limit became a stack-pointer
// limit); there the helper is that version's nearest public equivalent with the
// same observable behaviour. Free-threaded builds (no GIL) differ where a
// borrowed reference would outlive what keeps it alive. Nothing outside this
// header tests PY_VERSION_HEX or Py_GIL_DISABLED.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstddef>
#include <cstdint>

// The interpreter's headers must describe this target's sizes. Windows' pyconfig.h before
// 3.12 says 64-bit only for Microsoft's compiler unless MS_WIN64 is given; without it a
// module still builds and imports, and then reads every object with the wrong layout.
static_assert(SIZEOF_VOID_P == sizeof(void*), "pyconfig.h describes another pointer size (on Windows, define MS_WIN64)");
static_assert(SIZEOF_SIZE_T == sizeof(std::size_t), "pyconfig.h describes another size_t (on Windows, define MS_WIN64)");

namespace vorn::compat {

inline constexpr bool py37 = PY_VERSION_HEX >= 0x03070000;
inline constexpr bool py39 = PY_VERSION_HEX >= 0x03090000;
inline constexpr bool py311 = PY_VERSION_HEX >= 0x030B0000;
inline constexpr bool py312 = PY_VERSION_HEX >= 0x030C0000;
inline constexpr bool py314 = PY_VERSION_HEX >= 0x030E0000;

#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

// The frame route (a frame filled by hand and evaluated) needs the public frame
// layout, which 3.11 made internal.
inline constexpr bool frame_route_available = !py311;

// ---- thread state -------------------------------------------------------

inline PyThreadState* unchecked_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

inline PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyThreadState_GetInterpreter(PyThreadState_Get());
#else
    return PyThreadState_Get()->interp;
#endif
}

// What tells the interpreters of one lifetime of the runtime apart, never 0:
// the interpreter's ID plus one, from 3.7 on (IDs are never reused until the
// runtime is finalized; a later Py_Initialize starts them at 0 again, and from
// 3.12 the main interpreter is even the same static object). 3.6 has no IDs, and
// an interpreter made after another ended may take its address: there the key is
// the address of the interpreter's modules dict, which interpreter_key_holder
// names so that the pin can keep it, and with it the address, from coming back.
inline std::uint64_t interpreter_key(PyInterpreterState* interpreter) noexcept {
#if PY_VERSION_HEX >= 0x03070000
    return static_cast<std::uint64_t>(PyInterpreterState_GetID(interpreter)) + 1;
#else
    return reinterpret_cast<std::uintptr_t>(interpreter->modules);
#endif
}

// The object whose address interpreter_key returns, borrowed; null where the key is no address.
inline PyObject* interpreter_key_holder([[maybe_unused]] PyInterpreterState* interpreter) noexcept {
#if PY_VERSION_HEX >= 0x03070000
    return nullptr;
#else
    return interpreter->modules;
#endif
}

// ---- the end of an interpreter ---------------------------------------------

// Whether the module's end runs while the objects of the interpreter it belongs
// to still exist, so that its references are released: from 3.13 on, where an
// interpreter's end is seen (at_interpreter_end below, or the start of its
// finalization), subinterpreters included. Before, the end is the whole
// runtime's (Py_AtExit), after its last object is gone; the end of a
// subinterpreter is not seen.
inline constexpr bool interpreter_end_seen = PY_VERSION_HEX >= 0x030D0000;

// Whether the running interpreter keeps every PyUnstable_AtExit callback of an
// interpreter. 3.13.0 and 3.13.1 keep only the first and the newest (each
// registration after the second replaces the one before it); 3.13.2 mended the
// list. Read from Py_Version at run time: a module built against any 3.13
// headers may run on either.
inline bool interpreter_end_list_sound() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_Version >= 0x030D0200;
#else
    return false;
#endif
}

// Adds `end(data)` to the current interpreter's list of end functions, which
// run as it is cleared, its thread state attached and its objects still there
// (the interpreter's finalization has wiped them); 0, or -1 with the exception
// set. From 3.13 on (rely on it only where interpreter_end_list_sound holds);
// before, -1 with a SystemError.
inline int at_interpreter_end(void (*end)(void*) noexcept, void* data) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyUnstable_AtExit(PyInterpreterState_Get(), end, data);
#else
    (void)end;
    (void)data;
    PyErr_SetString(PyExc_SystemError, "no end functions per interpreter before 3.13");
    return -1;
#endif
}

// An interpreter whose thread runs without the other interpreters' lock (its
// own GIL, 3.12 on), made current on the calling thread, whose previous thread
// state is detached; a shared-lock subinterpreter before 3.12. Null on failure.
// For embedding programs that try two interpreters at once.
inline PyThreadState* new_own_lock_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyInterpreterConfig config = {};
    config.use_main_obmalloc = 0;
    config.allow_fork = 0;
    config.allow_exec = 0;
    config.allow_threads = 1;
    config.allow_daemon_threads = 0;
    config.check_multi_interp_extensions = 1;
    config.gil = PyInterpreterConfig_OWN_GIL;
    PyThreadState* made = nullptr;
    const PyStatus status = Py_NewInterpreterFromConfig(&made, &config);
    return PyStatus_Exception(status) ? nullptr : made;
#else
    return Py_NewInterpreter();
#endif
}

// ---- sys.modules and the dicts others share --------------------------------

// The module registered under `name`, or a new empty one registered there, as
// a new reference (null with the exception set). Without a GIL another thread
// may make or replace the entry at the same moment: the entry is read or made
// in one step of the dict's own, so that every caller gets the same module and
// holds it before anyone could drop it. With the GIL the interpreter's own
// call does it, holding the GIL from the lookup to the increment.
inline PyObject* add_module_ref(const char* name) noexcept {
#ifdef Py_GIL_DISABLED
    PyObject* key = PyUnicode_FromString(name);
    if (!key) return nullptr;
    PyObject* found = nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    int status = PyDict_GetItemRef(modules, key, &found);
    if (status == 0) {
        PyObject* fresh = PyModule_NewObject(key);
        status = fresh ? PyDict_SetDefaultRef(modules, key, fresh, &found) : -1;
        Py_XDECREF(fresh);
    }
    Py_DECREF(key);
    if (status < 0) return nullptr;
    if (PyModule_Check(found)) return found;
    // Something else under the name: the interpreter's own call puts a module in its place.
    Py_DECREF(found);
    return PyImport_AddModuleRef(name);
#elif PY_VERSION_HEX >= 0x030D0000
    return PyImport_AddModuleRef(name);
#else
    PyObject* module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
#endif
}

// dict.setdefault in one step: the value under `key` after the call, as a new
// reference (null with the exception set). Without a GIL the dict's own lock
// makes it one step.
inline PyObject* dict_set_default_ref(PyObject* dict, PyObject* key, PyObject* default_value) noexcept {
#ifdef Py_GIL_DISABLED
    PyObject* result = nullptr;
    return PyDict_SetDefaultRef(dict, key, default_value, &result) < 0 ? nullptr : result;
#else
    PyObject* result = PyDict_SetDefault(dict, key, default_value);
    Py_XINCREF(result);
    return result;
#endif
}

// ---- module definition slots ------------------------------------------------

// Slots of the definition that later versions added, each {0, nullptr} (the
// table's end) where the version lacks it, so they go last, oldest first.
// Multiple interpreters (3.12): the interpreter refuses none by itself, and the
// module's own pin refuses every interpreter but the first with its own error
// (a lesser value would let the interpreter refuse some with its error first).
// The GIL (3.13): not needed; what the module touches outside the import
// lock of the module is atomic or holds its own references.
#if PY_VERSION_HEX >= 0x030C0000
inline const PyModuleDef_Slot multiple_interpreters_slot = {Py_mod_multiple_interpreters,
                                                            Py_MOD_PER_INTERPRETER_GIL_SUPPORTED};
#else
inline const PyModuleDef_Slot multiple_interpreters_slot = {0, nullptr};
#endif
#if PY_VERSION_HEX >= 0x030D0000
inline const PyModuleDef_Slot gil_not_used_slot = {Py_mod_gil, Py_MOD_GIL_NOT_USED};
#else
inline const PyModuleDef_Slot gil_not_used_slot = {0, nullptr};
#endif

// ---- dicts and str --------------------------------------------------------

// Whether a lookup may serve the borrowed value it cached while the dict is
// unchanged. Without the GIL another thread can remove that value from the dict
// and free it between the check and the increment, so free-threaded builds look
// up again every time, holding what they find.
inline constexpr bool cached_lookups = !free_threaded;

// Whether the interpreter keeps a version tag per dict (PEP 509): up to 3.13.
// From 3.14 on the runtime stamps the dicts it reads itself, through a dict
// watcher (dict_watch.h).
inline constexpr bool dict_version_tags = !py314;

// The interpreter's tag of the dict; 0 from 3.14 on, where there is none.
inline std::uint64_t dict_version_tag([[maybe_unused]] PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    return 0;
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#endif
}

// Dict watchers, from 3.12 on (before, every call fails with nothing raised):
// `on_event(dict, freed)` runs before every change of a watched dict, and as it
// is freed. Each returns 0, or -1 with the exception set.
template <void (*on_event)(PyObject* dict, bool freed) noexcept>
inline int add_dict_watcher() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyDict_AddWatcher([](PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept -> int {
        on_event(dict, event == PyDict_EVENT_DEALLOCATED);
        return 0;
    });
#else
    return -1;
#endif
}

inline int watch_dict([[maybe_unused]] int watcher, [[maybe_unused]] PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyDict_Watch(watcher, dict);
#else
    return -1;
#endif
}

inline int unwatch_dict([[maybe_unused]] int watcher, [[maybe_unused]] PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyDict_Unwatch(watcher, dict);
#else
    return -1;
#endif
}

inline int clear_dict_watcher([[maybe_unused]] int watcher) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyDict_ClearWatcher(watcher);
#else
    return -1;
#endif
}

// The hash a str object caches once PyObject_Hash has run on it.
inline Py_hash_t stored_hash(PyObject* str) noexcept {
    return reinterpret_cast<PyASCIIObject*>(str)->hash;
}

// The dict's value for a str key whose hash is stored, as a new reference in
// `found` (null when absent). Returns 1 found, 0 absent, -1 with the probe's
// exception set. Free-threaded builds take the reference inside the dict's own
// lock; elsewhere the GIL keeps the borrowed value alive until the increment.
inline int dict_get_ref(PyObject* dict, PyObject* key, PyObject** found) noexcept {
#ifdef Py_GIL_DISABLED
    return PyDict_GetItemRef(dict, key, found);
#else
    PyObject* value = _PyDict_GetItem_KnownHash(dict, key, stored_hash(key));
    Py_XINCREF(value);
    *found = value;
    return value ? 1 : (PyErr_Occurred() ? -1 : 0);
#endif
}

// ---- recursion accounting ---------------------------------------------------

// Where the depth may drop below before `overflowed` is cleared (3.6's formula).
inline constexpr int recursion_low_water_mark(int limit) noexcept {
    return limit > 200 ? limit - 50 : 3 * (limit >> 2);
}

// Enter: 0 to go ahead; non-zero with the exception set and the depth as before.
inline int enter_recursive_call(const char* where) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return Py_EnterRecursiveCall(where);
#else
    PyThreadState* ts = PyThreadState_Get();
    if (++ts->recursion_depth > _Py_CheckRecursionLimit) return _Py_CheckRecursiveCall(where);
    return 0;
#endif
}

inline void leave_recursive_call() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    Py_LeaveRecursiveCall();
#else
    PyThreadState* ts = PyThreadState_Get();
    const int mark = recursion_low_water_mark(_Py_CheckRecursionLimit);
    if (--ts->recursion_depth < mark) ts->overflowed = 0;
#endif
}

// The thread's `overflowed` flag, which the leave above clears below the
// low-water mark; null from 3.9 on, where the interpreter no longer uses it.
// Lets tests watch the mark.
inline char* recursion_overflowed_flag([[maybe_unused]] PyThreadState* ts) noexcept {
#if PY_VERSION_HEX < 0x03090000
    return &ts->overflowed;
#else
    return nullptr;
#endif
}

// The frame route raises the depth by one around the frame's release, with no
// limit test. Only reached where frame_route_available holds.
inline void adjust_recursion_depth([[maybe_unused]] PyThreadState* ts, [[maybe_unused]] int delta) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    ts->recursion_depth += delta;
#endif
}

// Whether the accounting above counts a depth at all: up to 3.13 it moves a
// per-thread counter; from 3.14 on the enter step compares the stack pointer
// with the thread's stack limit and the leave step does nothing.
inline constexpr bool recursion_depth_counted = !py314;

// The thread's recursion depth as the accounting above moves it, up to a
// constant offset from 3.11 on (where the interpreter counts down what remains),
// and 0 from 3.14 on, where nothing is counted. For comparisons: tests and
// checks that a call left the depth as it found it.
inline int recursion_depth([[maybe_unused]] PyThreadState* ts) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    return 0;
#elif PY_VERSION_HEX >= 0x030C0000
    return -ts->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return -ts->recursion_remaining;
#else
    return ts->recursion_depth;
#endif
}

// ---- code objects and frames ---------------------------------------------

// co_flags of a function the frame route may run: optimized, new locals, and no
// cell or free variables (CO_NOFREE up to 3.10; counted fields from 3.11 on).
inline bool has_simple_code_flags(PyCodeObject* code) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return code->co_flags == (CO_OPTIMIZED | CO_NEWLOCALS) && code->co_ncellvars == 0 &&
           code->co_nfreevars == 0;
#else
    return code->co_flags == (CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE);
#endif
}

// A code object that exists only to name a place in a traceback. From 3.11 on
// the bytecode and line table must be valid, which PyCode_NewEmpty provides.
inline PyCodeObject* new_traceback_code(PyObject* file_name, PyObject* function_name, int first_line,
                                        PyObject* empty_bytes, PyObject* empty_tuple) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    (void)empty_bytes;
    (void)empty_tuple;
    const char* file = PyUnicode_AsUTF8(file_name);
    const char* function = file ? PyUnicode_AsUTF8(function_name) : nullptr;
    return function ? PyCode_NewEmpty(file, function, first_line) : nullptr;
#else
    return PyCode_New(0, 0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple, empty_tuple,
                      empty_tuple, file_name, function_name, first_line, empty_bytes);
#endif
}

// From 3.11 on the frame's line comes from the code object's first line.
inline void set_frame_line([[maybe_unused]] PyFrameObject* frame, [[maybe_unused]] int line) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#endif
}

// Run a code object with positional arguments, where the frame route is not
// available.
inline PyObject* eval_code_positional(PyCodeObject* code, PyObject* globals, PyObject* const* args,
                                      Py_ssize_t nargs) noexcept {
    return PyEval_EvalCodeEx(reinterpret_cast<PyObject*>(code), globals, nullptr,
                             const_cast<PyObject**>(args), static_cast<int>(nargs), nullptr, 0,
                             nullptr, 0, nullptr, nullptr);
}

// A simple function called with positional arguments and no tuple, where the
// frame route is not available: the function's own vectorcall fills its
// parameters from the array as the frame route fills the frame's slots.
inline PyObject* call_function_positional(PyObject* function, PyObject* const* args,
                                          Py_ssize_t nargs) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(function, args, static_cast<size_t>(nargs), nullptr);
#else
    // Not reached before 3.11 (the frame route runs there); kept correct so every version builds it.
    return _PyObject_FastCall(function, const_cast<PyObject**>(args), nargs);
#endif
}

// ---- the pending exception ----------------------------------------------

// The thread's pending exception, taken out of the thread state with its
// references: three fields up to 3.11, one object from 3.12 on, which the
// public PyErr_GetRaisedException hands over.
struct PendingException {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exception = nullptr;
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
#endif
};

// `ts` is the calling thread's state (the public calls from 3.12 on take it themselves).
inline PendingException take_pending_exception([[maybe_unused]] PyThreadState* ts) noexcept {
    PendingException taken;
#if PY_VERSION_HEX >= 0x030C0000
    taken.exception = PyErr_GetRaisedException();
#else
    taken.type = ts->curexc_type;
    taken.value = ts->curexc_value;
    taken.traceback = ts->curexc_traceback;
    ts->curexc_type = ts->curexc_value = ts->curexc_traceback = nullptr;
#endif
    return taken;
}

// Puts `saved` back as the pending exception and releases whatever was pending
// in between (type, value, traceback, in that order).
inline void put_back_pending_exception(PyThreadState* ts, PendingException saved) noexcept {
    PendingException between = take_pending_exception(ts);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(saved.exception);
    Py_XDECREF(between.exception);
#else
    ts->curexc_type = saved.type;
    ts->curexc_value = saved.value;
    ts->curexc_traceback = saved.traceback;
    Py_XDECREF(between.type);
    Py_XDECREF(between.value);
    Py_XDECREF(between.traceback);
#endif
}

}  // namespace vorn::compat
