#include "pyglue/runtime_local.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <utility>

namespace pyglue {
namespace {

// Function pointers only: nothing of any runtime is kept here.
std::array<ForgetRuntimeState, 8> pending{};
bool exit_function_registered = false;

void runtime_ended() {
    for (ForgetRuntimeState& forget : pending) {
        if (forget != nullptr) {
            std::exchange(forget, nullptr)();
        }
    }
    exit_function_registered = false;
}

}  // namespace

bool forget_at_runtime_end(ForgetRuntimeState forget) noexcept {
    if (std::find(pending.begin(), pending.end(), forget) == pending.end()) {
        auto* free_slot = std::find(pending.begin(), pending.end(), nullptr);
        if (free_slot == pending.end()) {
            PyErr_SetString(PyExc_SystemError, "too many kinds of runtime state to forget");
            return false;
        }
        *free_slot = forget;
    }
    if (!exit_function_registered) {
        // The interpreter takes 32 exit functions for the process, and each runtime its own.
        if (Py_AtExit(runtime_ended) != 0) {
            PyErr_SetString(PyExc_SystemError, "no room for another exit function");
            return false;
        }
        exit_function_registered = true;
    }
    return true;
}

}  // namespace pyglue
