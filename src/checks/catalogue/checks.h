// src/checks/catalogue/: what the tool checks. The checks and vector widths
// as tables, their scalar reference models and known answers, what CPUID
// tells of the processor, and the failure record every report walks.
//
// The multiply checks: operands, the hardware kernels, their scalar
// reference models and the comparison.
//
// Nothing here holds global state: the generator state, the results and the
// counters all belong to the caller, so that several threads can each run
// their own checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "checks/catalogue/check_list.h"

namespace tarvelo {

// Four 16-bit lanes in one 64-bit unit. Lane 0 is the word at the lowest
// address and the lowest 16 bits of an MMX register it is loaded into.
// The lanes are raw bit patterns; each check reads them as signed or unsigned.
struct alignas(8) WordQuad {
  uint16_t lane[4];
};

// The checks, declared in check_list.h, in its order: probing, testing,
// status items, reports. `end` only counts them.
#define TARVELO_CHECK_ENUMERATOR(name, ...) name,
enum class CheckKind : int { TARVELO_CHECK_LIST(TARVELO_CHECK_ENUMERATOR) end };
#undef TARVELO_CHECK_ENUMERATOR
inline constexpr int index_of(CheckKind check) { return static_cast<int>(check); }
inline constexpr int kCheckCount = index_of(CheckKind::end);

// What one lane of a check computes from the lanes of A (the destination
// operand) and B (the source). Each kind has one scalar model (models.cc),
// one vector screen per block-routine file and one expected value in the
// sweep, all written over the kind's parameters below.
enum class LaneKind {
  product_word,             // a 16-bit word of the product of two words (LaneShape says which)
  word_pair_sum,            // 32-bit lane: a0*b0 + a1*b1 of signed words, modulo 2^32
  byte_pair_saturated_sum,  // 16-bit lane: a0*b0 + a1*b1 of A's unsigned and B's signed bytes, saturated
  // The wide multiplies, whose operand lanes are dwords or qwords:
  even_dword_product,  // 64-bit lane: the product of the low dwords of A's and B's qwords, all 64 bits
  dword_low_product,   // 32-bit lane: the low 32 bits of the product of A's and B's dwords
  qword_low_product,   // 64-bit lane: the low 64 bits of the product of A's and B's qwords
  // The accumulating ones: the destination holds the accumulator C, which
  // the products of A's and B's lanes are added to (see run_model):
  added_52bit_product_half,  // 64-bit lane: C + the low or high 52 bits of the product of A's and B's low 52 bits
  added_word_products,       // 32-bit lane: C + a0*b0 + a1*b1 of signed words, wrapping or saturated
  added_byte_products,       // 32-bit lane: C + four products of A's unsigned by B's signed bytes, likewise
};

// How a product_word check reads its words, and which word of their
// product it gives.
enum class Factors { unsigned_words, signed_words };
enum class Rounding { truncates, to_nearest };  // to_nearest: half of the lowest bit kept added first

// A lane kind with its parameters, as a check's entry declares it.
// product_word: bits shift .. shift + 15 of the product (modulo 2^16), of
// the words read as `factors` say; with Rounding::to_nearest, of the
// product plus 2^(shift - 1). The sweep keeps the unsigned product only in
// its two halves, so a word between them is of the signed product.
// added_52bit_product_half: shift 0 takes the product's bits 0..51, shift
// 52 its bits 52..103. added_word_products and added_byte_products:
// `saturates` sums exactly and saturates to the signed 32-bit range, else
// the sum wraps modulo 2^32.
struct LaneShape {
  LaneKind kind;
  bool signed_factors = false;
  int shift = 0;
  bool rounds = false;
  bool saturates = false;
};

constexpr LaneShape word_of_product(Factors factors, int shift, Rounding rounding = Rounding::truncates) {
  return {LaneKind::product_word, factors == Factors::signed_words, shift, rounding == Rounding::to_nearest};
}
constexpr LaneShape word_pair_sum() { return {LaneKind::word_pair_sum}; }
constexpr LaneShape byte_pair_saturated_sum() { return {LaneKind::byte_pair_saturated_sum}; }
// PMULUDQ and PMULDQ: how they read the even dwords.
enum class DwordFactors { unsigned_dwords, signed_dwords };
constexpr LaneShape product_of_even_dwords(DwordFactors factors) {
  return {LaneKind::even_dword_product, factors == DwordFactors::signed_dwords};
}
constexpr LaneShape low_dword_of_product() { return {LaneKind::dword_low_product}; }
constexpr LaneShape low_qword_of_product() { return {LaneKind::qword_low_product}; }
// VPMADD52LUQ and VPMADD52HUQ: which half of the 104-bit product is added.
enum class ProductHalf { low, high };
constexpr LaneShape sum_with_52bit_product(ProductHalf half) {
  return {LaneKind::added_52bit_product_half, false, half == ProductHalf::high ? 52 : 0};
}
// VPDPWSSD(S) and VPDPBUSD(S): whether the sum wraps or saturates.
enum class Sum { wraps, saturates };
constexpr LaneShape sum_with_word_products(Sum sum) {
  return {LaneKind::added_word_products, true, 0, false, sum == Sum::saturates};
}
constexpr LaneShape sum_with_byte_products(Sum sum) {
  return {LaneKind::added_byte_products, false, 0, false, sum == Sum::saturates};
}

constexpr bool is_valid(const LaneShape& shape) {
  if (shape.kind == LaneKind::added_52bit_product_half) {
    return (shape.shift == 0 || shape.shift == 52) && !shape.signed_factors && !shape.rounds && !shape.saturates;
  }
  if (shape.kind == LaneKind::added_word_products) return shape.signed_factors && shape.shift == 0 && !shape.rounds;
  if (shape.kind == LaneKind::added_byte_products) return !shape.signed_factors && shape.shift == 0 && !shape.rounds;
  if (shape.saturates) return false;
  if (shape.kind == LaneKind::even_dword_product) return shape.shift == 0 && !shape.rounds;
  if (shape.kind != LaneKind::product_word) return !shape.signed_factors && shape.shift == 0 && !shape.rounds;
  const bool between_halves = shape.shift != 0 && shape.shift != 16;
  return shape.shift >= 0 && shape.shift <= 16 && (!shape.rounds || shape.shift > 0) &&
         (!between_halves || shape.signed_factors);
}
// Which word of the product, and what the kernel's result must equal:
// the low word, a high word, or one between the halves.
constexpr bool is_low_word(const LaneShape& shape) { return shape.kind == LaneKind::product_word && shape.shift == 0; }
constexpr bool is_high_word(const LaneShape& shape) {
  return shape.kind == LaneKind::product_word && shape.shift == 16 && !shape.rounds;
}
constexpr bool is_word_between_halves(const LaneShape& shape) {
  return shape.kind == LaneKind::product_word && !is_low_word(shape) && !is_high_word(shape);
}
// 2^(shift - 1) where the word rounds, else 0: what is added to the
// product before its word is taken.
constexpr uint32_t rounding_addend(const LaneShape& shape) { return shape.rounds ? 1u << (shape.shift - 1) : 0; }

// How many bits a lane of the kind's result has: what a mismatch is told in.
constexpr int lane_bits_of(LaneKind kind) {
  switch (kind) {
    case LaneKind::word_pair_sum:
    case LaneKind::dword_low_product:
    case LaneKind::added_word_products:
    case LaneKind::added_byte_products: return 32;
    case LaneKind::even_dword_product:
    case LaneKind::qword_low_product:
    case LaneKind::added_52bit_product_half: return 64;
    default: return 16;
  }
}

// Whether the kind is one of the wide multiplies: those after the 16-bit
// family, with operands of their own (random/edge_operands.h).
constexpr bool is_wide_kind(LaneKind kind) { return kind >= LaneKind::even_dword_product; }

// Whether the destination is an accumulator C that the lane adds to: the
// kernel and the model then read the result's lanes before they write them.
constexpr bool is_accumulating_kind(LaneKind kind) { return kind >= LaneKind::added_52bit_product_half; }

// How many bits a lane of the kind's factors A and B has: 16 for the word
// multiplies (and the byte pairs, two to a word), and for the wide ones
// the lane size their edges are placed in: 32 or 64, 52 for the low 52
// bits of a 64-bit lane that VPMADD52 reads, 16 or 8 for the factors of
// the dot products. The 16-bit ones take the operand sequence as it is. An
// accumulator's lanes are the result's (lane_bits_of).
constexpr int operand_lane_bits_of(LaneKind kind) {
  switch (kind) {
    case LaneKind::even_dword_product:
    case LaneKind::dword_low_product: return 32;
    case LaneKind::qword_low_product: return 64;
    case LaneKind::added_52bit_product_half: return 52;
    case LaneKind::added_byte_products: return 8;
    default: return 16;
  }
}

// Whether the exhaustive sweep takes checks of the kind: the 16-bit
// multiplies, whose 2^32 operand pairs it walks. The wide ones have 2^64
// pairs and more per lane; they are tested on random and edge operands only.
constexpr bool is_swept_kind(LaneKind kind) { return !is_wide_kind(kind); }

// Whether the vector block routines screen the kind's results in their
// mixes of checks: the 16-bit multiplies. The wide ones have screens of
// their own, without integer multiplies (blocks_wide_*.cc), or are compared
// with their scalar models.
constexpr bool has_vector_screen(LaneKind kind) { return !is_wide_kind(kind); }

// What CPUID must show before a check's form at a width is probed. `none`:
// the instruction has no form at that width. The EVEX forms on xmm and ymm
// registers need AVX-512VL besides their own extension (the _vl entries).
enum class Extension {
  none, mmx, sse2, ssse3, sse41, avx2, avx512bw, avx512f, avx512dq, avx512dq_vl,
  avx512ifma, avx512ifma_vl, avx512vnni, avx512vnni_vl,
};

struct CheckInfo {
  CheckKind check;
  const char* name;  // as in the status lines and reports; also the mnemonic
  LaneShape lane;
  bool classic;                        // executed and printed by a run without --checks
  Extension extension[4];              // at 64, 128, 256 and 512 bits (kWidthTable)
  const char* not_supported;           // the report's line for a missing 64-bit form
};

#define TARVELO_CHECK_INFO(name, lane, classic, e64, e128, e256, e512, text)                                    \
  {CheckKind::name, #name, lane, classic, {Extension::e64, Extension::e128, Extension::e256, Extension::e512}, \
   text},
inline constexpr CheckInfo kCheckTable[] = {TARVELO_CHECK_LIST(TARVELO_CHECK_INFO)};
#undef TARVELO_CHECK_INFO
static_assert(sizeof kCheckTable / sizeof kCheckTable[0] == kCheckCount);

constexpr std::array<CheckKind, kCheckCount> all_checks() {
  std::array<CheckKind, kCheckCount> list{};
  for (int k = 0; k < kCheckCount; ++k) list[k] = kCheckTable[k].check;
  return list;
}
inline constexpr std::array<CheckKind, kCheckCount> kAllChecks = all_checks();

constexpr const CheckInfo& check_info(CheckKind check) { return kCheckTable[index_of(check)]; }
constexpr const char* check_name(CheckKind check) { return check_info(check).name; }
constexpr const LaneShape& lane_shape(CheckKind check) { return check_info(check).lane; }
constexpr LaneKind lane_kind(CheckKind check) { return lane_shape(check).kind; }
constexpr int lane_bits(CheckKind check) { return lane_bits_of(lane_kind(check)); }
constexpr int operand_lane_bits(CheckKind check) { return operand_lane_bits_of(lane_kind(check)); }
constexpr bool is_wide(CheckKind check) { return is_wide_kind(lane_kind(check)); }
constexpr bool is_accumulating(CheckKind check) { return is_accumulating_kind(lane_kind(check)); }
constexpr bool is_swept(CheckKind check) { return is_swept_kind(lane_kind(check)); }
constexpr bool every_lane_shape_is_valid() {
  for (const CheckInfo& info : kCheckTable) {
    if (!is_valid(info.lane)) return false;
  }
  return true;
}
static_assert(every_lane_shape_is_valid(), "a check's lane kind takes parameters it cannot have");

// One flag per check.
using CheckFlags = std::array<bool, kCheckCount>;

constexpr CheckFlags classic_checks() {
  CheckFlags flags{};
  for (int k = 0; k < kCheckCount; ++k) flags[k] = kCheckTable[k].classic;
  return flags;
}
constexpr CheckFlags every_check() {
  CheckFlags flags{};
  flags.fill(true);
  return flags;
}
// The 16-bit multiplies: the checks the exhaustive sweep takes (is_swept)
// and the vector block routines screen.
constexpr CheckFlags word_checks() {
  CheckFlags flags{};
  for (int k = 0; k < kCheckCount; ++k) flags[k] = is_swept_kind(kCheckTable[k].lane.kind);
  return flags;
}

// The checks a run executes at one width: `selected` are those the run
// asked for (a run without --checks asks for the classic ones); of those,
// `available` the processor executes as the probe found. A check that is
// not selected is neither executed nor reported; one selected but not
// available is reported as not supported. A run starts with the classic
// checks selected and nothing found missing.
struct Availability {
  CheckFlags selected = classic_checks();
  CheckFlags available = every_check();

