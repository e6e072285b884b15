// The checks, one entry each. Everything else about a check (its kernels at
// every width, its probe, its place in the counters, records and reports)
// is made from its entry here and from its lane kind's model in models.cc.
//
//   X(name, lane kind, classic, extension at 64, 128, 256, 512 bits, text)
//
// - name: the check's name in every text and report, and its instruction's
//   mnemonic (AVX forms take a "v" in front of it);
// - lane kind: what a lane computes (LaneKind in checks.h);
// - classic: whether a run without --checks executes and prints it; those
//   runs print exactly the classic checks, in this order;
// - extensions: what CPUID must show before the form at each width is even
//   probed;
// - text: the report's line when the 64-bit form is missing (the classic
//   checks keep the words they always had; the wider forms' lines are made
//   from the name, the width and the extension).
//
// The order is the order of probing, testing, status items and reports.
#pragma once

// clang-format off
#define TARVELO_CHECK_LIST(X)                                                                          \
  X(pmullw,    low_word,                true,  mmx,   sse2,  avx2, avx512bw, "pmullw not supported\n")    \
  X(pmulhw,    signed_high_word,        true,  mmx,   sse2,  avx2, avx512bw, "pmullhw not supported\n")   \
  X(pmulhuw,   unsigned_high_word,      true,  mmx,   sse2,  avx2, avx512bw, "pmullhuw not supported\n")  \
  X(pmulhrsw,  rounded_high_word,       false, ssse3, ssse3, avx2, avx512bw, "pmulhrsw (64-bit, SSSE3) not supported\n")  \
  X(pmaddwd,   word_pair_sum,           false, mmx,   sse2,  avx2, avx512bw, "pmaddwd (64-bit, MMX) not supported\n")   \
  X(pmaddubsw, byte_pair_saturated_sum, false, ssse3, ssse3, avx2, avx512bw, "pmaddubsw (64-bit, SSSE3) not supported\n")
// clang-format on
