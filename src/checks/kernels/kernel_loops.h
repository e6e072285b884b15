// The loops around the kernels, shared by the kernel files of every width.
// Each file declares its kernels from the check list and instantiates these
// loops with its own register type and kernel table, inside its own
// anonymous namespace, so no instantiation is shared between files built
// for different extensions.
//
// The kernel table is a template argument, so every call below is a direct
// call of one kernel (inlined where the compiler likes); each still executes
// its instruction exactly once.
#pragma once

#include <cstddef>
#include <utility>

#include "checks/catalogue/checks.h"

namespace tarvelo {
namespace {

template <typename Register>
using Kernel = void (*)(const Register&, const Register&, Register&);

// A check's kernel at one width, by the extension its entry names there
// (the check list): each file passes its register type and its macros for
// the two-operand (SSE, MMX) and three-operand (VEX, EVEX) forms and for
// the accumulating EVEX forms (whose destination is the accumulator, read
// and written), each taking the kernel's name and the mnemonic. Legacy
// forms carry the name as their mnemonic, VEX forms a "v" in front of it;
// the EVEX-only instructions are named with theirs. A width without the
// instruction (`none`) gets a kernel that is never called, since nothing
// probes it: it would trap.
#define TARVELO_KERNEL_FORM(ext, name, Register, two_operand, three_operand, accumulating) \
  TARVELO_FORM_##ext(name, Register, two_operand, three_operand, accumulating)
#define TARVELO_FORM_none(name, Register, two, three, acc) \
  [[maybe_unused]] inline void kernel_##name(const Register&, const Register&, Register&) { __builtin_trap(); }
#define TARVELO_FORM_mmx(name, Register, two, three, acc) two(kernel_##name, #name)
#define TARVELO_FORM_sse2(name, Register, two, three, acc) two(kernel_##name, #name)
#define TARVELO_FORM_ssse3(name, Register, two, three, acc) two(kernel_##name, #name)
#define TARVELO_FORM_sse41(name, Register, two, three, acc) two(kernel_##name, #name)
#define TARVELO_FORM_avx2(name, Register, two, three, acc) three(kernel_##name, "v" #name)
#define TARVELO_FORM_avx512bw(name, Register, two, three, acc) three(kernel_##name, "v" #name)
#define TARVELO_FORM_avx512f(name, Register, two, three, acc) three(kernel_##name, "v" #name)
#define TARVELO_FORM_avx512dq(name, Register, two, three, acc) three(kernel_##name, #name)
#define TARVELO_FORM_avx512dq_vl(name, Register, two, three, acc) three(kernel_##name, #name)
// The VNNI and IFMA instructions also have VEX forms on xmm and ymm
// registers (AVX-VNNI, AVX-IFMA): these are the EVEX ones, so the mnemonic
// takes {evex}, or the assembler would choose VEX.
#define TARVELO_FORM_avx512ifma(name, Register, two, three, acc) acc(kernel_##name, #name)
#define TARVELO_FORM_avx512ifma_vl(name, Register, two, three, acc) acc(kernel_##name, "%{evex%} " #name)
#define TARVELO_FORM_avx512vnni(name, Register, two, three, acc) acc(kernel_##name, #name)
#define TARVELO_FORM_avx512vnni_vl(name, Register, two, three, acc) acc(kernel_##name, "%{evex%} " #name)

template <typename Register>
using KernelTable = Kernel<Register>[kCheckCount];

using CheckSequence = std::make_index_sequence<kCheckCount>;

// Test i: the kernel of check K once, on the i-th register-sized operands
// and result.
template <typename Register, const KernelTable<Register>& kKernels, size_t K>
void block_loop_of(const Register* a, const Register* b, Register* result, size_t tests) {
  for (size_t i = 0; i < tests; ++i) kKernels[K](a[i], b[i], result[i]);
}

template <typename Register, const KernelTable<Register>& kKernels, size_t... K>
void block_loop_dispatch(CheckKind check, const Register* a, const Register* b, Register* result, size_t tests,
                         std::index_sequence<K...>) {
  ((static_cast<size_t>(index_of(check)) == K ? block_loop_of<Register, kKernels, K>(a, b, result, tests)
                                              : void()),
   ...);
}

template <typename Register, const KernelTable<Register>& kKernels>
void block_kernel_loop(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests) {
  block_loop_dispatch<Register, kKernels>(check, reinterpret_cast<const Register*>(a),
                                          reinterpret_cast<const Register*>(b), reinterpret_cast<Register*>(result),
                                          tests, CheckSequence{});
}

// One step of the sweep: the kernels of the checks in `kMix` (known when
// compiled, so without a test), each once on A and this step's B.
template <typename Register, const KernelTable<Register>& kKernels, CheckFlags kMix, size_t... K>
inline void sweep_step(const Register& a, const Register& b, Register* const out[kCheckCount], size_t j,
                       std::index_sequence<K...>) {
  ((kMix[K] ? kKernels[K](a, b, out[K][j]) : void()), ...);
}

template <typename Register, const KernelTable<Register>& kKernels, CheckFlags kMix>
void sweep_steps_loop(const Register& a, const Register* b, Register* const out[kCheckCount], size_t steps) {
  for (size_t j = 0; j < steps; ++j) sweep_step<Register, kKernels, kMix>(a, b[j], out, j, CheckSequence{});
}

// Check K's kernel alone at every step.
template <typename Register, const KernelTable<Register>& kKernels, size_t K>
void sweep_check_loop(const Register& a, const Register* b, Register* out, size_t steps) {
  for (size_t j = 0; j < steps; ++j) kKernels[K](a, b[j], out[j]);
}

// The checks `use` allows, one after another, each at every step: a tight
// loop per check instead of a test per check and step.
template <typename Register, const KernelTable<Register>& kKernels, size_t... K>
void masked_sweep_loop(const Register& a, const Register* b, Register* const out[kCheckCount], size_t steps,
                       const CheckFlags& use, std::index_sequence<K...>) {
  ((use[K] ? sweep_check_loop<Register, kKernels, K>(a, b, out[K], steps) : void()), ...);
}

// Step j: every available kernel once, on A and on B number j. The classic
// checks alone and every check together have loops of their own, step by
// step; any other mix runs the one loop that takes each available check in
// turn, so no missing instruction ever executes.
template <typename Register, const KernelTable<Register>& kKernels>
void sweep_kernel_loop(const Availability& availability, const WordQuad* a, const WordQuad* b,
                       WordQuad* const results[kCheckCount], size_t steps) {
  // Copied to locals: the kernels write memory, so the compiler would
  // otherwise read the flags and pointers again at every step.
  const Register& wide_a = *reinterpret_cast<const Register*>(a);
  const Register* wide_b = reinterpret_cast<const Register*>(b);
  Register* out[kCheckCount];
  CheckFlags use{};
  for (CheckKind check : kAllChecks) {
    out[index_of(check)] = reinterpret_cast<Register*>(results[index_of(check)]);
    use[index_of(check)] = availability.has(check);
  }
  if (availability.is_classic_mix()) {
    sweep_steps_loop<Register, kKernels, classic_checks()>(wide_a, wide_b, out, steps);
  } else if (availability.has_exactly(word_checks())) {
    sweep_steps_loop<Register, kKernels, word_checks()>(wide_a, wide_b, out, steps);
  } else {
    masked_sweep_loop<Register, kKernels>(wide_a, wide_b, out, steps, use, CheckSequence{});
  }
}

}  // namespace
}  // namespace tarvelo
