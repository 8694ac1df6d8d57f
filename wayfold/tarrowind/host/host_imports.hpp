// What the module takes from the host platform and from its sibling `runtime_common`, in the
// order the module binds them.
#pragma once

#include "wayfold/tarrowind/names.hpp"

namespace tarrowind::host {

// `from <module> import <name>`, one statement each.
struct HostImport {
    const char* module;
    pyglue::FixedName Names::*name;
};

inline constexpr HostImport kHostServices[] = {
    {"corvane.plexan", &Names::messaging},
    {"corvane.common.issue_debug", &Names::log_issue_limited},
    {"corvane.common.params", &Names::Params},
    {"corvane.common.realtime", &Names::Ratekeeper},
    {"corvane.common.murkel", &Names::cloudlog},
    {"corvane.common.gps", &Names::get_gps_location_service},
};

// `from .runtime_common import ...`, one statement relative to the module's own package.
inline constexpr const char* kRuntimeHelpersModule = "runtime_common";
inline constexpr pyglue::FixedName Names::*kRuntimeHelpers[] = {
    &Names::NAV_RENDER_DORMANT_PUBLISH_S,
    &Names::NAV_RENDER_ROUTE_PARAM,
    &Names::extract_live_location_state,
    &Names::load_json_param,
    &Names::payload_coords,
    &Names::read_debug_flags,
    &Names::safe_param_get,
    &Names::safe_param_get_bool,
    &Names::write_nav_points,
};

}  // namespace tarrowind::host
