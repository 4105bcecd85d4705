// One interpreter lifetime after another in one process, and first imports on several threads at once:
// every import gets a live module of its own lifetime, and everything the module kept is forgotten in between.
#include "embedded_python.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vorn::testing {
namespace {

static_assert(std::has_unique_object_representations_v<ModuleGlobals>);
static_assert(std::has_unique_object_representations_v<RuntimeState>);

template <typename State>
bool as_loaded(const State& state) {
    const State fresh{};
    return std::memcmp(&state, &fresh, sizeof(State)) == 0;
}

// Run at the start of every lifetime, after the module is made importable.
constexpr const char* lifetime_helpers = R"(
import os, sys, traceback
import vorn

def attempt(fail=False):
    """An import of vorn.asgi: 'live' when it gives a module made in this lifetime,
    'failed plain' or 'failed native' by the module's traceback entry when it fails."""
    if fail:
        os.environ['VORN_FAKE_FACTORY_RAISES'] = 'refused'
    try:
        import vorn.asgi as module
    except LookupError as exc:
        names = [e[2] for e in traceback.extract_tb(exc.__traceback__) if e[0] == 'vorn\\asgi.py']
        if names == ['init vorn.asgi']:
            return 'failed plain'
        if len(names) == 1 and names[0].startswith('init vorn.asgi (vorn/asgi.cpp:'):
            return 'failed native'
        return 'failed with entries %r' % names
    finally:
        os.environ.pop('VORN_FAKE_FACTORY_RAISES', None)
    import django.core.asgi as framework
    wrong = [name for name, ok in [
        ('application', framework.returned and module.application is framework.returned[-1]),
        ('get_asgi_application', module.get_asgi_application is framework.get_asgi_application),
        ('os', module.os is sys.modules['os']),
        ('__builtins__', module.__builtins__ is sys.modules['builtins']),
        ('registration', sys.modules.get('vorn.asgi') is module),
    ] if not ok]
    return 'live' if not wrong else 'not of this lifetime: ' + ', '.join(wrong)

def set_option(value):
    import types
    runtime = sys.modules.setdefault('native_runtime', types.ModuleType('native_runtime'))
    runtime.native_line_in_traceback = value
)";

class LifetimeTest : public PythonTest {
protected:
    // Each test starts and ends its lifetimes itself.
    void SetUp() override {}
    void TearDown() override {
        if (Py_IsInitialized()) Py_FinalizeEx();
    }

    void start() {
        PythonTest::SetUp();
        ASSERT_EQ(0, embed_module(main_dict_, "vorn.asgi")) << take_error();
        run(lifetime_helpers);
    }

    // Ends the lifetime; nothing of it may be left behind.
    void finish() {
        main_dict_ = nullptr;
        ASSERT_EQ(0, Py_FinalizeEx());
        EXPECT_TRUE(as_loaded(runtime_state)) << "the runtime's state outlived its lifetime";
        EXPECT_TRUE(as_loaded(module_globals)) << "the module's state outlived its lifetime";
        EXPECT_EQ(0u, interpreter_pin.load()) << "the pin outlived its lifetime";
    }

    // Puts a function of this program into the current interpreter's __main__.
    void bind_function(const char* name, PyMethodDef& definition) {
        Ref function = Ref::steal(PyCFunction_New(&definition, nullptr));
        ASSERT_TRUE(function) << take_error();
        ASSERT_EQ(0, PyDict_SetItemString(main_dict_, name, function.get())) << take_error();
    }

    std::string eval_text(const std::string& expression) {
        Ref result = eval(expression);
        if (!result) return "raised " + take_error();
        return text(result.get());
    }

    // The held module after an attempt: the registered one after a success, none after a failure.
    void expect_held(const std::string& outcome) {
        PyObject* registered = PyDict_GetItemString(PyImport_GetModuleDict(), "vorn.asgi");
        if (outcome == "live") {
            EXPECT_NE(nullptr, registered);
            EXPECT_EQ(registered, runtime_state.module_object);
        } else {
            EXPECT_EQ(nullptr, registered);
            EXPECT_EQ(nullptr, runtime_state.module_object);
        }
    }
};

