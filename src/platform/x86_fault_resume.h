// The step both fault guards take on x86 to leave a faulting instruction:
// the thread's saved context is pointed at a resume routine, so that the
// system restores every register as it was at the fault (the x87/MMX state
// included) and continues there instead of at the instruction.
#pragma once

namespace tarvelo {

// Sets the saved instruction pointer to `resume` and moves the saved stack
// pointer below the faulting frame (past a red zone of 128 bytes and the
// 32 bytes of home space a Windows x64 routine may use above its return
// address) and aligns it as at a function's entry: 16 bytes less one return
// address. `Register` is the system's type for a saved register.
template <class Register>
void resume_at(Register& stack_pointer, Register& instruction_pointer, void (*resume)()) {
  constexpr Register kGap = 256;
  constexpr Register kReturnAddress = sizeof(void*);
  stack_pointer = ((stack_pointer - kGap) & ~Register{15}) - kReturnAddress;
  instruction_pointer = reinterpret_cast<Register>(resume);
}

}  // namespace tarvelo
