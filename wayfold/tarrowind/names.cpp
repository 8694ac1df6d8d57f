#include "wayfold/tarrowind/names.hpp"

#include "pyglue/ops.hpp"

namespace tarrowind {

Names names{};

void intern_names() {
    if (names.zero != nullptr) {
        return;
    }
#define TARROWIND_INTERN_NAME(id, text) \
    names.id = pyglue::Ref::steal(PyUnicode_InternFromString(text)).release();
    TARROWIND_NAMES(TARROWIND_INTERN_NAME)
#undef TARROWIND_INTERN_NAME
    // Kept for the life of the process, like the interned strings they hold.
    names.kw_print_delay_threshold = pyglue::tuple_of({names.print_delay_threshold}).release();
    names.kw_interval_sec = pyglue::tuple_of({names.interval_sec}).release();
    names.kw_separators_sort_keys = pyglue::tuple_of({names.separators, names.sort_keys}).release();
    names.kw_default = pyglue::tuple_of({names.default_}).release();
    names.zero = pyglue::new_float(0.0).release();
}

}  // namespace tarrowind
