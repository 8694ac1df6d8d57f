#include "pyglue/imports.hpp"

#include "pyglue/ops.hpp"

namespace pyglue {

namespace {

StaticName dunder_name{"__name__"};
StaticName dunder_spec{"__spec__"};
StaticName initializing{"_initializing"};
StaticName name_from{"name_from"};
StaticName has_location{"has_location"};
StaticName origin_name{"origin"};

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

// The error of a failing from-import, its message and attributes (name, path, name_from), as the
// interpreter makes it (the C API has no call that makes it), in the two forms the interpreter
// versions have (compat::from_import_error_of_spec_origin says which).
[[noreturn]] void raise_import_error(PyObject* message, PyObject* package_name, PyObject* path,
                                     PyObject* name) {
    PyErr_SetImportError(message, package_name, path);
    set_attribute_on_raised(name_from, name);
    throw Error{};
}

// The module's __file__, or null when it is a module without one (the SystemError that
// PyModule_GetFilenameObject raises then is cleared); any other error is thrown.
Ref module_file(PyObject* module) {
    Ref file = Ref::steal_or_null(PyModule_GetFilenameObject(module));
    if (!file) {
        if (!PyErr_ExceptionMatches(PyExc_SystemError)) {
            throw Error{};
        }
        PyErr_Clear();
    }
    return file;
}

// The origin of a module's __spec__ when __spec__ says it is a location and it is a str, else null.
Ref spec_file_origin(PyObject* spec) {
    Ref located = getattr_or_null(spec, has_location.get());
    if (!located || !truthy(located.get())) {
        return Ref{};
    }
    Ref origin = getattr_or_null(spec, origin_name.get());
    return origin && PyUnicode_Check(origin.get()) ? origin : Ref{};
}

// Whether the module at `origin` may hide another of its name found later on the path: not in
// safe-path mode, and its directory (a package's parent) is the first entry of sys.path (the
// current directory for ""). The interpreter compares with the entry it put there at start-up,
// which only a program that replaced sys.path[0] makes differ from the one seen here.
bool possibly_shadowing(PyObject* origin) {
    if (origin == nullptr) {
        return false;
    }
    PyObject* flags = PySys_GetObject("flags");
    Ref safe_path =
        flags != nullptr
            ? getattr_or_null(flags, Ref::steal(PyUnicode_FromString("safe_path")).get())
            : Ref{};
    if (safe_path && truthy(safe_path.get())) {
        return false;
    }
    const Py_ssize_t size = PyUnicode_GetLength(origin);
    Py_ssize_t sep = PyUnicode_FindChar(origin, '/', 0, size, -1);
    if (sep < 0) {
        return false;
    }
    Ref last = Ref::steal(PyUnicode_Substring(origin, sep + 1, size));
    if (PyUnicode_CompareWithASCIIString(last.get(), "__init__.py") == 0) {
        sep = PyUnicode_FindChar(origin, '/', 0, sep, -1);
        if (sep < 0) {
            return false;
        }
    }
    Ref root = Ref::steal(PyUnicode_Substring(origin, 0, sep));
    PyObject* path = PySys_GetObject("path");
    if (path == nullptr || !PyList_Check(path) || PyList_GET_SIZE(path) == 0 ||
        !PyUnicode_Check(PyList_GET_ITEM(path, 0))) {
        return false;
    }
    Ref first = Ref::borrow(PyList_GET_ITEM(path, 0));
    if (PyUnicode_GetLength(first.get()) == 0) {
        Ref os = Ref::steal(PyImport_ImportModule("os"));
        first = Ref::steal(PyObject_CallMethod(os.get(), "getcwd", nullptr));
    }
    return PyUnicode_Compare(first.get(), root.get()) == 0;
}

// 3.13.1 on: the location is __spec__.origin where __spec__ says it is one, else the module's
// __file__; a partially initialised module is named so with or without a location; a module
// that may hide another of its name is pointed out.
[[noreturn]] void raise_cannot_import_at_origin(PyObject* module, PyObject* package_name,
                                                PyObject* name) {
    Ref shown_name = package_name != nullptr
                         ? Ref::borrow(package_name)
                         : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    Ref spec = getattr_or_null(module, dunder_spec.get());
    if (!spec) {
        raise_import_error(
            Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                            name, shown_name.get()))
                .get(),
            package_name, nullptr, name);
    }
    Ref origin = spec_file_origin(spec.get());
    const bool shadowing = possibly_shadowing(origin.get());
    bool shadowing_stdlib = false;
    if (shadowing) {
        PyObject* stdlib = PySys_GetObject("stdlib_module_names");
        if (stdlib != nullptr && PyAnySet_Check(stdlib)) {
            shadowing_stdlib = check(PySet_Contains(stdlib, shown_name.get())) != 0;
        }
    }
    if (!origin && PyModule_Check(module)) {
        // The module's __file__ where __spec__ names no location.
        origin = module_file(module);
    }
    Ref message;
    if (shadowing_stdlib) {
        message = Ref::steal(PyUnicode_FromFormat(
            "cannot import name %R from %R (consider renaming %R since it has the same name as "
            "the standard library module named %R and prevents importing that standard library "
            "module)",
            name, shown_name.get(), origin.get(), shown_name.get()));
    } else if (spec_is_initializing(module)) {
        if (shadowing) {
            message = Ref::steal(PyUnicode_FromFormat(
                "cannot import name %R from %R (consider renaming %R if it has the same name as a "
                "library you intended to import)",
                name, shown_name.get(), origin.get()));
        } else if (origin) {
            message = Ref::steal(PyUnicode_FromFormat(
                "cannot import name %R from partially initialized module %R (most likely due to "
                "a circular import) (%S)",
                name, shown_name.get(), origin.get()));
        } else {
            message = Ref::steal(PyUnicode_FromFormat(
                "cannot import name %R from partially initialized module %R (most likely due to "
                "a circular import)",
                name, shown_name.get()));
        }
    } else if (origin) {
        message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                  shown_name.get(), origin.get()));
    } else {
        message = Ref::steal(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", name, shown_name.get()));
    }
    raise_import_error(message.get(), package_name, origin.get(), name);
}

// 3.12 and 3.13.0: the location is the module's __file__.
[[noreturn]] void raise_cannot_import(PyObject* module, PyObject* package_name, PyObject* name) {
    if (compat::from_import_error_of_spec_origin()) {
        raise_cannot_import_at_origin(module, package_name, name);
    }
    Ref shown_name = package_name != nullptr
                         ? Ref::borrow(package_name)
                         : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    Ref path;
    if (PyModule_Check(module)) {
        path = module_file(module);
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
    raise_import_error(message.get(), package_name, path.get(), name);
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
