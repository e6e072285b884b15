// Scalar reference models.
//
// Every product is one scalar IMUL written out in assembly, on operands the
// compiler has widened to 32 bits. The optimiser can then neither recognise
// a widening or high-half multiply nor vectorise the lanes (GCC 12.2
// miscompiles exactly that pattern in 32-bit builds at -O3, packing two lanes
// into one 32x32-bit multiply), nor turn the four lane products into one of
// the vector multiplies under test (it does that with a plain C++ multiply
// even behind an optimisation barrier). The models stay plain integer code
// at every optimisation level, and the known-answer check at start-up
// confirms it on the build that runs.
#include <cstring>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/family_models.h"
#include "checks/catalogue/scalar_product.h"
#include "checks/catalogue/wide_models.h"

namespace tarvelo {
namespace {


// A word of the product the check's shape names: one IMUL of the words
// widened as its factors say, plus the rounding addend, then the word at
// its shift. Modulo 2^32 the sum keeps every bit up to 31, and the word
// lies within them (shift <= 16).
template <LaneShape kShape>
void product_word_lanes(const WordQuad& a, const WordQuad& b, WordQuad& result) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t x = kShape.signed_factors ? sign_extended(a.lane[i]) : a.lane[i];
    const uint32_t y = kShape.signed_factors ? sign_extended(b.lane[i]) : b.lane[i];
    result.lane[i] = static_cast<uint16_t>((scalar_product(x, y) + rounding_addend(kShape)) >> kShape.shift);
  }
}

uint64_t quad_bits(const WordQuad& quad) {
  uint64_t bits;
  std::memcpy(&bits, &quad, sizeof bits);
  return bits;
}
void set_quad_bits(WordQuad& quad, uint64_t bits) { std::memcpy(&quad, &bits, sizeof bits); }

// The wide multiplies' lanes from their scalar models (wide_models.h): a
// quad is one 64-bit lane or two 32-bit lanes, the lower first. The
// accumulating ones read the accumulator from `result` first.
template <LaneShape kShape>
void wide_lanes(const WordQuad& a, const WordQuad& b, WordQuad& result) {
  const uint64_t x = quad_bits(a), y = quad_bits(b);
  if constexpr (kShape.kind == LaneKind::even_dword_product) {
    set_quad_bits(result, kShape.signed_factors ? pmuldq_lane(x, y) : pmuludq_lane(x, y));
  } else if constexpr (kShape.kind == LaneKind::qword_low_product) {
    set_quad_bits(result, vpmullq_lane(x, y));
  } else if constexpr (kShape.kind == LaneKind::added_52bit_product_half) {
    const uint64_t acc = quad_bits(result);
    set_quad_bits(result, kShape.shift == 0 ? vpmadd52luq_lane(acc, x, y) : vpmadd52huq_lane(acc, x, y));
  } else if constexpr (kShape.kind == LaneKind::added_word_products ||
                       kShape.kind == LaneKind::added_byte_products) {
    constexpr bool kWords = kShape.kind == LaneKind::added_word_products;
    constexpr auto lane = kWords ? (kShape.saturates ? vpdpwssds_lane : vpdpwssd_lane)
                                 : (kShape.saturates ? vpdpbusds_lane : vpdpbusd_lane);
    const uint64_t acc = quad_bits(result);
    const uint64_t low = lane(static_cast<uint32_t>(acc), static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    const uint64_t high =
        lane(static_cast<uint32_t>(acc >> 32), static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(y >> 32));
    set_quad_bits(result, high << 32 | low);
  } else {
    static_assert(kShape.kind == LaneKind::dword_low_product, "every wide lane kind needs its model");
    const uint64_t low = pmulld_lane(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    const uint64_t high = pmulld_lane(static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(y >> 32));
    set_quad_bits(result, high << 32 | low);
  }
}

// The model of each check, by its lane kind: a table made from the check
// list, so that each entry's parameters are constants of its own model.
#define TARVELO_MODEL_ENTRY(name, ...) model_of<CheckKind::name>,
template <CheckKind kCheck>
void model_of(const WordQuad& a, const WordQuad& b, WordQuad& result) {
  constexpr LaneShape kShape = lane_shape(kCheck);
  if constexpr (kShape.kind == LaneKind::product_word) {
    product_word_lanes<kShape>(a, b, result);
  } else if constexpr (kShape.kind == LaneKind::word_pair_sum) {
    pmaddwd_model(a, b, result);
  } else if constexpr (is_wide_kind(kShape.kind)) {
    wide_lanes<kShape>(a, b, result);
  } else {
    static_assert(kShape.kind == LaneKind::byte_pair_saturated_sum, "every lane kind needs its model");
    pmaddubsw_model(a, b, result);
  }
}
constexpr QuadModel kModels[] = {TARVELO_CHECK_LIST(TARVELO_MODEL_ENTRY)};
#undef TARVELO_MODEL_ENTRY

}  // namespace

void run_model(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) {
  kModels[index_of(check)](a, b, result);
}

bool quads_equal(const WordQuad& x, const WordQuad& y) {
  uint32_t x_low, x_high, y_low, y_high;
  std::memcpy(&x_low, &x.lane[0], 4);
  std::memcpy(&x_high, &x.lane[2], 4);
  std::memcpy(&y_low, &y.lane[0], 4);
  std::memcpy(&y_high, &y.lane[2], 4);
  return x_low == y_low && x_high == y_high;
}

}  // namespace tarvelo
