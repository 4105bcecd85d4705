// Unit tests of the module's lifecycle: creation from import specs, execution, the version check and the constant table.
#include "embedded_python.h"
#include "tests/support/failing_allocator.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <type_traits>

namespace {

// Set by a test to make this process look like another interpreter version.
const char* version_override = nullptr;
// Counts every call to the interposed Py_GetVersion, overridden or not, so a test can compare it
// before and after a check and see that the module's own call landed here.
int version_calls = 0;

}  // namespace

#ifdef _WIN32
// Calls into pythonXY.dll go through the program's import table: a function of the
// DLL cannot be interposed, and the tests that need it are skipped.
constexpr bool version_interposed = false;
#else
// Tests that need the override read this flag and skip themselves when it is false.
constexpr bool version_interposed = true;

// Interposes the interpreter's Py_GetVersion for the whole test program: the
// module's objects are linked in, so their call lands here. Without an override
// it answers what the interpreter would.
extern "C" const char* Py_GetVersion() {
    // The count goes up before the override test, so calls answered from the override are counted
    // too.
    ++version_calls;
    if (version_override) return version_override;
    using Function = const char* (*)();
    // RTLD_NEXT makes dlsym find the next definition after this one in the search order, which is
    // the interpreter's own. Being static, the lookup happens on the first call without an
    // override and is reused after that.
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "Py_GetVersion"));
    return real();
}
#endif

namespace vorn::testing {
namespace {

// The byte-wise comparison of the state below is exact only without padding.
static_assert(std::has_unique_object_representations_v<ModuleGlobals>);
// Padding bytes could differ between two equal states and make memcmp report a change. Unique
// object representations rule that out, so equal bytes mean equal values.
static_assert(std::has_unique_object_representations_v<RuntimeState>);

// Both halves of what the module keeps: its own and the runtime's.
struct State {
    // The default member initialisers copy both globals at construction. `const State state;`
    // therefore takes a snapshot, and a later `State()` takes a second one to compare against it.
    ModuleGlobals module = module_globals;
    RuntimeState runtime = runtime_state;
};

// Pointer fields are compared by address, so any held object replaced by another one counts as a
// change, even if the new object is equal in value.
bool same_state(const State& a, const State& b) {
    return std::memcmp(&a.module, &b.module, sizeof(ModuleGlobals)) == 0 &&
           std::memcmp(&a.runtime, &b.runtime, sizeof(RuntimeState)) == 0;
}

// Stand-in import specs and a small model of what creation makes of them.
constexpr const char* spec_helpers = R"(
import gc, sys, types, warnings

class Spec:
    """An import spec stand-in with the given attributes; reading a name in `raising` raises `error`."""
    def __init__(self, raising=(), error=LookupError, **attributes):
        self.__dict__.update(attributes)
        self._raising = raising
        self._error = error
    def __getattribute__(self, name):
        if name in object.__getattribute__(self, "__dict__").get("_raising", ()):
            raise object.__getattribute__(self, "_error")(name)
        return object.__getattribute__(self, name)

class Untouchable:
    """A spec that must not be read at all."""
    def __getattribute__(self, name):
        raise AssertionError("spec read: " + name)

class Loader:
    pass

# Fresh objects, not interned or shared, so their reference counts show who holds them.
NAME = "".join(["probe", ".module"])
LOADER = Loader()
ORIGIN = "".join(["/srv/vorn/", "asgi.so"])
LOCATIONS = ["/srv/vorn/asgi"]

COPIED = (("loader", "__loader__", True), ("origin", "__file__", True),
          ("parent", "__package__", True), ("submodule_search_locations", "__path__", False))

def predict(spec):
    """The exception type creation raises for `spec`, or the exact dict of the module it makes."""
    attributes = object.__getattribute__(spec, "__dict__")
    raising, error = attributes["_raising"], attributes["_error"]
    def read(attribute):
        if attribute in raising:
            if issubclass(error, AttributeError):
                return False, None
            raise error
        return attribute in attributes, attributes.get(attribute)
    try:
        present, name = read("name")
        if not present:
            return AttributeError
        expected = {"__name__": name, "__doc__": None, "__package__": None,
                    "__loader__": None, "__spec__": None}
        for attribute, key, store_none in COPIED:
            present, value = read(attribute)
            if present and (value is not None or store_none):
                expected[key] = value
    except Exception as raised:
        return type(raised)
    return expected

def mismatch(module, expected):
    """'' when the module's dict holds exactly the expected objects, else the differences."""
    actual = vars(module)
    problems = []
    if set(actual) != set(expected):
        problems.append("keys %s, expected %s" % (sorted(actual), sorted(expected)))
    for key in sorted(set(actual) & set(expected)):
        if actual[key] is not expected[key]:
            problems.append("%s is %r, expected the object %r" % (key, actual[key], expected[key]))
    return "; ".join(problems)

def modules_named(name):
    """Live module objects whose __name__ is that very object."""
    return len([m for m in gc.get_objects()
                if type(m) is types.ModuleType and vars(m).get("__name__") is name])

class RegistryFault:
    """A key of 'vorn.asgi''s hash for sys.modules: its comparison with the name raises `error`
    once, at the `at`-th comparison made by native code after `armed` is set. A lookup of the
    absent name compares with it once or more: the dict's probe sequence can pass its slot twice,
    depending on the hash seed (the test that needs a later lookup counts the comparisons of
    one first). Comparisons made by Python code (a collector's callback, say), or before the
    arming, are not counted: the access named is the module's own, however many others the
    platform makes."""
    def __init__(self, at, error):
        self.at, self.error, self.armed, self.lookups = at, error, False, 0
    def __hash__(self):
        return hash("vorn.asgi")
    def __eq__(self, other):
        if not self.armed or other != "vorn.asgi" or sys._getframe().f_back is not None:
            return False
        self.lookups += 1
        if self.lookups == self.at:
            self.armed = False
            raise self.error
        return False
)";

// Every test in this fixture starts with the Python helpers above already defined in __main__,
// where create() and eval_text() evaluate their expressions.
class LifecycleTest : public PythonTest {
protected:
    void SetUp() override {
        // The base setup runs first, and the helper source runs only after it.
        PythonTest::SetUp();
        run(spec_helpers);
    }

