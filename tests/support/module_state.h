// Test and benchmark support: the module's state made by the module's own creation and set-up, short of its body.
#pragma once

#include "vorn/asgi.h"

namespace vorn::testing {

// Creates "vorn.asgi" in package "vorn" from a stand-in import spec and runs
// the execution's preparation on it, as an import does before the body runs.
// Returns 0, or -1 with the failing step's exception pending.
inline int prepare_module_state() noexcept {
    Ref spec = Ref::steal(PyRun_String("__import__('types').SimpleNamespace(name='vorn.asgi', parent='vorn')",
                                       Py_eval_input, PyEval_GetBuiltins(), nullptr));
    if (!spec) return -1;
    Ref module = Ref::steal(module_create(spec.get(), &module_definition));
    if (!module) return -1;
    ErrorPosition position;
    return prepare_execution(module.get(), position);
}

}  // namespace vorn::testing
