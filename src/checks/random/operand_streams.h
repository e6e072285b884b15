// The inside of the wide checks' operand streams (edge_operands.h), shared
// by the portable code and the vector code of each extension, which must
// write exactly the same words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checks/random/edge_operands.h"

namespace tarvelo {

// The words after which a stream's generators take new seeds: a place is
// at most this many words of stepping from its seed.
inline constexpr uint64_t kGroupWords = 1024;

// An edge lane's low four bits choose its slot, and a slot its class.
inline constexpr int kEdgeSlots = 16;

// For the operand roles' lanes of 32 and 64 bits, by slot: the edge is
// (((p << k) + q) ^ r) & (all ones >> (s & s_mask)), with k the lane's
// bits 4..9 and s its bits 10..15, each modulo the lane's bits.
template <typename Word>
struct EdgeSlotConstants {
  const Word* p;
  const Word* q;
  const Word* r;
  const Word* s_mask;
};
EdgeSlotConstants<uint32_t> edge_slots32();
EdgeSlotConstants<uint64_t> edge_slots64();

// One step of a xorshift128+ generator (shifts 23, 18 and 5): returns the
// word it gives and leaves the state after it.
inline uint64_t xorshift128plus(uint64_t& s0, uint64_t& s1) {
  uint64_t x = s0;
  const uint64_t y = s1;
  const uint64_t word = x + y;
  s0 = y;
  x ^= x << 23;
  s1 = x ^ y ^ (x >> 18) ^ (y >> 5);
  return word;
}

// Write `chunks` chunks of eight words of the streams' lanes at `out`
// (which need not be aligned), stepping the states past them. The vector
// forms take only the operand roles' 32-bit lanes, and the AVX-512 one
// their 64-bit lanes too.
void write_chunks_portable(OperandStreams& streams, size_t chunks, uint64_t* out);
void write_chunks_avx2(OperandStreams& streams, size_t chunks, uint64_t* out);
void write_chunks_avx512(OperandStreams& streams, size_t chunks, uint64_t* out);

}  // namespace tarvelo
