// vorn.asgi: the project's ASGI entry module; its import binds `application`, the framework's ASGI callable.
#include "vorn/asgi.h"

#include <atomic>
#include <iterator>

namespace vorn {

constinit ModuleGlobals module_globals{};
constinit std::atomic<std::uint64_t> interpreter_pin{0};
const char native_source_path[] = __FILE__;
constinit const ModuleIdentity module_identity = {
    .qualified_name = "vorn.asgi",
    .traceback_function_name = traceback_function_name,
    .native_source_path = native_source_path,
};

// ---- constants ----------------------------------------------------------------

namespace {

template <Py_ssize_t size>
constexpr ConstantEntry interned_str(PyObject** target, const char (&text)[size]) noexcept {
    return {.target = target, .text = text, .size = size, .encoding = nullptr, .unicode_flag = 0, .str_flag = 1,
            .intern_flag = 1};
}

template <Py_ssize_t size>
constexpr ConstantEntry plain_str(PyObject** target, const char (&text)[size]) noexcept {
    return {.target = target, .text = text, .size = size, .encoding = nullptr, .unicode_flag = 0, .str_flag = 1,
            .intern_flag = 0};
}

constexpr ConstantEntry constant_table[] = {
    interned_str(&module_globals.name_DJANGO_SETTINGS_MODULE, "DJANGO_SETTINGS_MODULE"),
    interned_str(&module_globals.name_application, "application"),
    interned_str(&module_globals.name_native_line_in_traceback, "native_line_in_traceback"),
    interned_str(&module_globals.name_django_core_asgi, "django.core.asgi"),
    interned_str(&module_globals.name_environ, "environ"),
    interned_str(&module_globals.name_get_asgi_application, "get_asgi_application"),
    interned_str(&module_globals.name_os, "os"),
    interned_str(&module_globals.name_qualified, "vorn.asgi"),
    plain_str(&module_globals.settings_module_default, "vorn.settings"),
    interned_str(&module_globals.name_setdefault, "setdefault"),
    interned_str(&module_globals.name_test, "__test__"),
    {},
};

PyObject* create_constant(const ConstantEntry& row) noexcept {
    if (!row.unicode_flag && !row.str_flag) return PyBytes_FromStringAndSize(row.text, row.size - 1);
    if (row.intern_flag) return PyUnicode_InternFromString(row.text);
    if (row.encoding) return PyUnicode_Decode(row.text, row.size - 1, row.encoding, nullptr);
    return PyUnicode_FromStringAndSize(row.text, row.size - 1);
}

}  // namespace

int create_constants(const ConstantEntry* table) noexcept {
    for (const ConstantEntry* row = table; row->target; ++row) {
        // Stored before it is tested: a failed row leaves null behind.
        *row->target = create_constant(*row);
        if (!*row->target) return -1;
        // Fills the str's cached hash, which the lookups pass on instead of hashing.
        if (PyObject_Hash(*row->target) == -1) return -1;
    }
    return 0;
}

int init_constant_table() noexcept { return create_constants(constant_table); }

int build_argument_tuple() noexcept {
    module_globals.setdefault_args =
        PyTuple_Pack(2, module_globals.name_DJANGO_SETTINGS_MODULE, module_globals.settings_module_default);
    return module_globals.setdefault_args ? 0 : -1;
}

// ---- the body: the statements of vorn/asgi.py ---------------------------------

namespace {

// The store of a module-level assignment: the body's names go into the module's dict.
int store_global(PyObject* name, PyObject* value) noexcept {
    return PyDict_SetItem(runtime_state.module_dict, name, value);
}

// import os
int import_os(ErrorPosition& position) noexcept {
    Ref os = import_module(module_globals.name_os, nullptr);
    if (!os) return fail_at(position, 10);
    if (store_global(module_globals.name_os, os.get()) < 0) return fail_at(position, 10);
    return 0;
}

// from django.core.asgi import get_asgi_application
int import_get_asgi_application(ErrorPosition& position) noexcept {
    Ref from_list = Ref::steal(PyList_New(1));
    if (!from_list) return fail_at(position, 12);
    PyList_SET_ITEM(from_list.get(), 0, Ref::borrow(module_globals.name_get_asgi_application).release());
    Ref module = import_module(module_globals.name_django_core_asgi, from_list.get());
    if (!module) return fail_at(position, 12);
    from_list.reset();
    Ref value = import_name_from(module.get(), module_globals.name_get_asgi_application);
    if (!value) return fail_at(position, 12);
    if (store_global(module_globals.name_get_asgi_application, value.get()) < 0) return fail_at(position, 12);
    value.reset();  // the value goes before the module
    return 0;
}

// os.environ.setdefault("DJANGO_SETTINGS_MODULE", "vorn.settings")
int default_settings_module(ErrorPosition& position) noexcept {
    Ref os = lookup_module_global(module_globals.name_os, module_globals.os_lookup_cache);
    if (!os) return fail_at(position, 14);
    // Not named "environ": the Windows C runtime's headers make that a macro.
    Ref environ_mapping = get_attribute(os.get(), module_globals.name_environ);
    if (!environ_mapping) return fail_at(position, 14);
    os.reset();
    Ref setdefault = get_attribute(environ_mapping.get(), module_globals.name_setdefault);
    if (!setdefault) return fail_at(position, 14);
    environ_mapping.reset();
    Ref result = call_object(setdefault.get(), module_globals.setdefault_args);
    if (!result) return fail_at(position, 14);
    setdefault.reset();  // the method goes before the unused result
    return 0;
}

// application = get_asgi_application()
int bind_application(ErrorPosition& position) noexcept {
    Ref factory = lookup_module_global(module_globals.name_get_asgi_application,
                                       module_globals.get_asgi_application_lookup_cache);
    if (!factory) return fail_at(position, 16);
    Ref application = call_no_args(factory.get());
    if (!application) return fail_at(position, 16);
    factory.reset();
    if (store_global(module_globals.name_application, application.get()) < 0) return fail_at(position, 16);
    return 0;
}

// __test__ = {}
int bind_test(ErrorPosition& position) noexcept {
    Ref test = Ref::steal(PyDict_New());
    if (!test) return fail_at(position, 1);
    if (store_global(module_globals.name_test, test.get()) < 0) return fail_at(position, 1);
    return 0;
}

}  // namespace

int run_body(ErrorPosition& position) noexcept {
    if (import_os(position) < 0) return -1;
    if (import_get_asgi_application(position) < 0) return -1;
    if (default_settings_module(position) < 0) return -1;
    if (bind_application(position) < 0) return -1;
    return bind_test(position);
}

// ---- lifecycle ------------------------------------------------------------------

namespace {

// The decimal number at the start of `text`, its digits counted in `length`;
// -1 when there is none or it is too long to be a version number.
int read_version_number(const char* text, int& length) noexcept {
    int value = 0;
    length = 0;
    while (text[length] >= '0' && text[length] <= '9') {
        if (length == 9) return -1;
        value = value * 10 + (text[length] - '0');
        ++length;
    }
    return length ? value : -1;
}

}  // namespace

int check_version_compat_with(int build_major, int build_minor, const char* running_version) noexcept {
    // The running version's leading "major.minor", compared number by number, so
    // that 3.1 is not 3.11 and 3.11 is not 3.12.
    int major_length = 0;
    int minor_length = 0;
    const int running_major = read_version_number(running_version, major_length);
    int running_minor = -1;
    int running_length = major_length;
    if (major_length && running_version[major_length] == '.') {
        running_minor = read_version_number(running_version + major_length + 1, minor_length);
        if (minor_length) running_length += 1 + minor_length;
    }
    if (running_major == build_major && running_minor == build_minor) return 0;
    char build[32];
    PyOS_snprintf(build, sizeof build, "%d.%d", build_major, build_minor);
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %.*s", build,
                  "vorn.asgi", running_length, running_version);
    return PyErr_WarnEx(nullptr, message, 1);
}

