// The wide models against an independent x86: the IFMA and VNNI
// instructions as Bochs (cpu model tigerlake) executes them, in a bare
// multiboot image with no operating system, on zmm, ymm and xmm registers
// (EVEX). Each instruction takes its known answers in every lane and
// register triples of random and edge lanes; every lane is compared with
// the tool's scalar model. The tool's own kernels of the instructions it
// checks (kernels/) run on the same registers beside them, their results
// compared likewise. The image writes its findings to Bochs's port 0xE9 and
// ends with "RESULT pass" or "RESULT fail".
#include <cstddef>
#include <cstdint>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/wide_models.h"
#include "checks/kernels/wide_kernels.h"

// What the compiler may call in a freestanding image.
extern "C" void* memcpy(void* to, const void* from, size_t n) {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  while (n-- > 0) *t++ = *f++;
  return to;
}
extern "C" void* memset(void* to, int value, size_t n) {
  auto* t = static_cast<unsigned char*>(to);
  while (n-- > 0) *t++ = static_cast<unsigned char>(value);
  return to;
}

namespace {

using namespace tarvelo;

void out(char c) { asm volatile("outb %0, %1" : : "a"(c), "d"(uint16_t{0xE9})); }
void text(const char* s) {
  while (*s != 0) out(*s++);
}
void hex(uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out("0123456789ABCDEF"[(v >> (4 * i)) & 15]);
}
void number(uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out(digits[--n]);
}

struct alignas(64) Register {
  uint8_t bytes[64];
};

// dst = acc; dst += a . b (the instruction's own sum): a in register 0, b in
// register 1, the accumulator in register 2, as `mnemonic b, a, acc`.
#define FORMS(mnemonic)                                                                                          \
  [](const Register& acc, const Register& a, const Register& b, Register& result) {                            \
    asm volatile("vmovdqu64 %1, %%zmm0\n\tvmovdqu64 %2, %%zmm1\n\tvmovdqu64 %3, %%zmm2\n\t" mnemonic           \
                 " %%zmm1, %%zmm0, %%zmm2\n\tvmovdqu64 %%zmm2, %0"                                               \
                 : "=m"(result)                                                                                 \
                 : "m"(a), "m"(b), "m"(acc));                                                                   \
  },                                                                                                            \
  [](const Register& acc, const Register& a, const Register& b, Register& result) {                            \
    asm volatile("vmovdqu64 %1, %%ymm0\n\tvmovdqu64 %2, %%ymm1\n\tvmovdqu64 %3, %%ymm2\n\t%{evex%} " mnemonic  \
                 " %%ymm1, %%ymm0, %%ymm2\n\tvmovdqu64 %%ymm2, %0"                                               \
                 : "=m"(result)                                                                                 \
                 : "m"(a), "m"(b), "m"(acc));                                                                   \
  },                                                                                                            \
  [](const Register& acc, const Register& a, const Register& b, Register& result) {                            \
    asm volatile("vmovdqu64 %1, %%xmm0\n\tvmovdqu64 %2, %%xmm1\n\tvmovdqu64 %3, %%xmm2\n\t%{evex%} " mnemonic  \
                 " %%xmm1, %%xmm0, %%xmm2\n\tvmovdqu64 %%xmm2, %0"                                               \
                 : "=m"(result)                                                                                 \
                 : "m"(a), "m"(b), "m"(acc));                                                                   \
  }

using Run = void (*)(const Register&, const Register&, const Register&, Register&);

struct Instruction {
  const char* name;
  Run run[3];  // 512, 256 and 128 bits
  int lane_bits;
  uint64_t (*model)(uint64_t acc, uint64_t a, uint64_t b);
  const WideKnownAnswer* answers;
  size_t answer_count;
  bool saturating_word_sum = false;  // vpdpwssds, which Bochs 2.7 sums in 32 bits
};

uint32_t low32(uint64_t x) { return static_cast<uint32_t>(x); }

template <size_t N>
constexpr size_t count(const WideKnownAnswer (&)[N]) {
  return N;
}

const Instruction kInstructions[] = {
    {"vpmadd52luq", {FORMS("vpmadd52luq")}, 64, vpmadd52luq_lane, known_answers_vpmadd52luq,
     count(known_answers_vpmadd52luq)},
    {"vpmadd52huq", {FORMS("vpmadd52huq")}, 64, vpmadd52huq_lane, known_answers_vpmadd52huq,
     count(known_answers_vpmadd52huq)},
    {"vpdpwssd", {FORMS("vpdpwssd")}, 32,
     [](uint64_t c, uint64_t a, uint64_t b) -> uint64_t { return vpdpwssd_lane(low32(c), low32(a), low32(b)); },
     known_answers_vpdpwssd, count(known_answers_vpdpwssd)},
    {"vpdpwssds", {FORMS("vpdpwssds")}, 32,
     [](uint64_t c, uint64_t a, uint64_t b) -> uint64_t { return vpdpwssds_lane(low32(c), low32(a), low32(b)); },
     known_answers_vpdpwssds, count(known_answers_vpdpwssds), true},
    {"vpdpbusd", {FORMS("vpdpbusd")}, 32,
     [](uint64_t c, uint64_t a, uint64_t b) -> uint64_t { return vpdpbusd_lane(low32(c), low32(a), low32(b)); },
     known_answers_vpdpbusd, count(known_answers_vpdpbusd)},
    {"vpdpbusds", {FORMS("vpdpbusds")}, 32,
     [](uint64_t c, uint64_t a, uint64_t b) -> uint64_t { return vpdpbusds_lane(low32(c), low32(a), low32(b)); },
     known_answers_vpdpbusds, count(known_answers_vpdpbusds)},
};
constexpr int kForms[] = {512, 256, 128};  // the register widths of the forms

uint64_t lane_of(const Register& r, int lane, int bits) {
  uint64_t v = 0;
  memcpy(&v, r.bytes + lane * bits / 8, static_cast<size_t>(bits / 8));
  return v;
}
void set_lane(Register& r, int lane, int bits, uint64_t v) { memcpy(r.bytes + lane * bits / 8, &v, static_cast<size_t>(bits / 8)); }

uint32_t failures = 0, compared = 0, passed_over = 0, kernel_lanes = 0;

// The tool's kernel block of each width, as kForms orders them.
using KernelBlock = void (*)(CheckKind, const WordQuad*, const WordQuad*, WordQuad*, size_t);
constexpr KernelBlock kToolKernels[] = {run_avx512_kernel_block, run_avx2_kernel_block, run_sse2_kernel_block};

bool same_name(const char* x, const char* y) {
  while (*x != 0 && *x == *y) ++x, ++y;
  return *x == *y;
}
// The check of the tool that the instruction is, if it is one.
bool tool_check(const char* name, CheckKind& check) {
  for (CheckKind candidate : kAllChecks) {
    if (!same_name(check_name(candidate), name)) continue;
    check = candidate;
    return true;
  }
  return false;
}

// Bochs 2.7 adds VPDPWSSDS's two products in 32 bits before it saturates,
// where the manual's Operation saturates their exact sum with the
// accumulator: only both products 2^30 (all four words -32768) can
// overflow there. Such lanes are counted and passed over, not compared.
bool emulator_sums_wrongly(const Instruction& in, uint64_t a, uint64_t b) {
  return in.saturating_word_sum && low32(a) == 0x80008000u && low32(b) == 0x80008000u;
}

void compare(const Instruction& in, int form, const Register& acc, const Register& a, const Register& b) {
  Register result{};
  in.run[form](acc, a, b, result);
  // The tool's kernel adds to the accumulator it finds in its result.
  CheckKind check;
  const bool checked = tool_check(in.name, check);
  Register tool_result = acc;
  if (checked) {
    kToolKernels[form](check, reinterpret_cast<const WordQuad*>(a.bytes), reinterpret_cast<const WordQuad*>(b.bytes),
                       reinterpret_cast<WordQuad*>(tool_result.bytes), 1);
  }
  for (int lane = 0; lane < kForms[form] / in.lane_bits; ++lane) {
    const uint64_t c = lane_of(acc, lane, in.lane_bits), x = lane_of(a, lane, in.lane_bits),
                   y = lane_of(b, lane, in.lane_bits);
    const uint64_t expected = in.model(c, x, y);
    if (emulator_sums_wrongly(in, x, y)) {
      ++passed_over;
      continue;
    }
    ++compared;
    uint64_t got = lane_of(result, lane, in.lane_bits);
    const char* who = "";
    if (got == expected && checked) {
      ++kernel_lanes;
      got = lane_of(tool_result, lane, in.lane_bits);
      who = " (the tool's kernel)";
    }
    if (got == expected) continue;
    if (++failures > 20) continue;
    const int digits = in.lane_bits / 4;
    text("FAIL ");
    text(in.name);
    text(who);
    text(" at ");
    number(static_cast<uint32_t>(kForms[form]));
    text(" bits, lane ");
    number(static_cast<uint32_t>(lane));
    text(": acc ");
    hex(c, digits);
    text(" a ");
    hex(x, digits);
    text(" b ");
    hex(y, digits);
    text(" gives ");
    hex(got, digits);
    text(", the model ");
    hex(expected, digits);
    text("\n");
  }
}

// Random lanes, a quarter of them edges of their lane size, from xorshift64.
uint64_t state = 0x9E3779B97F4A7C15u;
uint64_t next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}
uint64_t edge_or_random(int bits) {
  const uint64_t r = next();
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  if ((r & 3) != 0) return next() & mask;
  const int k = static_cast<int>(static_cast<uint32_t>(r >> 8) % static_cast<uint32_t>(bits));  // 32-bit: no libgcc
  const uint64_t top = uint64_t{1} << (bits - 1);
  const uint64_t edges[] = {0, 1, mask, top, top - 1, uint64_t{1} << k, (uint64_t{1} << k) - 1, (uint64_t{1} << k) + 1,
                            mask & ~((uint64_t{1} << k) - 1), 0x5555555555555555u & mask, 0xAAAAAAAAAAAAAAAAu & mask,
                            top - 1 - (r >> 40 & 0xFF), top + (r >> 40 & 0xFF), mask - (r >> 40 & 0xFF)};
  return edges[static_cast<uint32_t>(r >> 2) % static_cast<uint32_t>(sizeof edges / sizeof edges[0])] & mask;
}

