// A seam for the tests of the fault guard, in the platform file that holds
// the guard.
#pragma once

namespace tarvelo {

// From now on the system "refuses" to install the guard's handler for
// `fault` (POSIX: that signal, e.g. SIGTRAP, the last one installed; Windows:
// any nonzero value refuses the exception handler), as if it had run out of
// resources. 0 ends the refusal.
void refuse_fault_guard_handler_for_testing(int fault);

}  // namespace tarvelo