    // Clearing the override here means a test that fails midway cannot leave later tests seeing a
    // faked interpreter version.
    void TearDown() override { version_override = nullptr; }

    // A module made by module_create from a spec evaluated in __main__.
    Ref create(const std::string& spec_expression) {
        Ref spec = eval(spec_expression);
        // When the spec expression raises, no creation is attempted, and the Python error stays
        // pending for the caller's take_error().
        if (!spec) return Ref();
        // The result of module_create is taken as a new reference, so the returned Ref owns it.
        return Ref::steal(module_create(spec.get(), &module_definition));
    }

    // Makes `object` visible to Python code as `name`.
    void bind(const char* name, PyObject* object) { ASSERT_EQ(0, PyDict_SetItemString(main_dict_, name, object)); }

    std::string eval_text(const std::string& expression) {
        Ref result = eval(expression);
        // A failure comes back as text beginning "raised ", so an EXPECT_EQ on the result shows
        // the Python error instead of aborting.
        if (!result) return "raised " + take_error();
        return text(result.get());
    }

    // Records every warning from now on; `warning_log()` lists them.
    void capture_warnings(const char* action = "always") {
        // The catcher stays bound as _catcher in __main__ after this run returns, so the recording
        // and the filter stay in force until it is exited. Passing "error" turns each warning into
        // an exception.
        run(std::string("_catcher = warnings.catch_warnings(record=True)\n"
                        "log = _catcher.__enter__()\n"
                        "warnings.simplefilter('") +
            action + "')\n");
    }
    std::string warning_log() {
        // When nothing was recorded the result is "". Otherwise each entry reads "Category:
        // message", and entries are joined by '|'.
        return eval_text("'|'.join(w.category.__name__ + ': ' + str(w.message) for w in log)");
    }
};

// ---- creation ------------------------------------------------------------------

struct SpecCase {
    const char* label;
    const char* spec;  // Python expression, over the helpers above
};
// GoogleTest uses this overload to print a parameter, so a failing case shows only its label.
void PrintTo(const SpecCase& c, std::ostream* out) { *out << c.label; }

class ModuleCreateTest : public LifecycleTest, public ::testing::WithParamInterface<SpecCase> {};

TEST_P(ModuleCreateTest, MakesWhatTheModelPredicts) {
    // predict reads the spec's __dict__ directly, so none of the configured raising attributes
    // fire before creation itself reads the spec.
    run(std::string("spec = ") + GetParam().spec + "\nexpected = predict(spec)\n");
    const char* watched[] = {"NAME", "LOADER", "ORIGIN", "LOCATIONS"};
    Py_ssize_t before[4];
    // The counts are taken before creation. After the module is dropped they must be back to these
    // values, which shows creation keeps no extra reference to any of the spec's objects, whether
    // it succeeds or fails.
    for (int i = 0; i < 4; ++i) before[i] = Py_REFCNT(main_name(watched[i]));

    Ref module = Ref::steal(module_create(main_name("spec"), &module_definition));
    PyObject* expected = main_name("expected");
    // predict returns a dict when creation should succeed, and otherwise the exception type
    // creation should raise.
    if (PyDict_Check(expected)) {
        ASSERT_TRUE(module) << take_error();
        EXPECT_EQ(counted_references(module.get(), 1), Py_REFCNT(module.get()))
            << "the caller holds the only reference";
        // The module is bound into __main__ only for the comparison. It is deleted again so that
        // binding does not hold a reference when the counts are checked at the end.
        bind("created", module.get());
        // mismatch compares by identity, so each value must be the very object taken from the
        // spec, not an equal copy.
        EXPECT_EQ("", eval_text("mismatch(created, expected)"));
        run("del created");
    } else {
        EXPECT_FALSE(module);
        ASSERT_TRUE(PyErr_Occurred());
        EXPECT_TRUE(PyErr_ExceptionMatches(expected)) << take_error();
        PyErr_Clear();
        // A free-threaded build leaves a released module to the collector.
        if (compat::free_threaded) run("import gc\ngc.collect()");
        // modules_named matches on the identity of NAME. A count of zero means the module that
        // failed halfway was freed and no longer holds the name.
        EXPECT_EQ("0", eval_text("modules_named(NAME)")) << "the half-made module was not released";
    }
    // Dropping the module first releases its references to NAME, LOADER, ORIGIN and LOCATIONS, so
    // the counts can return to their starting values.
    module.reset();
    // A free-threaded build leaves a released module to the collector.
    if (compat::free_threaded) run("import gc\ngc.collect()");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(before[i], Py_REFCNT(main_name(watched[i]))) << watched[i];
    // Whether creation succeeds or fails, it leaves the interpreter pin set to the current
    // interpreter's key.
    EXPECT_EQ(compat::interpreter_key(compat::current_interpreter()), interpreter_pin.load());
    // Creation from a spec stores nothing as the held module. Only a successful execution does
    // that, as the execution tests show.
    EXPECT_EQ(nullptr, runtime_state.module_object);
}

// The AllNone case shows how the model works. Loader, origin and parent are stored even when None,
// so __loader__, __file__ and __package__ are all None. A None location list is skipped, so no
// __path__ key appears. AttributeErrorCountsAsMissing leaves __loader__ at None and adds no
// __path__. LookupError, RuntimeError, KeyError and ValueError propagate, and a spec without a
// name fails with AttributeError.
INSTANTIATE_TEST_SUITE_P(
    Specs, ModuleCreateTest,
    ::testing::Values(
        SpecCase{"Extension", "Spec(name=NAME, loader=LOADER, origin=ORIGIN, parent='vorn', "
                              "submodule_search_locations=None)"},
        SpecCase{"Package", "Spec(name=NAME, loader=LOADER, origin=ORIGIN, parent='vorn', "
                            "submodule_search_locations=LOCATIONS)"},
        SpecCase{"NameOnly", "Spec(name=NAME)"},
        SpecCase{"AllNone", "Spec(name=NAME, loader=None, origin=None, parent=None, submodule_search_locations=None)"},
        SpecCase{"AttributeErrorCountsAsMissing",
                 "Spec(name=NAME, loader=LOADER, origin=ORIGIN, submodule_search_locations=LOCATIONS, "
                 "raising=('loader', 'submodule_search_locations'), error=AttributeError)"},
        SpecCase{"LoaderRaises", "Spec(name=NAME, loader=LOADER, raising=('loader',), error=LookupError)"},
        SpecCase{"OriginRaisesAfterLoaderStored",
                 "Spec(name=NAME, loader=LOADER, origin=ORIGIN, raising=('origin',), error=RuntimeError)"},
        SpecCase{"LocationsRaiseAfterThreeStored",
                 "Spec(name=NAME, loader=LOADER, origin=ORIGIN, parent='vorn', submodule_search_locations=LOCATIONS, "
                 "raising=('submodule_search_locations',), error=KeyError)"},
        SpecCase{"NameRaises", "Spec(name=NAME, loader=LOADER, raising=('name',), error=ValueError)"},
        SpecCase{"NoName", "Spec(loader=LOADER, origin=ORIGIN)"}),
    [](const ::testing::TestParamInfo<SpecCase>& info) { return std::string(info.param.label); });

TEST_F(LifecycleTest, CreationHandsBackTheHeldModuleWithoutReadingTheSpec) {
    // This stands in place of a module already held from an earlier import.
    Ref held = Ref::steal(PyModule_New("vorn.asgi"));
    // Ref::borrow takes a reference and release hands it to runtime_state, so the held slot owns
    // its own reference. The count is read after this store.
    runtime_state.module_object = Ref::borrow(held.get()).release();
    const Py_ssize_t before = Py_REFCNT(held.get());

    // Untouchable raises AssertionError on any attribute read, so success proves the held module
    // is returned before the spec is touched at all.
    Ref again = create("Untouchable()");
    ASSERT_TRUE(again) << take_error();
    EXPECT_EQ(held.get(), again.get());
    // Exactly one new reference, the one in `again`, is added for the caller.
    EXPECT_EQ(before + 1, Py_REFCNT(held.get()));
}

TEST_F(LifecycleTest, FirstCreationPinsTheInterpreterEvenWhenItFails) {
    const std::uint64_t first = compat::interpreter_key(compat::current_interpreter());
    // A spec with no name makes creation fail with AttributeError, yet the pin checked below has
    // already been set.
    EXPECT_FALSE(create("Spec(loader=LOADER)"));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError)) << take_error();
    PyErr_Clear();
    ASSERT_EQ(first, interpreter_pin.load());

    // The spec is built in the first interpreter. In the sub-interpreter it serves only to prove
    // the refusal happens before any attribute is read.
    Ref spec = eval("Untouchable()");
    PyThreadState* main_thread = PyThreadState_Get();
    PyThreadState* sub = Py_NewInterpreter();
    ASSERT_NE(nullptr, sub);
    PyObject* refused = module_create(spec.get(), &module_definition);
    // The error belongs to the sub-interpreter's thread state, so its type and text are read
    // before that interpreter ends.
    const bool import_error = PyErr_ExceptionMatches(PyExc_ImportError);
    const std::string error = take_error();
    Py_EndInterpreter(sub);
    // Py_EndInterpreter leaves no thread state current, so the main thread's state has to be made
    // current again before any further API call.
    PyThreadState_Swap(main_thread);

    EXPECT_EQ(nullptr, refused);
    EXPECT_TRUE(import_error);
    EXPECT_EQ("ImportError: Interpreter change detected - this module can only be loaded into one interpreter "
              "per process.",
              error);
    // The refusal leaves the pin with the first interpreter.
    EXPECT_EQ(first, interpreter_pin.load());
    Ref module = create("Spec(name=NAME)");
    EXPECT_TRUE(module) << "the first interpreter keeps creating modules: " << take_error();
}

