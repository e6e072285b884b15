// Scalar reference models of the sums of products: PMADDWD and PMADDUBSW.
//
// As in models.cc, every product is one scalar IMUL written out in assembly
// on operands widened to 32 bits, so that the optimiser can neither vectorise
// the lanes nor turn them into the very vector multiply under test; the sums,
// shifts and the saturation are plain integer code.
#include "checks/catalogue/family_models.h"
#include "checks/catalogue/scalar_product.h"

namespace tarvelo {
namespace {

// A byte read as signed, widened to 32 bits (as raw bits).
constexpr uint32_t sign_extended_byte(uint32_t byte) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(static_cast<uint8_t>(byte))));
}

// The sum of two signed word products modulo 2^32.
inline uint32_t word_products_sum(uint16_t a0, uint16_t b0, uint16_t a1, uint16_t b1) {
  return scalar_product(sign_extended(a0), sign_extended(b0)) + scalar_product(sign_extended(a1), sign_extended(b1));
}

inline uint16_t saturated_byte_products_sum(uint16_t a, uint16_t b) {
  // Each product lies in [-255 * 128, 255 * 127]; their sum fits easily.
  uint32_t low = scalar_product(a & 0xFFu, sign_extended_byte(b & 0xFFu));
  uint32_t high = scalar_product(uint32_t{a} >> 8, sign_extended_byte(uint32_t{b} >> 8));
  int32_t sum = static_cast<int32_t>(low + high);
  if (sum > 0x7FFF) sum = 0x7FFF;
  if (sum < -0x8000) sum = -0x8000;
  return static_cast<uint16_t>(sum);
}

}  // namespace

void pmaddwd_model(const WordQuad& a, const WordQuad& b, WordQuad& result) {
  for (int j = 0; j < 2; ++j) {
    uint32_t sum = word_products_sum(a.lane[2 * j], b.lane[2 * j], a.lane[2 * j + 1], b.lane[2 * j + 1]);
    result.lane[2 * j] = static_cast<uint16_t>(sum);
    result.lane[2 * j + 1] = static_cast<uint16_t>(sum >> 16);
  }
}

void pmaddubsw_model(const WordQuad& a, const WordQuad& b, WordQuad& result) {
  for (int i = 0; i < 4; ++i) result.lane[i] = saturated_byte_products_sum(a.lane[i], b.lane[i]);
}

}  // namespace tarvelo