int check_version_compat() noexcept {
    return check_version_compat_with(PY_MAJOR_VERSION, PY_MINOR_VERSION, Py_GetVersion());
}

int check_single_interpreter() noexcept {
    PyInterpreterState* interpreter = compat::current_interpreter();
    const std::uint64_t current = compat::interpreter_key(interpreter);
    // Another interpreter, with a lock of its own or none, can be here at the same
    // moment: the first one is pinned in one atomic step, whose outcome is all
    // that either reads. The pin is forgotten with the lifetime (bind_to_lifetime).
    std::uint64_t first = 0;
    if (interpreter_pin.compare_exchange_strong(first, current, std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Where the key is an address, what it points at is held for as long as the pin.
        module_globals.first_interpreter_key_holder =
            Ref::borrow(compat::interpreter_key_holder(interpreter)).release();
        return 0;
    }
    if (first == current) return 0;
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return -1;
}

int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* attribute, const char* key,
                        bool store_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!store_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(module_dict, key, value.get());
}

namespace {

// Runs when the interpreter the module belongs to ends (see bind_to_lifetime):
// with `release`, while its objects still exist, so the module's references are
// given back; without, after they are gone, so they are only dropped. Every
// static is copied out and reset, then the pin is given up, and only then are
// the copies released: from that moment another interpreter may fill the statics.
void forget_module_state(bool release) noexcept {
    PyObject* held[std::size(constant_table) + 1];
    std::size_t count = 0;
    for (const ConstantEntry* row = constant_table; row->target; ++row) held[count++] = *row->target;
    held[count++] = module_globals.setdefault_args;
    held[count++] = module_globals.first_interpreter_key_holder;
    module_globals = ModuleGlobals{};
    interpreter_pin.store(0, std::memory_order_release);
    if (release)
        for (std::size_t i = 0; i < count; ++i) Py_XDECREF(held[i]);
}

}  // namespace

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    if (check_single_interpreter() < 0) return nullptr;
    if (bind_to_lifetime(forget_module_state) < 0) {
        // Unwatched, the pin would outlive the interpreter: it is given up, and the
        // next import tries again.
        forget_module_state(true);
        return nullptr;
    }
    if (runtime_state.module_object) return Ref::borrow(runtime_state.module_object).release();

    Ref module;
    {
        Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
        if (!name) return nullptr;
        module = Ref::steal(PyModule_NewObject(name.get()));
    }
    if (!module) return nullptr;
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (!module_dict) return nullptr;

    struct Copied {
        const char* attribute;
        const char* key;
        bool store_none;
    };
    static constexpr Copied copied[] = {
        {"loader", "__loader__", true},
        {"origin", "__file__", true},
        {"parent", "__package__", true},
        {"submodule_search_locations", "__path__", false},
    };
    for (const Copied& row : copied)
        if (copy_spec_attribute(spec, module_dict, row.attribute, row.key, row.store_none) < 0) return nullptr;
    return module.release();
}