// This no-op exists only to fill Py_AtExit's fixed table. Py_AtExit returns nonzero once no slot
// is left.
void nothing_at_exit() noexcept {}

// The pin is kept only once the interpreter's end is watched: a creation whose
// registration fails leaves none behind, and the next import tries afresh.
TEST_F(LifecycleTest, FailedEndRegistrationLeavesNoPin) {
    Ref spec = eval("Spec(name=NAME)");
    ASSERT_TRUE(spec) << take_error();
    // The build decides how the end of the interpreter is watched, and each branch makes that
    // registration fail its own way.
    if (compat::interpreter_end_seen) {
        FailingAllocator::arm(1);  // the first allocation of the registrations
    } else {
        // The slots filled here are never released, so every later Py_AtExit call in this process
        // fails too.
        while (Py_AtExit(nothing_at_exit) == 0) {
        }  // every slot taken
    }
    Ref module = Ref::steal(module_create(spec.get(), &module_definition));
    // Disarming at once lets the test's own allocations after the creation succeed.
    FailingAllocator::disarm();
    EXPECT_FALSE(module);
    EXPECT_NE("", take_error());
    EXPECT_EQ(0u, interpreter_pin.load()) << "the pin outlived the failed registration";
    // Besides the pin, the holder of the first interpreter's key must be cleared as well, so that
    // a later import starts from nothing.
    EXPECT_EQ(nullptr, module_globals.first_interpreter_key_holder);
}

