// runtime/ serving a module other than vorn.asgi, linked without it: the module's names come only through ModuleIdentity,
// and the state goes with the interpreter lifetime it was made in.
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorn {
namespace {

std::string checkout_root() {
    const std::string file = __FILE__;
#ifdef _WIN32
    // Built on Linux, run under Wine, whose drive Z: is the Linux root: CPython 3.8 on
    // Windows finds no module on a sys.path entry without a drive.
    return "Z:" + file.substr(0, file.rfind("/tests/unit/"));
#else
    return file.substr(0, file.rfind("/tests/unit/"));
#endif
}

constexpr ModuleIdentity packaged = {
    .qualified_name = "pkg_with_os.other",
    .traceback_function_name = "init pkg_with_os.other",
    .native_source_path = "other/module.cpp",
};
constexpr ModuleIdentity top_level = {
    .qualified_name = "other",
    .traceback_function_name = "init other",
    .native_source_path = "other.cpp",
};

int forgotten = 0;
bool told_to_release = false;
void count_forgetting(bool release) noexcept {
    ++forgotten;
    told_to_release = release;
}

// The state a module of the given identity would keep, as its set-up fills it.
class RuntimeAloneTest : public ::testing::Test {
protected:
    void SetUp() override { start(packaged); }
    void TearDown() override {
        if (Py_IsInitialized()) Py_FinalizeEx();
    }

    void start(const ModuleIdentity& identity) {
        Py_InitializeEx(0);
        const std::string path = "import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, '" +
                                 checkout_root() + "/tests/fixtures/imports')\n";
        ASSERT_EQ(0, PyRun_SimpleString(path.c_str()));
        RuntimeState& state = runtime_state;
        state.identity = &identity;
        state.module_object = PyModule_New(identity.qualified_name);
        ASSERT_NE(nullptr, state.module_object);
        state.module_dict = Ref::borrow(PyModule_GetDict(state.module_object)).release();
        const char* dot = std::strrchr(identity.qualified_name, '.');
        if (dot) {
            Ref package = Ref::steal(PyUnicode_FromStringAndSize(identity.qualified_name, dot - identity.qualified_name));
            ASSERT_EQ(0, PyDict_SetItemString(state.module_dict, "__package__", package.get()));
        }
        state.builtins_module = compat::add_module_ref("builtins");
        state.runtime_module = compat::add_module_ref("native_runtime");
        state.empty_tuple = PyTuple_New(0);
        state.empty_bytes = PyBytes_FromStringAndSize("", 0);
        state.option_name = PyUnicode_InternFromString("native_line_in_traceback");
        ASSERT_NE(-1, PyObject_Hash(state.option_name));
        ASSERT_EQ(0, bind_to_lifetime(count_forgetting));
    }

    static std::string text(PyObject* object) {
        Ref str = Ref::steal(PyObject_Str(object));
        const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
        if (!utf8) PyErr_Clear();
        return utf8 ? utf8 : "<no text>";
    }
};

TEST_F(RuntimeAloneTest, TracebackEntriesCarryTheModulesOwnNames) {
    ASSERT_EQ(0, PyRun_SimpleString("import native_runtime\nnative_runtime.native_line_in_traceback = True\n"));
    struct Case {
        int native_line;
        const char* name;
    };
    for (const Case& c : {Case{0, "init pkg_with_os.other"}, Case{7, "init pkg_with_os.other (other/module.cpp:7)"}}) {
        Ref code = create_traceback_code(c.native_line, 3, "other.py");
        ASSERT_TRUE(code);
        Ref name = Ref::steal(PyObject_GetAttrString(code.get(), "co_name"));
        Ref file = Ref::steal(PyObject_GetAttrString(code.get(), "co_filename"));
        EXPECT_EQ(c.name, text(name.get()));
        EXPECT_EQ("other.py", text(file.get()));
    }
}

// The package of the identity's name is tried first; a name without a dot has none.
TEST_F(RuntimeAloneTest, ImportsFollowTheModulesOwnPackage) {
    {
        Ref name = Ref::steal(PyUnicode_InternFromString("os"));
        Ref relative = import_module(name.get(), nullptr);
        ASSERT_TRUE(relative);
        EXPECT_EQ("pkg_with_os.os", text(Ref::steal(PyObject_GetAttrString(relative.get(), "__name__")).get()));
    }
    Py_FinalizeEx();

    start(top_level);
    Ref absolute_name = Ref::steal(PyUnicode_InternFromString("os"));
    Ref absolute = import_module(absolute_name.get(), nullptr);
    ASSERT_TRUE(absolute);
    EXPECT_EQ("os", text(Ref::steal(PyObject_GetAttrString(absolute.get(), "__name__")).get()));
}

TEST_F(RuntimeAloneTest, LookupsReadTheStatesDictThenBuiltins) {
    Ref name = Ref::steal(PyUnicode_InternFromString("len"));
    ASSERT_NE(-1, PyObject_Hash(name.get()));
    GlobalLookupCache cache;
    Ref builtin = lookup_module_global(name.get(), cache);
    ASSERT_TRUE(builtin);
    EXPECT_EQ("<built-in function len>", text(builtin.get()));
    ASSERT_EQ(0, PyDict_SetItem(runtime_state.module_dict, name.get(), Py_True));
    Ref own = lookup_module_global(name.get(), cache);
    EXPECT_EQ(Py_True, own.get());
}

// Each lifetime's end calls the module's hook once and leaves the state as loaded.
TEST_F(RuntimeAloneTest, EveryLifetimeEndForgetsTheState) {
    for (int lifetime = 1; lifetime <= 3; ++lifetime) {
        SCOPED_TRACE("lifetime " + std::to_string(lifetime));
        ASSERT_EQ(0, bind_to_lifetime(count_forgetting)) << "a second binding in one lifetime";
        const int before = forgotten;
        ASSERT_EQ(0, Py_FinalizeEx());
        EXPECT_EQ(before + 1, forgotten);
        // Released where the interpreter's end is seen while its objects exist, else only dropped.
        EXPECT_EQ(compat::interpreter_end_seen, told_to_release);
        const RuntimeState fresh{};
        EXPECT_EQ(0, std::memcmp(&fresh, &runtime_state, sizeof(RuntimeState)));
        start(packaged);
    }
}

}  // namespace
}  // namespace vorn