// A register of lanes of `bits`, each made of factors of `factor_bits`.
Register operand(int lane_bits, int factor_bits) {
  Register r{};
  for (int lane = 0; lane < 512 / lane_bits; ++lane) {
    uint64_t v = 0;
    for (int f = 0; f < lane_bits / factor_bits; ++f) v |= edge_or_random(factor_bits) << (f * factor_bits);
    set_lane(r, lane, lane_bits, v);
  }
  return r;
}

}  // namespace

extern "C" void bochs_main() {
  uint32_t leaf7[4];
  asm volatile("cpuid" : "=a"(leaf7[0]), "=b"(leaf7[1]), "=c"(leaf7[2]), "=d"(leaf7[3]) : "a"(7), "c"(0));
  if (((leaf7[1] >> 21) & 1) == 0 || ((leaf7[2] >> 11) & 1) == 0 || ((leaf7[1] >> 31) & 1) == 0) {
    text("RESULT fail: the emulated processor shows no AVX512_IFMA, AVX512_VNNI or AVX512VL\n");
    return;
  }
  for (const Instruction& in : kInstructions) {
    const int factor_bits = in.lane_bits == 64 ? 64 : (in.name[4] == 'w' ? 16 : 8);
    for (int form = 0; form < 3; ++form) {
      // The known answers in every lane, the other lanes zero.
      for (size_t row = 0; row < in.answer_count; ++row) {
        for (int lane = 0; lane < kForms[form] / in.lane_bits; ++lane) {
          Register acc{}, a{}, b{}, result{};
          set_lane(acc, lane, in.lane_bits, in.answers[row].acc);
          set_lane(a, lane, in.lane_bits, in.answers[row].a);
          set_lane(b, lane, in.lane_bits, in.answers[row].b);
          in.run[form](acc, a, b, result);
          if (emulator_sums_wrongly(in, in.answers[row].a, in.answers[row].b)) {
            ++passed_over;
            continue;
          }
          ++compared;
          if (lane_of(result, lane, in.lane_bits) == in.answers[row].expected) continue;
          ++failures;
          text("FAIL ");
          text(in.name);
          text(" known answer ");
          number(static_cast<uint32_t>(row));
          text(" at ");
          number(static_cast<uint32_t>(kForms[form]));
          text(" bits, lane ");
          number(static_cast<uint32_t>(lane));
          text(": gives ");
          hex(lane_of(result, lane, in.lane_bits), in.lane_bits / 4);
          text("\n");
        }
      }
      for (int test = 0; test < 3000; ++test) {
        const Register acc = operand(in.lane_bits, in.lane_bits);
        const Register a = operand(in.lane_bits, factor_bits);
        const Register b = operand(in.lane_bits, factor_bits);
        compare(in, form, acc, a, b);
      }
    }
  }
  text(failures == 0 ? "RESULT pass: " : "RESULT fail: ");
  number(compared);
  text(" lanes compared, ");
  number(failures);
  text(" differ (");
  number(kernel_lanes);
  text(" of them also by the tool's kernels); ");
  number(passed_over);
  text(" passed over where Bochs 2.7 sums vpdpwssds's products in 32 bits\n");
}