// An interpreter can end and a new one be made at its address: its ID tells it
// apart, and it is refused like any other.
TEST_F(LifecycleTest, NewInterpreterAtTheFirstOnesAddressIsRefused) {
    if (!compat::py37) GTEST_SKIP() << "3.6 gives interpreters no ID";
    Ref module = create("Spec(name=NAME)");
    ASSERT_TRUE(module) << take_error();
    EXPECT_EQ(compat::interpreter_key(compat::current_interpreter()), interpreter_pin.load());
    // After this the running interpreter's key no longer equals the pin, so the next creation must
    // be refused without reading its spec.
    interpreter_pin += 1;  // as if the first had ended and this one took its place
    Ref spec = eval("Untouchable()");
    EXPECT_EQ(nullptr, module_create(spec.get(), &module_definition));
    EXPECT_EQ("ImportError: Interpreter change detected - this module can only be loaded into one interpreter "
              "per process.",
              take_error());
}

// ---- execution -------------------------------------------------------------------

class ModuleExecTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        // The stand-in framework is on PYTHONPATH, so the body can run to its end.
        run("import django.core.asgi as framework, traceback\n");
    }
    Ref executed_module() {
        // The spec is named 'vorn.asgi', the key under which execution registers the module in
        // sys.modules.
        Ref module = create("Spec(name='vorn.asgi', loader=LOADER, origin=ORIGIN, parent='vorn')");
        if (!module) return module;
        if (module_exec(module.get()) != 0) {
            // An execution failure is recorded here and an empty Ref is returned, so the caller's
            // ASSERT_TRUE stops the test.
            ADD_FAILURE() << "execution failed: " << take_error();
            return Ref();
        }
        return module;
    }
};

TEST_F(ModuleExecTest, ExecutingTheHeldModuleAgainRunsNothing) {
    Ref module = executed_module();
    ASSERT_TRUE(module);
    bind("module", module.get());
    // A shallow copy keeps the original value objects, so identity with the dict after
    // re-execution can be checked.
    run("before = dict(vars(module))\n");
    // The snapshot is taken after the first execution. A second execution of the held module must
    // leave both halves byte for byte the same.
    const State state;

    EXPECT_EQ(0, module_exec(module.get()));
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(same_state(state, State()));
    EXPECT_EQ("1", eval_text("len(framework.calls)")) << "the factory ran again";
    EXPECT_EQ("True", eval_text("vars(module) == before and all(vars(module)[k] is v for k, v in before.items())"));
}

TEST_F(ModuleExecTest, ExecutingAnotherModuleAfterSuccessIsRefused) {
    Ref module = executed_module();
    ASSERT_TRUE(module);
    // This is a fresh module with the same name, not the held one, so execution must refuse it.
    Ref other = Ref::steal(PyModule_New("vorn.asgi"));
    const State state;

    EXPECT_EQ(-1, module_exec(other.get()));
    EXPECT_EQ("RuntimeError: Module 'asgi' has already been imported. Re-initialisation is not supported.",
              take_error());
    EXPECT_TRUE(same_state(state, State()));
    bind("other", other.get());
    // The refused module receives neither __builtins__ nor application, so the refusal comes
    // before any part of the body runs.
    EXPECT_EQ("False", eval_text("'__builtins__' in vars(other) or 'application' in vars(other)"));
    EXPECT_EQ("1", eval_text("len(framework.calls)"));
    // The registry still maps the name to the first module.
    EXPECT_EQ(module.get(), PyDict_GetItemString(PyImport_GetModuleDict(), "vorn.asgi"));
}

// The registry's lookup meets a key whose comparison raises: the execution fails with
// that error rather than taking the key for absent, and a retry, whose lookup answers,
// registers the module.
TEST_F(ModuleExecTest, RegistryLookupThatRaisesFailsTheExecution) {
    // The real entry is removed, and a key with the same hash as 'vorn.asgi' is inserted. Any
    // lookup of that name must then compare against the fault. With at=1, the first counted
    // comparison raises.
    run("sys.modules.pop('vorn.asgi', None)\n"
        "fault = RegistryFault(at=1, error=ArithmeticError('compared'))\n"
        "sys.modules[fault] = None\n");
    // Creation runs before arming, so any comparisons it makes are neither counted nor raised.
    Ref module = create("Spec(name='vorn.asgi', parent='vorn')");
    ASSERT_TRUE(module) << take_error();
    run("fault.armed = True\n");
    EXPECT_EQ(-1, module_exec(module.get()));
    EXPECT_EQ("ArithmeticError: compared", take_error());
    // A failed execution leaves no held module behind, so a later import can start again.
    EXPECT_EQ(nullptr, runtime_state.module_object);
    // No factory call means the registry lookup comes before the body that calls the factory.
    EXPECT_EQ("0", eval_text("len(framework.calls)"));

    // The fault disarmed itself after raising once. The retry's lookup therefore answers "absent",
    // and the module gets registered.
    Ref retried = create("Spec(name='vorn.asgi', parent='vorn')");
    ASSERT_TRUE(retried) << take_error();
    ASSERT_EQ(0, module_exec(retried.get())) << take_error();
    EXPECT_EQ(retried.get(), PyDict_GetItemString(PyImport_GetModuleDict(), "vorn.asgi"));
}

