"""The host platform's modules, as the daemon imports them, made of stand-ins.

The tests' recording host and the benchmark's zero-cost host fill the same tree: the packages
`corvane`, `corvane.plexan` and `corvane.common`, one module per host service, and
`runtime_common`. Each says only what answers each name.
"""

import types

PACKAGE_NAME = "corvane_private.wayfold"
MODULE_NAME = PACKAGE_NAME + ".tarrowind"
RUNTIME_NAME = PACKAGE_NAME + ".runtime_common"

# Host module -> the one name the daemon imports from it, in the order it binds them.
HOST_IMPORTS = (
    ("corvane.plexan", "messaging"),
    ("corvane.common.issue_debug", "log_issue_limited"),
    ("corvane.common.params", "Params"),
    ("corvane.common.realtime", "Ratekeeper"),
    ("corvane.common.murkel", "cloudlog"),
    ("corvane.common.gps", "get_gps_location_service"),
)

# The names the daemon imports from runtime_common, in that order.
RUNTIME_NAMES = (
    "NAV_RENDER_DORMANT_PUBLISH_S",
    "NAV_RENDER_ROUTE_PARAM",
    "extract_live_location_state",
    "load_json_param",
    "payload_coords",
    "read_debug_flags",
    "safe_param_get",
    "safe_param_get_bool",
    "write_nav_points",
)


def _require_names(what, given, expected):
    if set(given) != set(expected):
        raise ValueError("%s: missing %s, unknown %s" % (
            what, sorted(set(expected) - set(given)), sorted(set(given) - set(expected))))


def host_modules(services, runtime):
    """The modules for sys.modules, by name.

    `services` maps each name of HOST_IMPORTS to its stand-in; a dict stands for a submodule
    with those attributes (`from corvane.plexan import messaging` imports one). `runtime` maps
    each of RUNTIME_NAMES to its value.
    """
    _require_names("host services", services, [name for _, name in HOST_IMPORTS])
    _require_names("runtime_common", runtime, RUNTIME_NAMES)
    modules = {}

    def module(name):
        if name in modules:
            return modules[name]
        parent_name, _, short_name = name.rpartition(".")
        parent = module(parent_name) if parent_name else None
        mod = types.ModuleType(name)
        modules[name] = mod
        if parent is not None:
            parent.__path__ = []
            setattr(parent, short_name, mod)
        return mod

    for module_name, name in HOST_IMPORTS:
        value = services[name]
        if isinstance(value, dict):
            vars(module(module_name + "." + name)).update(value)
        else:
            setattr(module(module_name), name, value)

    # Not below its real package: the daemon's own package stays the built one.
    runtime_module = types.ModuleType(RUNTIME_NAME)
    for name in RUNTIME_NAMES:
        setattr(runtime_module, name, runtime[name])
    modules[RUNTIME_NAME] = runtime_module
    return modules
