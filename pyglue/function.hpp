// A native function type for methods of classes built at run time. Unlike a built-in function it
// binds to an instance as a Python function does (it is a descriptor), it binds its arguments by
// position or keyword with the interpreter's own error wording, and it carries the metadata
// introspection expects (__qualname__, __annotations__, __kwdefaults__, __globals__, __code__),
// so that inspect.signature shows the real parameters.
#pragma once

#include <cstddef>
#include <span>

#include "pyglue/scope.hpp"

namespace pyglue {

// Arguments arrive bound, in declaration order: the positional-or-keyword parameters, then the
// keyword-only ones. The pointers are borrowed for the duration of the call.
using FunctionBody = Ref (*)(const Scope& scope, PyObject* const* args);

struct KeywordOnly {
    const char* name;
    PyObject* (*make_default)();  // new reference
};

struct Annotation {
    const char* parameter;  // or "return"
    const char* text;
};

struct FunctionSpec {
    const char* name;
    std::span<const char* const> parameters;
    std::span<const KeywordOnly> keyword_only;
    std::span<const Annotation> annotations;
    const char* trace_name;  // the name this function has in tracebacks
    FunctionBody body;
};

inline constexpr std::size_t kMaxParameters = 4;

// Creates the function type, named "function" as Python's is; each module load makes its own.
Ref make_function_type();

struct FunctionContext {
    PyObject* type;             // from make_function_type
    PyObject* module_name;      // for __module__
    PyObject* qualname_prefix;  // "Class." or ""
    Scope scope;
    const char* trace_file;
    PyObject* cache_owner = nullptr;  // keeps scope.cache alive (LookupCache::create)
    // Keeps scope.state alive: the load's own state lives as long as the last of its functions.
    PyObject* state_owner = nullptr;
};

// A new function object of `context.type` that runs `spec` (which must outlive it).
Ref new_function(const FunctionContext& context, const FunctionSpec& spec);

}  // namespace pyglue