int prepare_execution(PyObject* module, ErrorPosition& position) noexcept {
    runtime_state.identity = &module_identity;
    if (check_version_compat() < 0) return fail_at(position, 1);

    runtime_state.frame_locals_offset = PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*));
    runtime_state.empty_tuple = PyTuple_New(0);
    if (!runtime_state.empty_tuple) return fail_at(position, 1);
    runtime_state.empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (!runtime_state.empty_bytes) return fail_at(position, 1);

    // From here on the error exit drops this reference.
    runtime_state.module_object = Ref::borrow(module).release();
    runtime_state.module_dict = PyModule_GetDict(module);
    if (!runtime_state.module_dict) return fail_at(position, 1);
    Py_INCREF(runtime_state.module_dict);
    runtime_state.builtins_module = compat::add_module_ref("builtins");
    if (!runtime_state.builtins_module) return fail_at(position, 1);
    runtime_state.runtime_module = compat::add_module_ref("native_runtime");
    if (!runtime_state.runtime_module) return fail_at(position, 1);

    if (PyObject_SetAttrString(module, "__builtins__", runtime_state.builtins_module) < 0) return fail_at(position, 1);
    if (init_constant_table() < 0) return fail_at(position, 1);
    runtime_state.option_name = module_globals.name_native_line_in_traceback;

    PyObject* modules = PyImport_GetModuleDict();
    if (!modules) return fail_at(position, 1);
    // Whatever already stands under the key (normally this module) is left alone.
    PyObject* const key = module_globals.name_qualified;
    PyObject* registered = nullptr;
    if (compat::dict_get_ref(modules, key, &registered) < 0) return fail_at(position, 1);
    Py_XDECREF(registered);  // only its presence is read
    if (!registered && PyDict_SetItem(modules, key, runtime_state.module_object) < 0) return fail_at(position, 1);

    return build_argument_tuple() < 0 ? fail_at(position, 1) : 0;
}

namespace {

int error_exit(const ErrorPosition& position) noexcept {
    if (runtime_state.module_object) {
        if (runtime_state.module_dict)
            add_traceback_entry(position.native_line, position.python_line, position.file_name);
        // Cleared before the release, which may free the module.
        Py_CLEAR(runtime_state.module_object);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "init vorn.asgi");
    }
    return -1;
}

}  // namespace

int module_exec(PyObject* module) noexcept {
    if (runtime_state.module_object == module) {
        // Handed back by creation after a purge of sys.modules: the interpreter has
        // given the module a new state block and dropped the one before it, which
        // nothing else points at, without freeing it.
        void* block = PyModule_GetState(module);
        if (block != module_globals.module_state_block) {
            PyMem_Free(module_globals.module_state_block);
            module_globals.module_state_block = block;
        }
        return 0;
    }
    if (runtime_state.module_object) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'asgi' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    ErrorPosition position;
    if (prepare_execution(module, position) == 0 && run_body(position) == 0) {
        module_globals.module_state_block = PyModule_GetState(module);
        return 0;
    }
    return error_exit(position);
}

// ---- definition and entry point -------------------------------------------------

namespace {

PyMethodDef module_methods[] = {
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};

// The last two exist from 3.12 and 3.13 on; before, each is the table's end.
// Every interpreter reaches module_create, whose pin refuses all but the first
// with the module's own error; the module needs no GIL (see README).
PyModuleDef_Slot module_slots[] = {
    {.slot = Py_mod_create, .value = reinterpret_cast<void*>(&module_create)},
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(&module_exec)},
    compat::multiple_interpreters_slot,
    compat::gil_not_used_slot,
    {.slot = 0, .value = nullptr},
};

}  // namespace

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "asgi",
    .m_doc = "\n"
             "ASGI config for vorn project.\n"
             "\n"
             "It exposes the ASGI callable as a module-level variable named ``application``.\n"
             "\n"
             "For more information on this file, see\n"
             "https://docs.djangoproject.com/en/3.0/howto/deployment/asgi/\n",
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace vorn

// The one exported symbol; PyMODINIT_FUNC marks it visible only from 3.9 on.
#pragma GCC visibility push(default)
PyMODINIT_FUNC PyInit_asgi() noexcept { return PyModuleDef_Init(&vorn::module_definition); }
#pragma GCC visibility pop
