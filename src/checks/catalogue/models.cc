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

namespace tarvelo {
namespace {


inline uint16_t low_word_product(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(scalar_product(a, b));
}

inline uint16_t signed_high_word_product(uint16_t a, uint16_t b) {
  // The exact product of two signed 16-bit values fits in 32 bits.
  return static_cast<uint16_t>(scalar_product(sign_extended(a), sign_extended(b)) >> 16);
}

inline uint16_t unsigned_high_word_product(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(scalar_product(a, b) >> 16);  // at most 0xFFFE0001: fits
}

template <uint16_t (*lane_model)(uint16_t, uint16_t)>
void model_lanes(const WordQuad& a, const WordQuad& b, WordQuad& result) {
  for (int i = 0; i < 4; ++i) result.lane[i] = lane_model(a.lane[i], b.lane[i]);
}

}  // namespace

void run_model(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) {
  switch (lane_kind(check)) {
    case LaneKind::low_word: model_lanes<low_word_product>(a, b, result); return;
    case LaneKind::signed_high_word: model_lanes<signed_high_word_product>(a, b, result); return;
    case LaneKind::unsigned_high_word: model_lanes<unsigned_high_word_product>(a, b, result); return;
    case LaneKind::rounded_high_word: pmulhrsw_model(a, b, result); return;
    case LaneKind::word_pair_sum: pmaddwd_model(a, b, result); return;
    case LaneKind::byte_pair_saturated_sum: pmaddubsw_model(a, b, result); return;
  }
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
