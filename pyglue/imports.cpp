#include "pyglue/imports.hpp"

#include "pyglue/ops.hpp"

namespace pyglue {

namespace {

StaticName dunder_name{"__name__"};
StaticName dunder_spec{"__spec__"};
StaticName initializing{"_initializing"};
StaticName name_from{"name_from"};

}  // namespace

Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level) {
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, level));
}

namespace {

bool spec_is_initializing(PyObject* module) {
    Ref spec = Ref::steal_or_null(PyObject_GetAttr(module, dunder_spec.get()));
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal_or_null(PyObject_GetAttr(spec.get(), initializing.get()));
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    const int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) {
        PyErr_Clear();
    }
    return truth > 0;
}

// The error message and its attributes (name, path, name_from) copy the 3.12 interpreter's own
// failing from-import, since the C API has no call that makes that error; check them again on
// another version.
[[noreturn]] void raise_cannot_import(PyObject* module, PyObject* package_name, PyObject* name) {
    Ref shown_name = package_name != nullptr
                         ? Ref::borrow(package_name)
                         : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    Ref path;
    if (PyModule_Check(module)) {
        path = Ref::steal_or_null(PyModule_GetFilenameObject(module));
        if (!path) {
            if (!PyErr_ExceptionMatches(PyExc_SystemError)) {
                throw Error{};
            }
            PyErr_Clear();
        }
    }
    Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        path = Ref{};
        message = Ref::steal(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", name, shown_name.get()));
    } else {
        const char* format = spec_is_initializing(module)
                                 ? "cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import) (%S)"
                                 : "cannot import name %R from %R (%S)";
        message = Ref::steal(PyUnicode_FromFormat(format, name, shown_name.get(), path.get()));
    }
    PyErr_SetImportError(message.get(), package_name, path.get());
    set_attribute_on_raised(name_from, name);
    throw Error{};
}

}  // namespace

Ref import_from(PyObject* module, PyObject* name) {
    PyObject* value = PyObject_GetAttr(module, name);
    if (value != nullptr) {
        return Ref::steal(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw Error{};
    }
    PyErr_Clear();
    // A name still missing may be a submodule imported meanwhile (a circular import).
    Ref package_name = Ref::steal_or_null(PyObject_GetAttr(module, dunder_name.get()));
    if (!package_name || !PyUnicode_Check(package_name.get())) {
        PyErr_Clear();
        raise_cannot_import(module, nullptr, name);
    }
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), name));
    Ref submodule = Ref::steal_or_null(PyImport_GetModule(full_name.get()));
    if (submodule) {
        return submodule;
    }
    if (PyErr_Occurred()) {
        throw Error{};
    }
    raise_cannot_import(module, package_name.get(), name);
}

}  // namespace pyglue