// ---- a sequence of lifetimes ------------------------------------------------------------

struct LifetimesCase {
    const char* label;
    std::vector<const char*> lifetimes;  // per lifetime its attempts: F fails (line 16), S succeeds
};
void PrintTo(const LifetimesCase& c, std::ostream* out) { *out << c.label; }

class LifetimesTest : public LifetimeTest, public ::testing::WithParamInterface<LifetimesCase> {};

TEST_P(LifetimesTest, EveryImportGetsAModuleOfItsOwnLifetime) {
    const LifetimesCase& c = GetParam();
    for (std::size_t lifetime = 0; lifetime < c.lifetimes.size(); ++lifetime) {
        SCOPED_TRACE("lifetime " + std::to_string(lifetime + 1));
        start();
        for (const char* step = c.lifetimes[lifetime]; *step; ++step) {
            const bool fail = *step == 'F';
            const std::string outcome = eval_text(fail ? "attempt(fail=True)" : "attempt()");
            EXPECT_EQ(fail ? "failed plain" : "live", outcome) << "attempt " << *step;
            expect_held(outcome);
        }
        finish();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, LifetimesTest,
    ::testing::Values(LifetimesCase{"TwoLifetimes", {"S", "S"}},
                      LifetimesCase{"ThreeLifetimes", {"S", "S", "S"}},
                      // The failures leave lookup caches and traceback code objects behind them.
                      LifetimesCase{"FailedThenSuccessfulInEach", {"FS", "FS", "FS"}},
                      LifetimesCase{"OnlyFailuresBefore", {"FF", "F", "S"}},
                      LifetimesCase{"FailuresBetweenSuccesses", {"S", "FFS", "S"}}),
    [](const ::testing::TestParamInfo<LifetimesCase>& info) { return std::string(info.param.label); });

// ---- the native-line option, and another component's dict watcher -------------------------

// Each lifetime has a runtime module of its own, whose option starts absent. From
// 3.12 on another component registers a dict watcher first in the second lifetime
// (where one is taken, the ID the module had in the first): it must see no event
// of the module's dicts, and the module must see the option change.
TEST_F(LifetimeTest, OptionIsObeyedInEveryLifetime) {
    start();
    run("import vorn.asgi\nvorn.asgi.changed = True\nset_option(True)\n");  // events for the module's watcher
    finish();

    start();
    const bool watcher = eval_text("__import__('sys').version_info >= (3, 12)") == "True";
    bool testcapi = false;
    {
        Ref module = eval("__import__('_testcapi')");  // no reference may outlive its lifetime
        testcapi = static_cast<bool>(module);
        if (!module) take_error();
    }
    if (watcher && testcapi) run("import _testcapi\nother = _testcapi.add_dict_watcher(0)\n");
    struct Step {
        const char* statement;
        const char* outcome;
    };
    const Step steps[] = {
        {"", "failed plain"},  // absent: defaulted to False
        {"set_option(True)", "failed native"},
        {"set_option(False)", "failed plain"},
        {"set_option([0])", "failed native"},
        {"set_option('')", "failed plain"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.statement);
        run(std::string(step.statement) + "\n");
        EXPECT_EQ(step.outcome, eval_text("attempt(fail=True)"));
    }
    EXPECT_EQ("live", eval_text("attempt()"));
    if (watcher && testcapi) {
        EXPECT_EQ("[]", eval_text("_testcapi.get_dict_watcher_events()")) << "the other component saw the module's dicts";
        run("_testcapi.clear_dict_watcher(other)\n");
    } else {
        std::printf("note: no other dict watcher in the second lifetime (%s)\n",
                    watcher ? "no _testcapi" : "before 3.12");
    }
    finish();

    start();
    EXPECT_EQ("failed plain", eval_text("attempt(fail=True)"));
    EXPECT_EQ("True", eval_text("__import__('native_runtime').native_line_in_traceback is False"));
    EXPECT_EQ("live", eval_text("attempt()"));
    finish();
}

// ---- first imports on several threads at once -------------------------------------------

// A second native module of the process that shares native_runtime, as another
// extension would: it takes the runtime module the same way and keeps it.
int sharing_exec(PyObject* module) noexcept {
    Ref runtime = Ref::steal(compat::add_module_ref("native_runtime"));
    if (!runtime) return -1;
    return PyObject_SetAttrString(module, "runtime", runtime.get());
}

PyModuleDef_Slot sharing_slots[] = {
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(&sharing_exec)},
    compat::gil_not_used_slot,
    {.slot = 0, .value = nullptr},
};

