// The runtime's state and the evaluation and error-reporting operations the module runs on.
#pragma once

#include "dict_watch.h"
#include "python_compat.h"

#include <cstdint>

namespace vorn {

// ---- owned references -------------------------------------------------------

// One strong reference, released when the owner goes out of scope. Borrowed
// references stay plain PyObject pointers.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller.
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    // Drops the reference now; the field is null before the object can be freed.
    void reset() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        Py_XDECREF(object);
    }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// ---- state ------------------------------------------------------------------

// Per lookup site: the dict's version at the last full lookup and what it
// found then. The value is borrowed and trusted only while the version is
// current. Free-threaded builds leave it untouched (see compat::cached_lookups).
struct GlobalLookupCache {
    std::uint64_t dict_version = 0;
    PyObject* cached_value = nullptr;
};

struct CodeCacheEntry {
    PyCodeObject* code;  // strong
    std::int32_t key;    // -native line when that is shown, else the Python line
};

// Synthetic code objects of traceback entries, sorted by key; never shrinks.
struct CodeObjectCache {
    std::int32_t count = 0;
    std::int32_t capacity = 0;
    CodeCacheEntry* entries = nullptr;
};

// What the module built on this runtime says about itself: the runtime carries
// no module's names of its own.
struct ModuleIdentity {
    const char* qualified_name;           // imports try its package first when it has a dot
    const char* traceback_function_name;  // the function name of its traceback entries
    const char* native_source_path;       // its native source, shown beside the line
};

// What the runtime keeps for the module it serves, for one interpreter lifetime
// (see bind_to_lifetime). Fields hold strong references unless noted; the
// module fills them as its execution prepares.
struct RuntimeState {
    const ModuleIdentity* identity = nullptr;
    PyObject* module_object = nullptr;
    PyObject* module_dict = nullptr;
    PyObject* builtins_module = nullptr;
    PyObject* runtime_module = nullptr;  // "native_runtime", shared with other native modules
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    Py_ssize_t frame_locals_offset = 0;  // bytes from a frame's start to f_localsplus
    PyObject* option_name = nullptr;     // borrowed from the module's constants: "native_line_in_traceback"
    CodeObjectCache code_cache;
    GlobalLookupCache native_line_option_cache;
};

extern constinit RuntimeState runtime_state;

// Ties the state to the current interpreter: when it ends, runtime_state, the
// dict watch and, through `forget_module`, the module's own state go back to how
// the library was loaded, so that the next import starts afresh. From 3.13 on
// that is the end of the interpreter itself, while its objects still exist:
// the references are released, and `forget_module` is told to release its own.
// Before, it is the end of the runtime (Py_Finalize), after its last object is
// gone: nothing is touched, and `forget_module` is told so. Returns 0, or -1
// with an exception set when the end cannot be watched.
using ForgetFunction = void (*)(bool release) noexcept;
int bind_to_lifetime(ForgetFunction forget_module) noexcept;

// ---- module-global lookups and attributes -----------------------------------

Ref lookup_builtin(PyObject* name) noexcept;
Ref get_attribute(PyObject* object, PyObject* name) noexcept;

// One site's cached probe of `dict` for `name` (a str whose hash is stored), the
// value borrowed in `value`: 1 found, 0 absent, -1 with the probe's exception
// set. At the version the record holds, the record answers without a probe.
// Otherwise the dict is probed, and the version it has once the probe is over
// (the probe may run __eq__ code that changes it) is recorded with the result
// before the result is examined: a probe that raised is recorded as absent, and
// the next read at that version does not probe again. Cached builds only
// (compat::cached_lookups).
inline int cached_probe(PyObject* dict, PyObject* name, GlobalLookupCache& cache, PyObject** value) noexcept {
    // Found once, read before and after the probe.
    const DictVersionSource version(dict);
    if (version.read() == cache.dict_version) {
        *value = cache.cached_value;
        return *value ? 1 : 0;
    }
    PyObject* found = _PyDict_GetItem_KnownHash(dict, name, compat::stored_hash(name));
    cache.dict_version = version.read();
    cache.cached_value = found;
    *value = found;
    if (found) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

// Inline at each site: out of line, the call itself costs more than the
// comparison and increment of a lookup at an unchanged tag.
inline Ref lookup_module_global(PyObject* name, GlobalLookupCache& cache) noexcept {
    PyObject* dict = runtime_state.module_dict;
    PyObject* found = nullptr;
    if constexpr (!compat::cached_lookups) {
        const int status = compat::dict_get_ref(dict, name, &found);
        if (status) return Ref::steal(found);  // found, or the probe's exception
        return Ref::steal(lookup_builtin(name).release());
    }
    const int status = cached_probe(dict, name, cache, &found);
    if (status > 0) return Ref::borrow(found);
    if (status < 0) return Ref();
    // Through a temporary, so that the result need not live in memory on the paths above.
    return Ref::steal(lookup_builtin(name).release());
}

// ---- imports ----------------------------------------------------------------

Ref import_module(PyObject* name, PyObject* from_list) noexcept;
Ref import_name_from(PyObject* module, PyObject* name) noexcept;

// ---- calls --------------------------------------------------------------------

inline constexpr const char recursion_where[] = " while calling a Python object";

Ref call_object(PyObject* callable, PyObject* args) noexcept;
Ref call_no_args(PyObject* callable) noexcept;
Ref fast_call_function(PyCodeObject* code, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* globals) noexcept;

// ---- error reporting -----------------------------------------------------------

void add_traceback_entry(int native_line, int python_line, const char* file_name) noexcept;
Ref create_traceback_code(int native_line, int python_line, const char* file_name) noexcept;
Ref find_cached_code(std::int32_t key) noexcept;
void insert_cached_code(std::int32_t key, PyCodeObject* code) noexcept;
std::int32_t bisect_code_cache(const CodeCacheEntry* entries, std::int32_t count, std::int32_t key) noexcept;
// The native line to show, or 0 when the option hides it; the pending exception
// is kept as it was. The second form is for a caller that has set it aside
// already: nothing is pending around it.
int resolve_c_line(PyThreadState* thread_state, int native_line) noexcept;
int resolve_c_line_set_aside(int native_line) noexcept;

}  // namespace vorn
