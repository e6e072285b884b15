// Scalar reference models of the sums of products, PMADDWD (the sum of two
// signed word products in each 32-bit lane) and PMADDUBSW (the saturated
// sum of two unsigned-by-signed byte products in each 16-bit lane), and the
// known answers of the checks beyond the classic three.
//
// Each model computes one 64-bit unit, a WordQuad of A (the destination
// operand) and B (the source), like the word models: these instructions
// are local to 64 bits, so a wider operand is its quads side by side. PMADDWD's 32-bit lane j is words 2j (low half) and
// 2j+1 (high half) of the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checks/catalogue/checks.h"

namespace tarvelo {

using QuadModel = void (*)(const WordQuad& a, const WordQuad& b, WordQuad& result);

// Per 32-bit lane: a0*b0 + a1*b1 of the signed words, modulo 2^32 (only all
// four words 0x8000 wrap, to 0x80000000).
void pmaddwd_model(const WordQuad& a, const WordQuad& b, WordQuad& result);

// Per 16-bit lane: a0*b0 + a1*b1 of its low and its high bytes, A's bytes
// unsigned and B's signed, saturated to a signed word.
void pmaddubsw_model(const WordQuad& a, const WordQuad& b, WordQuad& result);

struct QuadKnownAnswer {
  WordQuad a;
  WordQuad b;
  WordQuad expected;
  WordQuad c{};  // the accumulator of an accumulating check
};

// Worked out by hand, cross-checked with arbitrary-precision arithmetic and
// with the processor's own instructions (the unit tests). The last row of
// each is the first test of the operand sequence; the others give each lane
// a different edge.
inline constexpr QuadKnownAnswer known_answers_pmulhrsw[] = {
    // 0x8000 * 0x8000 wraps to 0x8000; the largest products either sign.
    {{{0x8000, 0x7FFF, 0x8000, 0x7FFF}}, {{0x8000, 0x7FFF, 0x7FFF, 0x8000}}, {{0x8000, 0x7FFE, 0x8001, 0x8001}}},
    // Zeros, 1 * 1 rounds to 0, -1 * -1 too.
    {{{0x0000, 0x0000, 0x0001, 0xFFFF}}, {{0x0000, 0x8000, 0x0001, 0xFFFF}}, {{0x0000, 0x0000, 0x0000, 0x0000}}},
    // Rounding at the half: +0x4000 rounds up to 1, 0x3FFF down to 0,
    // -0x4000 up to 0, -0x4001 down to -1.
    {{{0x0080, 0x3FFF, 0xFF80, 0xBFFF}}, {{0x0080, 0x0001, 0x0080, 0x0001}}, {{0x0001, 0x0000, 0x0000, 0xFFFF}}},
    // Times -1 and mixed signs.
    {{{0x7FFF, 0x8000, 0x4000, 0x8000}}, {{0xFFFF, 0xFFFF, 0x4000, 0x4000}}, {{0xFFFF, 0x0001, 0x2000, 0xC000}}},
    // The smallest factor against the largest.
    {{{0x8000, 0x8000, 0x7FFF, 0x0001}}, {{0x0001, 0x0000, 0x0001, 0x7FFF}}, {{0xFFFF, 0x0000, 0x0001, 0x0001}}},
    {{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, {{0x3182, 0x8D29, 0x9ABD, 0x6A25}}, {{0x1691, 0xDC08, 0x394C, 0x0D23}}},
};

inline constexpr QuadKnownAnswer known_answers_pmaddwd[] = {
    // All four 0x8000: the one wrap, to 0x80000000; beside it 2^30 - 2^30 + 2^15.
    {{{0x8000, 0x8000, 0x8000, 0x8000}}, {{0x8000, 0x8000, 0x8000, 0x7FFF}}, {{0x0000, 0x8000, 0x8000, 0x0000}}},
    // The largest sum that does not wrap (0x7FFF8000), and 2 * 0x7FFF^2.
    {{{0x8000, 0x8000, 0x7FFF, 0x7FFF}}, {{0x8000, 0x8001, 0x7FFF, 0x7FFF}}, {{0x8000, 0x7FFF, 0x0002, 0x7FFE}}},
    // The most negative sum, -2 * 0x8000 * 0x7FFF, with either word order.
    {{{0x8000, 0x8000, 0x8000, 0x7FFF}}, {{0x7FFF, 0x7FFF, 0x7FFF, 0x8000}}, {{0x0000, 0x8001, 0x0000, 0x8001}}},
    // Zeros against the extremes; ones.
    {{{0x0000, 0x0000, 0x0001, 0x0001}}, {{0x8000, 0x7FFF, 0x0001, 0x0001}}, {{0x0000, 0x0000, 0x0002, 0x0000}}},
    // -1 * -1 + -1 * 1 cancels; -1 * -1 + 0.
    {{{0xFFFF, 0xFFFF, 0xFFFF, 0x0000}}, {{0xFFFF, 0x0001, 0xFFFF, 0x1234}}, {{0x0000, 0x0000, 0x0001, 0x0000}}},
    {{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, {{0x3182, 0x8D29, 0x9ABD, 0x6A25}}, {{0xC0E1, 0xF94C, 0x459A, 0x2337}}},
};

inline constexpr QuadKnownAnswer known_answers_pmaddubsw[] = {
    // Saturation both ways at the extremes (64770 and -65280), and mixed signs.
    {{{0xFFFF, 0xFFFF, 0x7F80, 0x8001}}, {{0x7F7F, 0x8080, 0x8181, 0x7FFF}}, {{0x7FFF, 0x8000, 0x817F, 0x3F7F}}},
    // Just at the limits: 32767 exactly, 32768 saturated, -32768 exactly, -32769 saturated.
    {{{0xFFBF, 0xFEFF, 0xFF01, 0xFF81}}, {{0x7F02, 0x7F02, 0x8080, 0x80FF}}, {{0x7FFF, 0x7FFF, 0x8000, 0x8000}}},
    // A's bytes unsigned and B's signed: 0xFF * 1 is 255, 1 * 0xFF is -1.
    {{{0x00FF, 0x0001, 0x0080, 0x0000}}, {{0x0001, 0x00FF, 0x0080, 0x8080}}, {{0x00FF, 0xFFFF, 0xC000, 0x0000}}},
    // Ones, -1, zeros.
    {{{0x0101, 0x0101, 0x0000, 0xFFFF}}, {{0x0101, 0xFFFF, 0x0000, 0xFFFF}}, {{0x0002, 0xFFFE, 0x0000, 0xFE02}}},
    // Low byte pairs with low byte, high with high.
    {{{0x0200, 0x0203, 0x80FF, 0x3A59}}, {{0x0003, 0x0405, 0x7F81, 0x3182}}, {{0x0000, 0x0017, 0xC0FF, 0xDF4C}}},
    {{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, {{0x3182, 0x8D29, 0x9ABD, 0x6A25}}, {{0xDF4C, 0xF1B7, 0x909D, 0x2549}}},
};

}  // namespace tarvelo