PyModuleDef sharing_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sharing",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = sharing_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

constexpr const char* concurrent_imports = R"(
import importlib, threading
names = ['vorn.asgi', 'sharing_a', 'sharing_b', 'sharing_c']
barrier = threading.Barrier(len(names))
results = {}
def load(name):
    barrier.wait()
    try:
        results[name] = importlib.import_module(name)
    except BaseException as exc:
        results[name] = exc
threads = [threading.Thread(target=load, args=(name,)) for name in names]
for thread in threads: thread.start()
for thread in threads: thread.join()
failed = ['%s: %r' % (name, value) for name, value in results.items() if isinstance(value, BaseException)]
runtime = sys.modules.get('native_runtime')
others = [name for name in names[1:] if name in results and getattr(results[name], 'runtime', None) is not runtime]
outcome = '; '.join(failed) or ('runtime modules differ: ' + ', '.join(others) if others else 'shared')
)";

// Without a GIL the imports of modules that share native_runtime run truly at
// once, each under its own module lock: every one must get the same runtime
// module, and hold it, in every lifetime.
TEST_F(LifetimeTest, ConcurrentFirstImportsShareOneRuntimeModule) {
    if (!compat::free_threaded) GTEST_SKIP() << "imports run one at a time under the GIL";
    for (int lifetime = 1; lifetime <= 16; ++lifetime) {
        SCOPED_TRACE("lifetime " + std::to_string(lifetime));
        start();
        for (const char* name : {"sharing_a", "sharing_b", "sharing_c"})
            ASSERT_EQ(0, embed_module(main_dict_, name, &sharing_definition)) << take_error();
        run(concurrent_imports);
        EXPECT_EQ("shared", eval_text("outcome"));
        EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "native_runtime"), runtime_state.runtime_module);
        EXPECT_EQ("live", eval_text("attempt()"));
        finish();
        if (HasFailure()) break;
    }
}

// ---- other end functions of an interpreter ---------------------------------------------

// 3.13.0 and 3.13.1 keep only the first and the newest of an interpreter's
// end functions: the module's registration there lost the second registrant's
// function, and a registration after the module's lost the module's end.
int end_calls[4];
void count_end(void* counter) noexcept { ++*static_cast<int*>(counter); }

struct NeighboursCase {
    const char* label;
    int before;  // end functions registered before the module's first import
    int after;   // and after it
};
void PrintTo(const NeighboursCase& c, std::ostream* out) { *out << c.label; }

class EndNeighboursTest : public LifetimeTest, public ::testing::WithParamInterface<NeighboursCase> {
protected:
    void register_ends(int first, int count) {
        for (int i = first; i < first + count; ++i)
            EXPECT_EQ(0, compat::at_interpreter_end(count_end, &end_calls[i])) << take_error();
    }
    void expect_every_end_ran(const char* where) {
        for (int i = 0; i < GetParam().before + GetParam().after; ++i)
            EXPECT_EQ(1, end_calls[i]) << where << ": end function " << i << " of the others";
        std::fill(std::begin(end_calls), std::end(end_calls), 0);
    }
};