struct RegistrationCase {
    const char* label;
    const char* module_name;   // the name the executed module bears
    const char* existing;      // Python expression already under "vorn.asgi", or null for none
};
void PrintTo(const RegistrationCase& c, std::ostream* out) { *out << c.label; }

class RegistrationTest : public ModuleExecTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationTest, RegistersOnlyWhenTheKeyIsAbsent) {
    const RegistrationCase& c = GetParam();
    // A null `existing` becomes None, which leaves the key absent. Any other placeholder is stored
    // under 'vorn.asgi' before execution.
    run(std::string("sys.modules.pop('vorn.asgi', None)\nplaceholder = ") + (c.existing ? c.existing : "None") +
        "\nif placeholder is not None: sys.modules['vorn.asgi'] = placeholder\n");
    // Only the module's own name varies between cases. The key checked below is always
    // 'vorn.asgi'.
    Ref module = create(std::string("Spec(name='") + c.module_name + "', parent='vorn')");
    ASSERT_TRUE(module) << take_error();
    ASSERT_EQ(0, module_exec(module.get())) << take_error();

    PyObject* registered = PyDict_GetItemString(PyImport_GetModuleDict(), "vorn.asgi");
    // An entry already present is kept as it was, even another module of the same name. Only an
    // absent key receives the executed module.
    EXPECT_EQ(c.existing ? main_name("placeholder") : module.get(), registered);
    EXPECT_EQ(nullptr, PyDict_GetItemString(PyImport_GetModuleDict(), "elsewhere.module"))
        << "registered under its own name";
    bind("module", module.get());
    // Whichever branch registration takes, execution has set __builtins__ and left a plain module
    // named native_runtime in sys.modules.
    EXPECT_EQ("True", eval_text("module.__builtins__ is sys.modules['builtins'] and "
                                "type(sys.modules['native_runtime']) is types.ModuleType"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RegistrationTest,
    ::testing::Values(RegistrationCase{"Absent", "vorn.asgi", nullptr},
                      RegistrationCase{"AbsentUnderAnotherName", "elsewhere.module", nullptr},
                      RegistrationCase{"HeldByAnotherObject", "vorn.asgi", "object()"},
                      RegistrationCase{"HeldByAnotherModuleOfTheSameName", "vorn.asgi", "types.ModuleType('vorn.asgi')"}),
    [](const ::testing::TestParamInfo<RegistrationCase>& info) { return std::string(info.param.label); });

// The native line of the registration's failure check, read from the module's source.
int registration_store_line() {
    // The path is resolved from checkout_root(). If the file cannot be opened, getline fails at
    // once and the result is 0.
    std::ifstream source(checkout_root() + "/vorn/asgi.cpp");
    std::string line;
    bool in_registration = false;
    // Numbering starts at 1 to match the line numbers shown in tracebacks.
    for (int number = 1; std::getline(source, line); ++number) {
        // The first fail_at( at or after the first line that stores into the modules dict is taken
        // as the failure check of that store.
        if (line.find("PyDict_SetItem(modules") != std::string::npos) in_registration = true;
        if (in_registration && line.find("fail_at(") != std::string::npos) return number;
    }
    // A result of 0 means the line was not found, and the test asserts against that value.
    return 0;
}

// An import has always registered the module before it runs, so only an execution
// outside one reaches the registry store. The store looks the name up once more, and
// that second lookup of the execution is made to raise.
TEST_F(ModuleExecTest, FailedRegistrationStoreDropsTheModuleAndARetrySucceeds) {
    const int line = registration_store_line();
    ASSERT_GT(line, 0);
    const std::string site = "init vorn.asgi (vorn/asgi.cpp:" + std::to_string(line) + ")";
    // A fresh native_runtime module with native_line_in_traceback set stands in sys.modules, so
    // the module reports its native line in the traceback. With at=0, no comparison can raise
    // while one lookup is being counted.
    run("runtime = sys.modules['native_runtime'] = types.ModuleType('native_runtime')\n"
        "runtime.native_line_in_traceback = True\n"
        "sys.modules.pop('vorn.asgi', None)\n"
        "fault = RegistryFault(at=0, error=LookupError('stored'))\n"
        "sys.modules[fault] = None\n");

    Ref module = create("Spec(name='vorn.asgi', parent='vorn')");
    ASSERT_TRUE(module) << take_error();
    // The execution's lookup and its store probe the same slots of an unchanged dict: the
    // fault is set to raise at the first comparison after as many as one lookup makes here.
    run("fault.armed = True\n");
    {
        Ref name = Ref::steal(PyUnicode_FromString("vorn.asgi"));
        ASSERT_TRUE(name);
        // This lookup is made from native code with no Python frame calling __eq__, so every
        // comparison it makes with the fault is counted in fault.lookups.
        ASSERT_EQ(nullptr, PyDict_GetItemWithError(PyImport_GetModuleDict(), name.get()));
        ASSERT_FALSE(PyErr_Occurred()) << take_error();
    }
    // If the counted lookup compared twice, `at` becomes 3 and the count restarts. The execution's
    // lookup then makes comparisons 1 and 2 without raising, and the store's first comparison is
    // the third, which raises.
    run("fault.at, fault.lookups = fault.lookups + 1, 0\n");
    // at > 1 proves the fault lies on the name's probe path, so the store will actually meet it.
    ASSERT_EQ("True", eval_text("fault.armed and fault.at > 1"));
    ASSERT_EQ(-1, module_exec(module.get()));
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_LookupError)) << take_error();
    EXPECT_EQ(nullptr, runtime_state.module_object);
    // PyErr_Fetch hands over owned references, and normalising turns the value into an exception
    // instance.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Attaching the traceback to the instance lets Python code read it through
    // error.__traceback__.
    if (traceback) PyException_SetTraceback(value, traceback);
    // The dict takes its own reference, so the three fetched references can be dropped right
    // after.
    bind("error", value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    // The C++ text "\\\\" becomes the Python literal '\\', which is a single backslash in the file
    // name. entry[2] is the function-name column, where the native site is expected.
    EXPECT_EQ(site, eval_text("[entry[2] for entry in traceback.extract_tb(error.__traceback__) "
                              "if entry[0] == 'vorn\\\\asgi.py'][0]"));
    // The failed store leaves no entry under the name.
    EXPECT_EQ(nullptr, PyDict_GetItemString(PyImport_GetModuleDict(), "vorn.asgi"));
    // Deleting the binding lets the traceback release the frames it holds.
    run("del error\n");

    Ref retried = create("Spec(name='vorn.asgi', parent='vorn')");
    // The fault disarmed itself when it raised, so the retry's lookup and store both go through.
    ASSERT_EQ(0, module_exec(retried.get())) << take_error();
    EXPECT_EQ(retried.get(), PyDict_GetItemString(PyImport_GetModuleDict(), "vorn.asgi"));
    EXPECT_EQ("True", eval_text("isinstance(sys.modules['vorn.asgi'].application, framework.Application)"));
}

// ---- the version check -----------------------------------------------------------

struct VersionCase {
    const char* label;
    int build_major;
    int build_minor;
    const char* running;
    const char* warning;  // what is warned, "" for nothing
};
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.label; }

