#include "pyglue/compat.hpp"

#include <pthread.h>

#include <algorithm>

#include "pyglue/ref.hpp"

namespace pyglue::compat {

PyObject* keyword_suggestion(PyObject* candidates, PyObject* keyword) {
    if constexpr (!kPython313) {
        (void)candidates;
        (void)keyword;
        return nullptr;
    }
    // Interned names, kept for the runtime: a fresh name string for each look-up would take a
    // slot of the interpreter's type-attribute cache, which keeps it.
    static StaticName module_name{"_suggestions"};
    static StaticName function_name{"_generate_suggestions"};
    Ref found;
    PyObject* name = module_name.get_or_null();
    if (Ref suggestions = Ref::steal_or_null(name != nullptr ? PyImport_Import(name) : nullptr)) {
        PyObject* attribute = function_name.get_or_null();
        if (Ref generate = Ref::steal_or_null(
                attribute != nullptr ? PyObject_GetAttr(suggestions.get(), attribute) : nullptr)) {
            found = Ref::steal_or_null(
                PyObject_CallFunctionObjArgs(generate.get(), candidates, keyword, nullptr));
        }
    }
    if (!found || !PyUnicode_Check(found.get())) {
        PyErr_Clear();
        return nullptr;
    }
    return found.release();
}

std::uintptr_t native_stack_floor() noexcept {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 0;
    }
    void* lowest = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
    pthread_attr_destroy(&attributes);
    if (!known || lowest == nullptr) {
        return 0;
    }
    // Room for what runs between two of the module's calls (the host's Python code, the
    // interpreter's own C calls, the error being raised): a quarter of a small stack, else
    // 256 KiB, far more than the deepest such stretch the suites make.
    constexpr std::size_t kMargin = std::size_t{256} * 1024;
    return reinterpret_cast<std::uintptr_t>(lowest) + std::min(kMargin, size / 4);
}

bool recursion_enter(int levels, const char* where) {
    if (!kPython314 && native_stack_low()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    for (int i = 0; i < levels; ++i) {
        if (Py_EnterRecursiveCall(where) != 0) {
            while (i-- > 0) {
                Py_LeaveRecursiveCall();
            }
            return false;
        }
    }
    if constexpr (kPython314 && !kPublicApiOnly) {
        // Nothing was counted: there is nothing to give back.
        for (int i = 0; i < levels; ++i) {
            Py_LeaveRecursiveCall();
        }
    }
    return true;
}

bool check_internals(const char** reason) noexcept {
#if PYGLUE_PUBLIC_API
    *reason = "the module is built on the public C API alone";
    return false;
#else
    const volatile std::uintptr_t* word = nullptr;
    if (const char* disagreement = pyglue_check_layout(&word)) {
        *reason = disagreement;
        return false;
    }
    finalizing_word = word;
    frames_vouched = pyglue_frame_layout_agrees() != 0;
#if PY_VERSION_HEX >= 0x030E0000
    stack_soft_limit_offset = pyglue_stack_soft_limit_offset();
#endif
    *reason = nullptr;
    return true;
#endif
}

}  // namespace pyglue::compat
