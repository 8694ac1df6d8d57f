"""Loads the native daemon module and the plain-Python peer against whatever host is installed.

Both import their host services and runtime_common when they load, so a host is put into
sys.modules first and both modules are loaded afresh after it; the peer is loaded as a module
of the same package, so its relative import finds the same runtime_common stand-in.
"""

import importlib
import importlib.machinery
import importlib.util
import pathlib
import sys

PACKAGE_NAME = "corvane_private.wayfold"
MODULE_NAME = PACKAGE_NAME + ".tarrowind"
PEER_NAME = PACKAGE_NAME + ".tarrowind_peer"
RUNTIME_NAME = PACKAGE_NAME + ".runtime_common"
PEER_PATH = pathlib.Path(__file__).resolve().with_name("peer_daemon.py")

IMPLEMENTATIONS = ("native", "peer")


def load_native():
    sys.modules.pop(MODULE_NAME, None)
    return importlib.import_module(MODULE_NAME)


def load_peer(code=None):
    """A fresh peer module; `code` is a code object compiled from the peer's source (or from an
    altered copy of it) to run instead of reading the file again."""
    importlib.import_module(PACKAGE_NAME)
    sys.modules.pop(PEER_NAME, None)
    spec = importlib.util.spec_from_file_location(PEER_NAME, PEER_PATH)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[PEER_NAME] = mod
    try:
        if code is None:
            spec.loader.exec_module(mod)
        else:
            exec(code, vars(mod))
    except BaseException:
        del sys.modules[PEER_NAME]
        raise
    return mod


def load_compiled_peer(path):
    """A fresh peer module from `path`, an extension module compiled from the peer's source
    (the benchmark's Cython and mypyc rows), under the peer's own module name."""
    importlib.import_module(PACKAGE_NAME)
    sys.modules.pop(PEER_NAME, None)
    path = pathlib.Path(path)
    # mypyc's runtime for the module, a library of its own beside it, imported by the module
    # as a sibling in the package.
    for runtime in path.parent.glob("tarrowind_peer__mypyc*"):
        name = PEER_NAME + "__mypyc"
        loader = importlib.machinery.ExtensionFileLoader(name, str(runtime))
        spec = importlib.util.spec_from_file_location(name, str(runtime), loader=loader)
        sys.modules[name] = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(sys.modules[name])
    loader = importlib.machinery.ExtensionFileLoader(PEER_NAME, str(path))
    spec = importlib.util.spec_from_file_location(PEER_NAME, str(path), loader=loader)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[PEER_NAME] = mod
    try:
        spec.loader.exec_module(mod)
    except BaseException:
        del sys.modules[PEER_NAME]
        raise
    return mod


def load(impl):
    if impl == "native":
        return load_native()
    if impl == "peer":
        return load_peer()
    raise ValueError("unknown implementation %r" % (impl,))


class ModuleSwap:
    """Puts `modules` (name -> module) into sys.modules; restore() puts back what was there."""

    def __init__(self, modules):
        self._modules = dict(modules)
        self._saved = None

    def install(self):
        self._saved = dict(sys.modules)
        for name in list(sys.modules):
            if (name == "corvane" or name.startswith("corvane.")
                    or name in (MODULE_NAME, PEER_NAME, RUNTIME_NAME)):
                del sys.modules[name]
        sys.modules.update(self._modules)
        return self

    def restore(self):
        if self._saved is None:
            return
        for name in list(sys.modules):
            if name not in self._saved:
                del sys.modules[name]
        sys.modules.update(self._saved)
        self._saved = None

    def __enter__(self):
        return self.install()

    def __exit__(self, *exc):
        self.restore()
