// Declarations of the vorn.asgi module's state, names, lifecycle, constants and body, for the module and its tests.
#pragma once

#include "runtime/runtime.h"

#include <atomic>
#include <cstdint>
#include <source_location>

namespace vorn {

// ---- the module's own state ---------------------------------------------------

// What the module keeps beside the runtime's state, for one interpreter
// lifetime (the runtime forgets both when it ends). Fields hold strong
// references unless noted.
struct ModuleGlobals {
    // What keeps the pinned key (interpreter_pin) from coming back for another interpreter while the pin
    // holds it (compat::interpreter_key_holder), where an address is the key.
    PyObject* first_interpreter_key_holder = nullptr;
    // The held module's state block as its last execution found it, borrowed: an
    // import that hands the held module back gets a new block from the
    // interpreter, which drops the old one without freeing it.
    void* module_state_block = nullptr;

    PyObject* name_DJANGO_SETTINGS_MODULE = nullptr;
    PyObject* name_application = nullptr;
    PyObject* name_native_line_in_traceback = nullptr;
    PyObject* name_django_core_asgi = nullptr;
    PyObject* name_environ = nullptr;
    PyObject* name_get_asgi_application = nullptr;
    PyObject* name_os = nullptr;
    PyObject* name_qualified = nullptr;  // "vorn.asgi", the module's key in sys.modules
    PyObject* settings_module_default = nullptr;  // "vorn.settings", not interned
    PyObject* name_setdefault = nullptr;
    PyObject* name_test = nullptr;
    PyObject* setdefault_args = nullptr;

    GlobalLookupCache os_lookup_cache;                    // the read of `os` at line 14
    GlobalLookupCache get_asgi_application_lookup_cache;  // the read at line 16
};

extern constinit ModuleGlobals module_globals;

// The pin: the interpreter the module belongs to (compat::interpreter_key), 0
// while none. Taken in one atomic step by the first creation; given up by the
// end of that interpreter's lifetime with a release store, after every other
// static is reset, so that the next interpreter to take it finds them as loaded.
extern constinit std::atomic<std::uint64_t> interpreter_pin;

// The Python file whose statements the module runs, as tracebacks name it.
inline constexpr const char python_file_name[] = "vorn\\asgi.py";
// The function name of the module's traceback entries.
inline constexpr const char traceback_function_name[] = "init vorn.asgi";
// The module's native source, as the build records it; shown beside the line.
extern const char native_source_path[];
// All of the above, as the runtime takes it.
extern const ModuleIdentity module_identity;

// Where a step failed: the line of the failed check in the native source, the
// statement's line in the Python file, and that file's name.
struct ErrorPosition {
    int native_line = 0;
    int python_line = 0;
    const char* file_name = python_file_name;
};

// Records the failure of the check on the calling line and yields -1, so a
// check reads `if (!x) return fail_at(position, 10);`.
[[nodiscard]] inline int fail_at(ErrorPosition& position, int python_line,
                                 std::source_location here = std::source_location::current()) noexcept {
    position = {static_cast<int>(here.line()), python_line, python_file_name};
    return -1;
}

// ---- constants ------------------------------------------------------------------

// One row of the constant table; a null target ends the table.
struct ConstantEntry {
    PyObject** target;
    const char* text;
    Py_ssize_t size;       // length of text plus its NUL
    const char* encoding;  // codec to decode text with, or null
    char unicode_flag;     // either kind flag makes a str; both clear make bytes
    char str_flag;
    char intern_flag;
};

// The row rule over any table; init_constant_table runs it over the module's.
int create_constants(const ConstantEntry* table) noexcept;
int init_constant_table() noexcept;
int build_argument_tuple() noexcept;

// ---- lifecycle and body ------------------------------------------------------------

// Everything an execution does before its body runs (the version check, the
// state, the constants, the registration, the argument tuple); -1 with the
// exception set and `position` recorded on failure.
int prepare_execution(PyObject* module, ErrorPosition& position) noexcept;
int run_body(ErrorPosition& position) noexcept;

int check_version_compat_with(int build_major, int build_minor, const char* running_version) noexcept;
int check_version_compat() noexcept;
int check_single_interpreter() noexcept;
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* attribute, const char* key,
                        bool store_none) noexcept;
PyObject* module_create(PyObject* spec, PyModuleDef* definition) noexcept;
int module_exec(PyObject* module) noexcept;

extern PyModuleDef module_definition;

}  // namespace vorn