  constexpr bool has(CheckKind check) const {
    return selected[index_of(check)] && available[index_of(check)];
  }
  constexpr bool reports(CheckKind check) const { return selected[index_of(check)]; }
  constexpr bool any() const {
    for (CheckKind check : kAllChecks) {
      if (has(check)) return true;
    }
    return false;
  }
  // Every selected check available, the classic run's among them: the mix
  // of the classic checks alone.
  constexpr bool is_classic_mix() const {
    for (CheckKind check : kAllChecks) {
      if (has(check) != check_info(check).classic) return false;
    }
    return true;
  }
  constexpr bool has_every_check() const { return has_exactly(every_check()); }
  // Exactly the checks of `mix` available, no other.
  constexpr bool has_exactly(const CheckFlags& mix) const {
    for (CheckKind check : kAllChecks) {
      if (has(check) != mix[index_of(check)]) return false;
    }
    return true;
  }
};

// `check` alone, selected and available: for a retest or a probe of one.
constexpr Availability only_check(CheckKind check) {
  Availability only;
  for (CheckKind other : kAllChecks) only.selected[index_of(other)] = other == check;
  return only;
}

// Every check selected, none found missing: for the known answers and tests.
constexpr Availability every_check_selected() {
  Availability all;
  all.selected = every_check();
  return all;
}

// Mismatch counters, one per check. 64 bits wide: a processor that gets
// every test wrong must never wrap around to "no errors".
struct ErrorCounts {
  uint64_t count[kCheckCount] = {};