TEST_P(EndNeighboursTest, EveryEndFunctionRunsAndTheModuleEnds) {
    if (!compat::interpreter_end_seen) GTEST_SKIP() << "no end functions per interpreter before 3.13";
    const NeighboursCase& c = GetParam();
    start();
    PyThreadState* main_thread = PyThreadState_Get();
    PyObject* main_dict = main_dict_;

    // A subinterpreter imports first, then ends: the main interpreter gets a live module.
    PyThreadState* sub = Py_NewInterpreter();
    ASSERT_NE(nullptr, sub);
    start();
    register_ends(0, c.before);
    EXPECT_EQ("live", eval_text("attempt()"));
    register_ends(c.before, c.after);
    main_dict_ = nullptr;
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main_thread);
    main_dict_ = main_dict;
    expect_every_end_ran("subinterpreter");
    EXPECT_EQ("live", eval_text("attempt()")) << "after the subinterpreter's end";

    // The main interpreter's lifetime ends: the next one gets a live module of its own.
    finish();
    start();
    register_ends(0, c.before);
    EXPECT_EQ("live", eval_text("attempt()"));
    register_ends(c.before, c.after);
    finish();
    expect_every_end_ran("main interpreter");
    start();
    EXPECT_EQ("live", eval_text("attempt()")) << "in the lifetime after";
    finish();
}

INSTANTIATE_TEST_SUITE_P(Registrations, EndNeighboursTest,
                         ::testing::Values(NeighboursCase{"OneBeforeOneAfter", 1, 1},
                                           NeighboursCase{"TwoBefore", 2, 0},
                                           NeighboursCase{"TwoAfter", 0, 2}),
                         [](const ::testing::TestParamInfo<NeighboursCase>& info) {
                             return std::string(info.param.label);
                         });

// ---- what only the module keeps alive ---------------------------------------------------

// A finalizer reachable only through the module (a value under a key that no
// wipe of module names clears) runs where a plain module's would, while the
// interpreter can still look up a codec. It crashed where the module was
// released as the interpreter was cleared, its codec registry gone.
std::string finalizer_outcome;
PyObject* note_outcome(PyObject*, PyObject* text) noexcept {
    const char* utf8 = PyUnicode_AsUTF8(text);
    finalizer_outcome = utf8 ? utf8 : "<no text>";
    Py_RETURN_NONE;
}
PyMethodDef note_definition = {"note", note_outcome, METH_O, nullptr};

constexpr const char* codec_finalizer = R"(
import codecs
class UsesCodec:
    def __del__(self, lookup=codecs.lookup, note=note):
        try:
            note('codec ' + lookup('utf-8').name)
        except Exception as exc:
            note(type(exc).__name__)
import vorn.asgi
vorn.asgi.__dict__[0] = UsesCodec()
)";

class FinalizerTest : public LifetimeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FinalizerTest, FinalizerOfWhatOnlyTheModuleKeepsRunsWithCodecs) {
    if (!compat::interpreter_end_seen) GTEST_SKIP() << "the module is never released before 3.13";
    const bool in_subinterpreter = std::string(GetParam()) == "Subinterpreter";
    start();
    PyThreadState* main_thread = PyThreadState_Get();
    PyObject* main_dict = main_dict_;
    PyThreadState* sub = in_subinterpreter ? Py_NewInterpreter() : nullptr;
    if (in_subinterpreter) {
        ASSERT_NE(nullptr, sub);
        start();
    }
    bind_function("note", note_definition);
    run(codec_finalizer);
    if (in_subinterpreter) {
        main_dict_ = nullptr;
        Py_EndInterpreter(sub);
        PyThreadState_Swap(main_thread);
        main_dict_ = main_dict;
        EXPECT_EQ("live", eval_text("attempt()"));
    }
    finish();
    EXPECT_TRUE(finalizer_outcome == "codec utf-8" || finalizer_outcome == "LookupError")
        << "finalizer: '" << finalizer_outcome << "'";
}

