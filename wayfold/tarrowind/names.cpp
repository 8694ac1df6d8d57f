#include "wayfold/tarrowind/names.hpp"

#include "pyglue/ops.hpp"

namespace tarrowind {
namespace {

using pyglue::new_float;
using pyglue::Ref;
using pyglue::tuple_of;

}  // namespace

Names names{};

namespace {

// The names belong to the runtime that made them: once it has ended, the next load makes them
// again in the runtime it runs in.
void forget_names() noexcept {
    names = Names{};
}

}  // namespace

void intern_names() {
    if (names.zero != nullptr) {
        return;
    }
    if (!pyglue::forget_at_runtime_end(forget_names)) {
        throw pyglue::Error{};
    }
#define TARROWIND_INTERN_NAME(id, text) \
    names.id = {Ref::steal(PyUnicode_InternFromString(text)).release(), name_index_##id};
    TARROWIND_NAMES(TARROWIND_INTERN_NAME)
#undef TARROWIND_INTERN_NAME
#define TARROWIND_INTERN_METHOD_NAME(body, text, ...) \
    names.body = {Ref::steal(PyUnicode_InternFromString(text)).release(), name_index_##body};
    TARROWIND_METHODS(TARROWIND_INTERN_METHOD_NAME)
#undef TARROWIND_INTERN_METHOD_NAME
    // Kept for the life of the runtime, like the interned strings they hold.
    names.kw_print_delay_threshold = tuple_of({names.print_delay_threshold}).release();
    names.kw_interval_sec = tuple_of({names.interval_sec}).release();
    names.kw_separators_sort_keys = tuple_of({names.separators, names.sort_keys}).release();
    names.kw_default = tuple_of({names.default_}).release();
    names.zero_int = Ref::steal(PyLong_FromLong(0)).release();
    names.zero = new_float(0.0).release();
}

std::array<pyglue::FixedName, kNameCount> fixed_names() {
    return {
#define TARROWIND_LIST_NAME(id, text) names.id,
        TARROWIND_NAMES(TARROWIND_LIST_NAME)
#undef TARROWIND_LIST_NAME
#define TARROWIND_LIST_METHOD_NAME(body, text, ...) names.body,
            TARROWIND_METHODS(TARROWIND_LIST_METHOD_NAME)
#undef TARROWIND_LIST_METHOD_NAME
    };
}

}  // namespace tarrowind