class VersionCheckTest : public LifecycleTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCheckTest, WarnsUnlessMajorAndMinorBothMatch) {
    const VersionCase& c = GetParam();
    capture_warnings();
    // A mismatch only warns and still returns 0. The warning text is what distinguishes the cases.
    EXPECT_EQ(0, check_version_compat_with(c.build_major, c.build_minor, c.running)) << take_error();
    EXPECT_EQ(c.warning, warning_log());
}

// Builds the exact warning text for a build version and the running text as read, so each case
// states both sides.
#define VORN_MISMATCH(build, running) \
    "RuntimeWarning: compiletime version " build " of module 'vorn.asgi' does not match runtime version " running

// SingleDigitBuildTwoDigitRun shows the parse: a build of 3.1 against "3.10.0" reads the running
// minor as every digit after the dot, 10, and warns "3.1" against "3.10". With no dot after the
// major, or no digits after the dot, only "3" is reported. Empty text is reported as "".
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionCheckTest,
    ::testing::Values(
        VersionCase{"Same", 3, 6, "3.6.15 (default, Dec 11 2026, 03:00:00) \n[GCC 12.2.0]", ""},
        VersionCase{"SameTwoDigitMinor", 3, 13, "3.13.5 experimental free-threading build", ""},
        VersionCase{"SameWithoutMicro", 3, 12, "3.12", ""},
        VersionCase{"SamePreRelease", 3, 15, "3.15.0a1+", ""},
        VersionCase{"MinorAhead", 3, 6, "3.7.16", VORN_MISMATCH("3.6", "3.7")},
        // Once compared by their first and third characters, each pair below passed as equal.
        VersionCase{"TwoDigitMinorsDiffer", 3, 11, "3.12.3", VORN_MISMATCH("3.11", "3.12")},
        VersionCase{"NewestTwoDigitMinorsDiffer", 3, 14, "3.15.2", VORN_MISMATCH("3.14", "3.15")},
        VersionCase{"SingleDigitBuildTwoDigitRun", 3, 1, "3.10.0", VORN_MISMATCH("3.1", "3.10")},
        VersionCase{"TwoDigitBuildSingleDigitRun", 3, 10, "3.1.5", VORN_MISMATCH("3.10", "3.1")},
        VersionCase{"SingleDigitBuildLongerRunningMinor", 3, 6, "3.61", VORN_MISMATCH("3.6", "3.61")},
        VersionCase{"SingleDigitBuildTwoDigitRunAhead", 3, 6, "3.10.1", VORN_MISMATCH("3.6", "3.10")},
        VersionCase{"MajorDiffers", 3, 6, "2.6.9", VORN_MISMATCH("3.6", "2.6")},
        VersionCase{"TwoDigitMajor", 3, 6, "13.6.0", VORN_MISMATCH("3.6", "13.6")},
        VersionCase{"NoDotAfterMajor", 3, 6, "3-6", VORN_MISMATCH("3.6", "3")},
        VersionCase{"ShortRunningText", 3, 6, "3", VORN_MISMATCH("3.6", "3")},
        VersionCase{"NoMinorDigits", 3, 6, "3.x", VORN_MISMATCH("3.6", "3")},
        VersionCase{"EmptyRunningText", 3, 6, "", VORN_MISMATCH("3.6", "")}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.label); });

#undef VORN_MISMATCH

TEST_F(LifecycleTest, VersionWarningAsErrorFailsTheCheck) {
    capture_warnings("error");
    // With the "error" filter the warning is raised, so the check returns -1 and leaves the
    // RuntimeWarning pending.
    EXPECT_EQ(-1, check_version_compat_with(3, 6, "3.7.0"));
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeWarning));
    EXPECT_EQ("RuntimeWarning: compiletime version 3.6 of module 'vorn.asgi' does not match runtime version 3.7",
              take_error());
}

