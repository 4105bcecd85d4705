// One interpreter lifetime after another in one process, and first imports on several threads at once:
// every import gets a live module of its own lifetime, and everything the module kept is forgotten in between.
#include "embedded_python.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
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
    run("set_option(True)\n");
    EXPECT_EQ("failed native", eval_text("attempt(fail=True)"));
    EXPECT_EQ("live", eval_text("attempt()"));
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

}  // namespace
}  // namespace vorn::testing
