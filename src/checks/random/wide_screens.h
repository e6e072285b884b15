// How the wide checks' screens count a block and give their expected
// values, shared by the file of each extension. Each file instantiates it
// with its own screen, inside its own anonymous namespace, so nothing built
// for one extension is shared with another.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "checks/random/blocks.h"

namespace tarvelo {
namespace {

// The products a wide screen computes.
enum class WideProduct { even_unsigned, even_signed, dword_low, qword_low, none };

constexpr WideProduct wide_product_of(CheckKind check) {
  switch (lane_kind(check)) {
    case LaneKind::even_dword_product:
      return lane_shape(check).signed_factors ? WideProduct::even_signed : WideProduct::even_unsigned;
    case LaneKind::dword_low_product: return WideProduct::dword_low;
    case LaneKind::qword_low_product: return WideProduct::qword_low;
    default: return WideProduct::none;
  }
}

// Screen::kQuads is how many quads a register holds; Screen::has(p) whether
// it computes product p; Screen::differing<p>(a, b, results) has bit i set
// where results[i] is not the screen's product of a[i] and b[i], for the
// register's quads; Screen::store<p>(a, b, expected) writes those products.

// The quads i < n on which `check` differs from its model: those the
// screen finds different, each judged by the model.
template <typename Screen, WideProduct kProduct>
uint32_t count_screened(const TestBlock& block, CheckKind check, size_t n) {
  const WordQuad* a = operands_a(block, check);
  const WordQuad* b = operands_b(block, check);
  const WordQuad* results = block.result[index_of(check)];
  uint32_t count = 0;
  size_t i = 0;
  for (; i + Screen::kQuads <= n; i += Screen::kQuads) {
    for (unsigned differ = Screen::template differing<kProduct>(&a[i], &b[i], &results[i]); differ != 0;
         differ &= differ - 1) {
      const size_t quad = i + static_cast<size_t>(std::countr_zero(differ));
      count += count_by_model(block, check, quad, quad + 1);
    }
  }
  return count + count_by_model(block, check, i, n);
}

// Calls visit.template operator()<p>() with the screen's product p of
// `check` as a constant, or otherwise() where the screen has none.
template <typename Screen, typename Visit, typename Otherwise>
auto with_product(CheckKind check, Visit visit, Otherwise otherwise) {
  const WideProduct product = wide_product_of(check);
  if constexpr (Screen::has(WideProduct::even_unsigned)) {
    if (product == WideProduct::even_unsigned) return visit.template operator()<WideProduct::even_unsigned>();
  }
  if constexpr (Screen::has(WideProduct::even_signed)) {
    if (product == WideProduct::even_signed) return visit.template operator()<WideProduct::even_signed>();
  }
  if constexpr (Screen::has(WideProduct::dword_low)) {
    if (product == WideProduct::dword_low) return visit.template operator()<WideProduct::dword_low>();
  }
  if constexpr (Screen::has(WideProduct::qword_low)) {
    if (product == WideProduct::qword_low) return visit.template operator()<WideProduct::qword_low>();
  }
  return otherwise();
}

template <typename Screen>
uint32_t count_wide(const TestBlock& block, CheckKind check, size_t n) {
  auto screened = [&]<WideProduct kProduct>() { return count_screened<Screen, kProduct>(block, check, n); };
  return with_product<Screen>(check, screened, [&] { return count_by_model(block, check, 0, n); });
}

template <typename Screen>
bool wide_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads) {
  auto stored = [&]<WideProduct kProduct>() {
    for (size_t i = 0; i + Screen::kQuads <= quads; i += Screen::kQuads) {
      Screen::template store<kProduct>(&a[i], &b[i], &expected[i]);
    }
    return true;
  };
  return with_product<Screen>(check, stored, [] { return false; });
}

}  // namespace
}  // namespace tarvelo
