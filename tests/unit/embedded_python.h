// Test support: the embedded interpreter, module state prepared as an execution would, and small Python helpers.
#pragma once

#include "tests/support/module_state.h"

#include <gtest/gtest.h>

#include <string>

extern "C" PyObject* PyInit_asgi() noexcept;

namespace vorn::testing {

// ---- modules imported from this program ---------------------------------------

// The interpreter's own multi-phase path (PyModule_FromDefAndSpec,
// PyModule_ExecDef) over a definition of this program, behind an importlib
// finder, so that `import NAME` runs this program's copy of a module.
inline PyObject* embedded_create(PyObject* definition, PyObject* spec) noexcept {
    return PyModule_FromDefAndSpec(static_cast<PyModuleDef*>(PyCapsule_GetPointer(definition, nullptr)), spec);
}

inline PyObject* embedded_exec(PyObject* definition, PyObject* module) noexcept {
    if (PyModule_ExecDef(module, static_cast<PyModuleDef*>(PyCapsule_GetPointer(definition, nullptr))) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

inline PyMethodDef embedded_methods[] = {
    {"embedded_create", embedded_create, METH_O, nullptr},
    {"embedded_exec", embedded_exec, METH_O, nullptr},
};

inline constexpr const char* embedded_finder = R"(
import importlib.machinery, sys

class EmbeddedLoader:
    def __init__(self, create, execute):
        self.create, self.execute = create, execute
    def create_module(self, spec):
        return self.create(spec)
    def exec_module(self, module):
        self.execute(module)

class EmbeddedFinder:
    modules = {}  # name: (create, exec)
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        functions = cls.modules.get(name)
        if functions is None:
            return None
        return importlib.machinery.ModuleSpec(name, EmbeddedLoader(*functions), origin="embedded")

sys.meta_path.insert(0, EmbeddedFinder)
)";

// Makes `import name` in this interpreter run `definition` (the module's own
// from PyInit_asgi when null); installs the finder into `globals` on first use.
// Returns 0, or -1 with the exception pending.
inline int embed_module(PyObject* globals, const char* name, PyModuleDef* definition = nullptr) noexcept {
    if (!definition) definition = reinterpret_cast<PyModuleDef*>(PyInit_asgi());
    if (!PyDict_GetItemString(globals, "EmbeddedFinder")) {
        Ref done = Ref::steal(PyRun_String(embedded_finder, Py_file_input, globals, globals));
        if (!done) return -1;
    }
    Ref capsule = Ref::steal(PyCapsule_New(definition, nullptr, nullptr));
    if (!capsule) return -1;
    Ref create = Ref::steal(PyCFunction_New(&embedded_methods[0], capsule.get()));
    Ref execute = Ref::steal(PyCFunction_New(&embedded_methods[1], capsule.get()));
    if (!create || !execute) return -1;
    Ref functions = Ref::steal(PyTuple_Pack(2, create.get(), execute.get()));
    Ref modules = Ref::steal(PyRun_String("EmbeddedFinder.modules", Py_eval_input, globals, globals));
    if (!functions || !modules) return -1;
    return PyDict_SetItemString(modules.get(), name, functions.get());
}

// The checkout root, from this header's own path.
inline std::string checkout_root() {
    const std::string file = __FILE__;
#ifdef _WIN32
    // Built on Linux, run under Wine, whose drive Z: is the Linux root: CPython 3.8 on
    // Windows finds no module on a sys.path entry without a drive.
    return "Z:" + file.substr(0, file.rfind("/tests/unit/"));
#else
    return file.substr(0, file.rfind("/tests/unit/"));
#endif
}

// Each test runs in its own process (gtest_discover_tests), so the interpreter
// and ModuleGlobals start fresh for every test.
class PythonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Py_IsInitialized()) Py_InitializeEx(0);
        main_dict_ = PyModule_GetDict(PyImport_AddModule("__main__"));
        // The package vorn and the stand-in framework come from the checkout,
        // whatever the environment of the test holds.
        const std::string root = checkout_root();
        run("import sys\nsys.dont_write_bytecode = True\nfor entry in ['" + root + "/tests/fixtures/framework', '" +
            root + "']:\n    if entry not in sys.path: sys.path.insert(0, entry)\n");
    }

    // Runs statements in __main__; fails the test with the traceback on error.
    void run(const std::string& code) {
        Ref result = Ref::steal(PyRun_String(code.c_str(), Py_file_input, main_dict_, main_dict_));
        if (!result) {
            PyErr_Print();
            FAIL() << "Python code raised:\n" << code;
        }
    }

    // Evaluates an expression in __main__; a null Ref with the exception pending on error.
    Ref eval(const std::string& expression) {
        return Ref::steal(PyRun_String(expression.c_str(), Py_eval_input, main_dict_, main_dict_));
    }

    // A borrowed reference to a name bound in __main__, or null.
    PyObject* main_name(const char* name) { return PyDict_GetItemString(main_dict_, name); }

    // str() of an object as UTF-8.
    static std::string text(PyObject* object) {
        Ref str = Ref::steal(PyObject_Str(object));
        if (!str) {
            PyErr_Clear();
            return "<str() failed>";
        }
        const char* utf8 = PyUnicode_AsUTF8(str.get());
        return utf8 ? utf8 : "<not UTF-8>";
    }

    // Type name and text of the pending exception, which is cleared. Empty when none.
    static std::string take_error() {
        if (!PyErr_Occurred()) return "";
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        std::string description = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        description += ": " + text(value);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return description;
    }

    // Fills ModuleGlobals as an execution does before its body runs.
    void prepare_module_state() { ASSERT_EQ(0, vorn::testing::prepare_module_state()) << take_error(); }

    // What Py_REFCNT reads for an object like `kind` held by `owners` references:
    // `owners`, plus one where a free-threaded build defers the references of
    // such objects (code objects and modules among them), which then only the
    // garbage collector frees.
    static Py_ssize_t counted_references(PyObject* kind, Py_ssize_t owners) {
        Ref fresh = PyCode_Check(kind) ? Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("f", "f", 1)))
                                       : Ref::steal(PyModule_New("counted"));
        return fresh ? Py_REFCNT(fresh.get()) - 1 + owners : -1;
    }

    // A fresh interned, hashed str, as the constants are.
    static Ref interned_name(const char* text) {
        Ref name = Ref::steal(PyUnicode_InternFromString(text));
        if (name) PyObject_Hash(name.get());
        return name;
    }

    PyObject* main_dict_ = nullptr;
};

}  // namespace vorn::testing
