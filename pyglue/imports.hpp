// `import` statements as the interpreter runs them.
#pragma once

#include "pyglue/ref.hpp"

namespace pyglue {

// `import name` (level 0) or the module part of `from ... import ...`, resolved relative to the
// package of `globals` when `level` > 0.
Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level);

// The `from module import name` step: the attribute, else an already imported submodule of that
// name, else the interpreter's ImportError.
Ref import_from(PyObject* module, PyObject* name);

}  // namespace pyglue