INSTANTIATE_TEST_SUITE_P(Ends, FinalizerTest, ::testing::Values("MainInterpreter", "Subinterpreter"));

// ---- an import elsewhere while an interpreter ends -------------------------------------

// The first importer, an interpreter with a lock of its own, ends; a finalizer
// in its end waits while the main interpreter imports on another thread.
// Whatever that import gets (refused while the ending interpreter holds the
// pin, or a live module), the pin is never free while the ending interpreter
// still has statics to reset: the main interpreter's import never watches its
// dicts with the ended interpreter's watcher ID, which in the main interpreter
// is another component's, and that component sees no event of the module's.
std::atomic<int> rendezvous{0};  // 1: the finalizer waits; 2: the other import is done
PyObject* wait_for_other_import(PyObject*, PyObject*) noexcept {
    rendezvous.store(1);
    for (int i = 0; i < 2000 && rendezvous.load() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Py_RETURN_NONE;
}
PyMethodDef wait_definition = {"wait_for_other_import", wait_for_other_import, METH_NOARGS, nullptr};

constexpr const char* waiting_finalizer = R"(
class Waits:
    def __del__(self, wait=wait_for_other_import):
        wait()
import vorn.asgi
vorn.asgi.__dict__[0] = Waits()
)";

TEST_F(LifetimeTest, ImportElsewhereWhileTheFirstInterpreterEnds) {
    if (!compat::interpreter_end_seen) GTEST_SKIP() << "the end of a subinterpreter is not seen before 3.13";
    start();
    {
        Ref testcapi = eval("__import__('_testcapi')");
        if (!testcapi) GTEST_SKIP() << "no _testcapi for another component's dict watcher: " << take_error();
    }
    run("import _testcapi\nother = _testcapi.add_dict_watcher(0)\n");
    PyInterpreterState* main_interpreter = compat::current_interpreter();
    PyThreadState* main_thread = PyThreadState_Get();
    PyObject* main_dict = main_dict_;

    PyThreadState* first = compat::new_own_lock_interpreter();
    ASSERT_NE(nullptr, first);
    start();
    bind_function("wait_for_other_import", wait_definition);
    run(waiting_finalizer);
    EXPECT_EQ("live", eval_text("attempt()"));
    main_dict_ = nullptr;

    std::string during;
    std::thread other([&during, main_dict, main_interpreter] {
        for (int i = 0; i < 2000 && rendezvous.load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (rendezvous.load() != 1) return;
        PyThreadState* thread = PyThreadState_New(main_interpreter);
        PyEval_RestoreThread(thread);
        Ref outcome = Ref::steal(PyRun_String("attempt()", Py_eval_input, main_dict, main_dict));
        during = outcome ? text(outcome.get()) : "raised " + take_error();
        outcome.reset();
        PyThreadState_Clear(thread);
        PyThreadState_DeleteCurrent();
        rendezvous.store(2);
    });
    Py_EndInterpreter(first);
    other.join();
    PyEval_RestoreThread(main_thread);
    main_dict_ = main_dict;

    ASSERT_EQ(2, rendezvous.load()) << "the ending interpreter's finalizer never waited for the other import";
    EXPECT_TRUE(during == "live" || during == "raised ImportError: Interpreter change detected - this module can only "
                                             "be loaded into one interpreter per process.")
        << during;
    EXPECT_EQ("live", eval_text("attempt()"));
    run("import vorn.asgi\nvorn.asgi.changed = True\nset_option(True)\n");  // events for the module's watcher
    EXPECT_EQ("[]", eval_text("_testcapi.get_dict_watcher_events()")) << "the other component saw the module's dicts";
    run("_testcapi.clear_dict_watcher(other)\n");
    finish();
}

}  // namespace
}  // namespace vorn::testing