TEST_F(LifecycleTest, VersionCheckReadsTheRunningVersion) {
    capture_warnings();
    // Without an override, Py_GetVersion answers with the real interpreter, whose major.minor
    // equals the build text, so nothing is warned.
    EXPECT_EQ(0, check_version_compat());
    EXPECT_EQ("", warning_log()) << "the module was built for this interpreter";

    if (!version_interposed) GTEST_SKIP() << "Py_GetVersion of pythonXY.dll cannot be interposed";
    // The build text is the running interpreter's major.minor; "3.0" differs from every one.
    version_override = "3.0.1 (override)";
    // Comparing the count afterwards shows the check makes exactly one call, and that it reached
    // this override.
    const int calls = version_calls;
    EXPECT_EQ(0, check_version_compat());
    EXPECT_EQ(calls + 1, version_calls) << "the module's call did not reach the override";
    EXPECT_EQ("RuntimeWarning: compiletime version " + eval_text("'%d.%d' % sys.version_info[:2]") +
                  " of module 'vorn.asgi' does not match runtime version 3.0",
              warning_log());
}

// Inside the raw string, "vorn\\asgi.py" is a Python literal holding a single backslash, matching
// the file name recorded for the module's Python code.
constexpr const char* embedded_import = R"(
import traceback
import vorn

def try_import():
    """'ok', or the failure's type, text and the traceback entries in the module's Python file."""
    try:
        import vorn.asgi
    except BaseException as exc:
        entries = [e for e in traceback.extract_tb(exc.__traceback__) if e[0] == "vorn\\asgi.py"]
        return "%s: %s; module entries %r" % (type(exc).__name__, exc, entries)
    return "ok"
)";

// The test installs the module so that a plain import of vorn.asgi runs creation and execution,
// and then makes the version check raise during that import.
TEST_F(ModuleExecTest, VersionMismatchAsErrorFailsTheImportAndKeepsNoModule) {
    if (!version_interposed) GTEST_SKIP() << "Py_GetVersion of pythonXY.dll cannot be interposed";
    ASSERT_EQ(0, embed_module(main_dict_, "vorn.asgi")) << take_error();
    run(embedded_import);
    const std::string build_text = eval_text("'%d.%d' % sys.version_info[:2]");

    version_override = "3.0.1 (override)";
    capture_warnings("error");
    // "module entries []" means the traceback has no entry in the module's Python file, so the
    // failure came before the body started.
    EXPECT_EQ("RuntimeWarning: compiletime version " + build_text +
                  " of module 'vorn.asgi' does not match runtime version 3.0; module entries []",
              eval_text("try_import()"));
    EXPECT_EQ(nullptr, runtime_state.module_object);
    EXPECT_EQ("False", eval_text("'vorn.asgi' in sys.modules"));
    // Neither the registry nor the held slot keeps anything, and the factory never ran.
    EXPECT_EQ("0", eval_text("len(framework.calls)"));

    // A new attempt on the right version makes a new module and runs it all.
    version_override = nullptr;
    // Exiting the catcher removes the "error" filter, so the retried import only warns if
    // anything, and succeeds.
    run("_catcher.__exit__(None, None, None)\n");
    EXPECT_EQ("ok", eval_text("try_import()"));
    // After a successful import, the held module and the registered one are the same object.
    EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "vorn.asgi"), runtime_state.module_object);
    EXPECT_EQ("True", eval_text("isinstance(sys.modules['vorn.asgi'].application, framework.Application)"));
    EXPECT_EQ("1", eval_text("len(framework.calls)"));
}

// ---- constants ----------------------------------------------------------------------

struct NamedConstant {
    // A pointer to member lets one loop read each name field of module_globals from the table
    // below.
    PyObject* ModuleGlobals::*field;
    const char* text;
};

constexpr NamedConstant interned_constants[] = {
    {&ModuleGlobals::name_DJANGO_SETTINGS_MODULE, "DJANGO_SETTINGS_MODULE"},
    {&ModuleGlobals::name_application, "application"},
    {&ModuleGlobals::name_native_line_in_traceback, "native_line_in_traceback"},
    {&ModuleGlobals::name_django_core_asgi, "django.core.asgi"},
    {&ModuleGlobals::name_environ, "environ"},
    {&ModuleGlobals::name_get_asgi_application, "get_asgi_application"},
    {&ModuleGlobals::name_os, "os"},
    {&ModuleGlobals::name_setdefault, "setdefault"},
    {&ModuleGlobals::name_test, "__test__"},
};

TEST_F(LifecycleTest, NameConstantsAreTheInternedObjectsWithTheirHash) {
    ASSERT_EQ(0, init_constant_table()) << take_error();
    for (const NamedConstant& constant : interned_constants) {
        // The member pointer is applied to the live globals, and each must have been filled by
        // init_constant_table.
        PyObject* object = module_globals.*constant.field;
        ASSERT_NE(nullptr, object) << constant.text;
        // A stored hash other than -1 means the hash was computed at creation, not left for the
        // first lookup.
        EXPECT_NE(-1, compat::stored_hash(object)) << constant.text << ": hash not stored";
        bind("constant", object);
        // sys.intern returns the canonical interned object for the text, so identity with it
        // proves the constant is that object.
        EXPECT_EQ("True", eval_text(std::string("sys.intern('") + constant.text + "'[:]) is constant"))
            << constant.text;
    }
}

TEST_F(LifecycleTest, SettingsDefaultIsAPlainStr) {
    ASSERT_EQ(0, init_constant_table()) << take_error();
    PyObject* settings = module_globals.settings_module_default;
    ASSERT_NE(nullptr, settings);
    // Unlike the names, the settings default is a plain string outside the intern table, though
    // its hash is computed all the same.
    EXPECT_FALSE(PyUnicode_CHECK_INTERNED(settings));
    EXPECT_NE(-1, compat::stored_hash(settings));
    bind("settings", settings);
    // Interning an equal string built at run time gives another object, which shows the default
    // was never interned.
    EXPECT_EQ("True True False", eval_text("' '.join(map(str, (type(settings) is str, settings == 'vorn.settings', "
                                           "sys.intern('vorn.'.__add__('settings')) is settings)))"));
}

