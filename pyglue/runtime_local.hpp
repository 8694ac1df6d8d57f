// State that one runtime of the interpreter owns: the strings a load interns (interned strings
// belong to the runtime that made them) and what is made from them. A host that embeds the
// interpreter may end its runtime (Py_FinalizeEx) and start another in the same process; what
// the first made is then gone or, where it was kept for the process, no longer what the new
// runtime's objects are matched against by identity. Each such piece of state is forgotten
// when its runtime ends, and the next load makes it again.
#pragma once

namespace pyglue {

// Forgets one piece of runtime state: resets it to "not made" without letting anything go, as
// the runtime it came from has ended (its objects are freed, or kept by it for the process).
using ForgetRuntimeState = void (*)();

// Calls `forget` once the current runtime has ended, after every object of it is gone (the
// interpreter's exit functions, Py_AtExit, run last in Py_FinalizeEx). Registered anew by each
// runtime that makes the state; registering twice in one runtime calls it once. The few pieces
// of the layer and the module fit the fixed table. False with the error set when the table or
// the interpreter's exit functions are full.
bool forget_at_runtime_end(ForgetRuntimeState forget) noexcept;

}  // namespace pyglue