  uint64_t of(CheckKind check) const { return count[index_of(check)]; }
  bool any() const {
    for (uint64_t n : count) {
      if (n != 0) return true;
    }
    return false;
  }
};

// ---------------------------------------------------------------------------
// Operand generator: a 32-bit linear congruential generator that starts at 1
// on every execution, so the same settings always repeat the same tests.
// Its increment names the period of the sequence (see period_increment):
// period 0, the default, is the classic sequence.

inline constexpr uint32_t kLcgMultiplier = 0x343FD;  // 214013
inline constexpr uint32_t kLcgIncrement = 0x269EC3;  // 2531011

struct OperandGenerator {
  uint32_t state = 1;
  uint32_t increment = kLcgIncrement;
};

inline constexpr int kDrawsPerQuad = 8;
inline constexpr int kDrawsPerTest = 2 * kDrawsPerQuad;  // A, then B

// The increment of period `period`: odd, so every period is a full cycle of
// 2^32 states, and different for periods that differ modulo 2^31. Two
// increments give two sequences in which no two consecutive states follow
// each other the same way, so a period never repeats a test of another.
constexpr uint32_t period_increment(uint64_t period) {
  return kLcgIncrement + static_cast<uint32_t>(period) * 0x3C6EF372u;  // 2 times an odd number
}

// Advances the state by one step and returns its bits 16 to 30 (0..32767).
inline uint32_t draw15(OperandGenerator& gen) {
  gen.state = gen.state * kLcgMultiplier + gen.increment;
  return (gen.state >> 16) & 0x7FFF;
}

// Lane 0..3, each the sum of two draws modulo 2^16: 8 draws per quad.
void fill_quad(OperandGenerator& gen, WordQuad& quad);

// The affine map state -> multiplier * state + increment that `steps` draws
// apply; composing by squaring makes any jump O(log steps). The increment of
// a jump is the generator's increment times that of the same jump with
// increment 1 (with_increment), so jump tables for every period can be kept
// with increment 1.
struct LcgJump {
  uint32_t multiplier;
  uint32_t increment;
};
constexpr LcgJump lcg_jump(uint64_t steps, uint32_t increment = kLcgIncrement) {
  LcgJump total{1, 0};
  LcgJump power{kLcgMultiplier, increment};
  for (; steps != 0; steps >>= 1) {
    if (steps & 1) {
      total = {total.multiplier * power.multiplier, total.increment * power.multiplier + power.increment};
    }
    power = {power.multiplier * power.multiplier, power.increment * power.multiplier + power.increment};
  }
  return total;
}
constexpr uint32_t apply_jump(LcgJump jump, uint32_t state) {
  return jump.multiplier * state + jump.increment;
}
// `unit_jump`, computed with increment 1, for a generator of `increment`.
constexpr LcgJump with_increment(LcgJump unit_jump, uint32_t increment) {
  return {unit_jump.multiplier, unit_jump.increment * increment};
}

// The generator as it stands before test `sequence` (from 1) of the operand
// sequence of period `period`: the probe's operands take the first 16 draws,
// test n the 16 after 16n. The sequence repeats every 2^28 tests (2^32 draws).
constexpr OperandGenerator generator_before_test(uint64_t sequence, uint64_t period = 0) {
  uint64_t draws = (sequence % (uint64_t{1} << 28)) * kDrawsPerTest;
  const uint32_t increment = period_increment(period);
  return OperandGenerator{apply_jump(lcg_jump(draws, increment), 1), increment};
}

// The same for test `sequence` of a vector width, whose operands are
// width/64 classic tests' (see kWidths below).
constexpr OperandGenerator generator_before_width_test(uint64_t sequence, int width, uint64_t period = 0) {
  uint64_t quads = static_cast<uint64_t>(width) / 64;
  return generator_before_test(((sequence - 1) % (uint64_t{1} << 28)) * quads + 1, period);
}

// ---------------------------------------------------------------------------
// Hardware kernels. Each loads A and B from memory into two MMX registers,
// executes its instruction exactly once (destination A's register, source
// B's), stores the destination to `result` and returns without EMMS: the MMX
// state stays as the instruction left it until the caller empties it.

void run_kernel(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result);

// The same kernel executed once for each of `n` tests, test i on a[i], b[i].
void run_kernel_block(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                      size_t n);

// Empties the MMX state so that x87 floating-point code can run again.
void empty_mmx_state();

// ---------------------------------------------------------------------------
// Vector widths. The instructions exist on 64-bit MMX registers (the
// classic form), on xmm, ymm and zmm registers, each check with the
// extensions its entry names (the classic checks: MMX, SSE2, AVX2, AVX-512BW). A test at
// width w has operands of w/64 quads each: test n takes the operands of the
// classic tests (n-1)*w/64 + 1 ... n*w/64 of the operand sequence, their A
// quads forming A (lowest first) and their B quads forming B.

// The widths, ascending; the routines of each are in kernels/widths.cc, its
// CPUID test in cpu_features.cc, both in tables checked against this one.
struct WidthInfo {
  int bits;
  const char* extension;  // "MMX", "SSE2", "AVX2", "AVX-512BW"
};
inline constexpr WidthInfo kWidthTable[] = {{64, "MMX"}, {128, "SSE2"}, {256, "AVX2"}, {512, "AVX-512BW"}};
inline constexpr int kWidthCount = static_cast<int>(sizeof kWidthTable / sizeof kWidthTable[0]);

constexpr std::array<int, kWidthCount> all_widths() {
  std::array<int, kWidthCount> list{};
  for (int w = 0; w < kWidthCount; ++w) list[w] = kWidthTable[w].bits;
  return list;
}
inline constexpr std::array<int, kWidthCount> kWidths = all_widths();

// The position of `width` in kWidthTable; -1 for a width that is none.
constexpr int find_width_index(int width) {
  for (int w = 0; w < kWidthCount; ++w) {
    if (kWidthTable[w].bits == width) return w;
  }
  return -1;
}
constexpr bool is_width(int width) { return find_width_index(width) >= 0; }
// REQUIRES: is_width(width).
constexpr int width_index(int width) { return find_width_index(width); }
constexpr size_t quads_per_operand(int width) { return static_cast<size_t>(width) / 64; }
// REQUIRES: is_width(width).
constexpr const char* width_extension(int width) { return kWidthTable[width_index(width)].extension; }

static_assert(sizeof(CheckInfo::extension) / sizeof(Extension) == kWidthCount,
              "a check names its extension at every width");

constexpr const char* extension_name(Extension extension) {
  switch (extension) {
    case Extension::none: return "none";
    case Extension::mmx: return "MMX";
    case Extension::sse2: return "SSE2";
    case Extension::ssse3: return "SSSE3";
    case Extension::sse41: return "SSE4.1";
    case Extension::avx2: return "AVX2";
    case Extension::avx512bw: return "AVX-512BW";
    case Extension::avx512f: return "AVX-512F";
    case Extension::avx512dq: return "AVX-512DQ";
    case Extension::avx512dq_vl: return "AVX-512DQ+VL";
    case Extension::avx512ifma: return "AVX512_IFMA";
    case Extension::avx512ifma_vl: return "AVX512_IFMA+VL";
    case Extension::avx512vnni: return "AVX512_VNNI";
    case Extension::avx512vnni_vl: return "AVX512_VNNI+VL";
  }
  return "?";
}

// What CPUID must show before `check` at `width` is probed.
// REQUIRES: is_width(width).
constexpr Extension check_extension(CheckKind check, int width) {
  // (Checked all the same: some compilers cannot see that width_index is
  // never -1 here. A width that is none asks for the widest extension, and
  // CPUID allows no such width anyway.)
  const int w = find_width_index(width);
  return w >= 0 ? check_info(check).extension[w] : Extension::avx512bw;
}

// The kernel of `check` at `width` once for each of `tests` tests, test i
// on the width/64 quads of A from a + i*width/64 and of B likewise; for an
// accumulating check, on the accumulator it finds in `result` there.
// REQUIRES: the width's kernels passed the probe (64 needs nothing more).
void run_wide_kernel_block(int width, CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                           size_t tests);
// What runs the kernels above 64 bits: run_wide_kernel_block, except in tests.
using WideKernel = void (*)(int width, CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                            size_t tests);

// ---------------------------------------------------------------------------
// Reference models: plain scalar integer arithmetic, lane by lane, never
// MMX or x87. For an accumulating check (is_accumulating), `result` is the
// destination as the instruction has it: it holds the accumulator C when
// called, and its lanes are added to; so it is for the kernels too.

void run_model(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result);

// A lane read as a signed 16-bit value, widened to 32 bits (as raw bits).
constexpr uint32_t sign_extended(uint16_t value) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
}

// True when all 64 bits agree; a test counts at most one mismatch per check.
bool quads_equal(const WordQuad& x, const WordQuad& y);

}  // namespace tarvelo