TEST_F(LifecycleTest, ArgumentTupleHoldsTheConstantsThemselves) {
    ASSERT_EQ(0, init_constant_table()) << take_error();
    ASSERT_EQ(0, build_argument_tuple()) << take_error();
    PyObject* args = module_globals.setdefault_args;
    ASSERT_TRUE(args && PyTuple_CheckExact(args));
    ASSERT_EQ(2, PyTuple_GET_SIZE(args));
    // The tuple holds the very constant objects, the name first and the default second, not copies
    // of them.
    EXPECT_EQ(module_globals.name_DJANGO_SETTINGS_MODULE, PyTuple_GET_ITEM(args, 0));
    EXPECT_EQ(module_globals.settings_module_default, PyTuple_GET_ITEM(args, 1));
}

struct RowCase {
    const char* label;
    // The field meanings follow from the cases below. The size counts the literal's terminating
    // NUL, so "ab\0c" with size 5 yields 4 bytes. The fifth and sixth fields choose a str result,
    // and the last chooses interning.
    ConstantEntry row;     // target filled in by the test
    const char* expected;  // Python expression of the object the row creates
    bool interned;
};
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.label; }

class ConstantRowTest : public LifecycleTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(ConstantRowTest, CreatesWhatTheRowFormatSays) {
    const RowCase& c = GetParam();
    PyObject* created = nullptr;
    // The empty row after the tested one ends the table.
    ConstantEntry table[] = {c.row, {}};
    // The rows in the list leave the target null, and it is pointed here at a local so the created
    // object can be inspected.
    table[0].target = &created;

    ASSERT_EQ(0, create_constants(table)) << take_error();
    ASSERT_NE(nullptr, created);
    bind("created", created);
    // Checking the type as well as equality tells b'xyz' apart from 'xyz', and an interned str
    // from a plain one only by the flag checked below.
    EXPECT_EQ("True", eval_text(std::string("type(created) is type(") + c.expected + ") and created == " +
                                c.expected))
        << "created " << eval_text("repr(created)");
    // The intern flag is checked only for str results. A bytes row ignores it, as
    // BytesIgnoresEncodingAndIntern shows.
    if (PyUnicode_Check(created)) {
        EXPECT_EQ(c.interned, PyUnicode_CHECK_INTERNED(created) != 0);
    }
}

// InternedReadsUpToNul shows the difference between the two str paths. With interning, "abc\0def"
// stops at the first NUL and yields 'abc'. PlainUsesSizeNotNul keeps its embedded NUL because the
// plain path uses the size.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConstantRowTest,
    ::testing::Values(
        RowCase{"BytesKeepsEmbeddedNul", {nullptr, "ab\0c", 5, nullptr, 0, 0, 0}, "b'ab\\x00c'", false},
        RowCase{"BytesIgnoresEncodingAndIntern", {nullptr, "xyz", 4, "utf-16-le", 0, 0, 1}, "b'xyz'", false},
        RowCase{"Utf16Decoded", {nullptr, "h\0i\0", 5, "utf-16-le", 0, 1, 0}, "'hi'", false},
        RowCase{"UnicodeFlagLatin1Decoded", {nullptr, "\xe9t\xe9", 4, "latin-1", 1, 0, 0}, "'\\xe9t\\xe9'", false},
        RowCase{"PlainUtf8", {nullptr, "caf\xc3\xa9", 6, nullptr, 0, 1, 0}, "'caf\\xe9'", false},
        RowCase{"PlainUsesSizeNotNul", {nullptr, "a\0b", 4, nullptr, 0, 1, 0}, "'a\\x00b'", false},
        RowCase{"InternedReadsUpToNul", {nullptr, "abc\0def", 8, nullptr, 0, 1, 1}, "'abc'", true}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.label); });

TEST_F(LifecycleTest, TableStartingWithTerminatorCreatesNothing) {
    PyObject* after = nullptr;
    // Only the target ends the table: the rest of the row would fail if it were created.
    const ConstantEntry table[] = {
        {nullptr, "\xff", 2, "utf-8", 0, 1, 0},
        {&after, "after", 6, nullptr, 0, 1, 1},
        {},
    };
    // A null first target returns 0 without an error, and the row after it is never reached.
    EXPECT_EQ(0, create_constants(table));
    EXPECT_FALSE(PyErr_Occurred());
    // The later row's target stays null, so the table stopped at the terminator.
    EXPECT_EQ(nullptr, after);
}

TEST_F(LifecycleTest, FailingRowStopsTheTableAndKeepsEarlierRows) {
    PyObject* first = nullptr;
    PyObject* second = nullptr;
    PyObject* failing = Py_None;  // not null, to show the failed result is stored
    // These sentinels are not null, so a write to either would show. Ellipsis still being there at
    // the end proves the row after the failure was never created.
    PyObject* later = Py_Ellipsis;
    const ConstantEntry table[] = {
        {&first, "alpha", 6, nullptr, 0, 1, 1},
        {&second, "beta", 5, "ascii", 0, 1, 0},
        {&failing, "g\xffmma", 6, "utf-8", 0, 1, 0},
        {&later, "delta", 6, nullptr, 0, 1, 1},
        {},
    };
    // The third row's bytes are not valid UTF-8, so its decoding fails and the whole call returns
    // -1.
    EXPECT_EQ(-1, create_constants(table));
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) << take_error();
    PyErr_Clear();
    // Rows created before the failure keep their objects. They are not rolled back.
    ASSERT_TRUE(first && second);
    EXPECT_EQ("alpha beta", text(first) + " " + text(second));
    // The failing row's target is overwritten with null, replacing the None sentinel.
    EXPECT_EQ(nullptr, failing);
    EXPECT_EQ(Py_Ellipsis, later);
}

}  // namespace
}  // namespace vorn::testing
