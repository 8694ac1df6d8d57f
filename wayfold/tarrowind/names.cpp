#include "names.hpp"

namespace tarrowind {

Names names{};

namespace {

PyObject* keyword_tuple(std::initializer_list<PyObject*> keywords) {
    pyglue::Ref tuple = pyglue::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    Py_ssize_t index = 0;
    for (PyObject* keyword : keywords) {
        PyTuple_SET_ITEM(tuple.get(), index++, Py_NewRef(keyword));
    }
    return tuple.release();
}

}  // namespace

void intern_names() {
    if (names.kw_default != nullptr) {
        return;
    }
#define TARROWIND_INTERN_NAME(id, text) \
    names.id = pyglue::Ref::steal(PyUnicode_InternFromString(text)).release();
    TARROWIND_NAMES(TARROWIND_INTERN_NAME)
#undef TARROWIND_INTERN_NAME
    // Kept for the life of the process, like the interned strings they hold.
    names.kw_print_delay_threshold = keyword_tuple({names.print_delay_threshold});
    names.kw_interval_sec = keyword_tuple({names.interval_sec});
    names.kw_separators_sort_keys = keyword_tuple({names.separators, names.sort_keys});
    names.kw_default = keyword_tuple({names.default_});
}

}  // namespace tarrowind
