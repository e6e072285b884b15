// The checks, one entry each. Everything else about a check (its kernels at
// every width, its probe, its place in the counters, records and reports)
// is made from its entry here: the kernels, the probe, the model, the
// vector screens and the sweep's reference come from its lane kind and
// the kind's parameters (LaneShape in checks.h); its known answers are
// its own.
//
//   X(name, lane kind, classic, extension at 64, 128, 256, 512 bits, text)
//
// - name: the check's name in every text and report, and its instruction's
//   mnemonic (VEX forms take a "v" in front of it; a name that has one is
//   an EVEX instruction's, and every form of it has that name);
// - lane kind: what a lane computes, with its parameters (LaneShape in
//   checks.h): which word of which product, or which sum of products;
// - classic: whether a run without --checks executes and prints it; those
//   runs print exactly the classic checks, in this order;
// - extensions: what CPUID must show before the form at each width is even
//   probed; `none` where the instruction has no form at that width;
// - text: the report's line when the 64-bit form is missing (the classic
//   checks keep the words they always had; the wider forms' lines are made
//   from the name, the width and the extension).
//
// The order is the order of probing, testing, status items and reports.
#pragma once

// clang-format off
#define TARVELO_CHECK_LIST(X)                                                                                                                \
  X(pmullw,    word_of_product(Factors::unsigned_words, 0),                    true,  mmx,   sse2,  avx2, avx512bw, "pmullw not supported\n")   \
  X(pmulhw,    word_of_product(Factors::signed_words, 16),                     true,  mmx,   sse2,  avx2, avx512bw, "pmullhw not supported\n")  \
  X(pmulhuw,   word_of_product(Factors::unsigned_words, 16),                   true,  mmx,   sse2,  avx2, avx512bw, "pmullhuw not supported\n") \
  X(pmulhrsw,  word_of_product(Factors::signed_words, 15, Rounding::to_nearest), false, ssse3, ssse3, avx2, avx512bw, "pmulhrsw (64-bit, SSSE3) not supported\n") \
  X(pmaddwd,   word_pair_sum(),                                               false, mmx,   sse2,  avx2, avx512bw, "pmaddwd (64-bit, MMX) not supported\n")   \
  X(pmaddubsw, byte_pair_saturated_sum(),                                     false, ssse3, ssse3, avx2, avx512bw, "pmaddubsw (64-bit, SSSE3) not supported\n") \
  X(pmuludq,   product_of_even_dwords(DwordFactors::unsigned_dwords),         false, sse2,  sse2,  avx2, avx512f,  "pmuludq (64-bit, SSE2) not supported\n")   \
  X(pmuldq,    product_of_even_dwords(DwordFactors::signed_dwords),           false, none,  sse41, avx2, avx512f,  "pmuldq has no 64-bit form\n")              \
  X(pmulld,    low_dword_of_product(),                                        false, none,  sse41, avx2, avx512f,  "pmulld has no 64-bit form\n")              \
  X(vpmullq,   low_qword_of_product(),                                        false, none,  avx512dq_vl, avx512dq_vl, avx512dq, "vpmullq has no 64-bit form\n") \
  X(vpmadd52luq, sum_with_52bit_product(ProductHalf::low),                    false, none,  avx512ifma_vl, avx512ifma_vl, avx512ifma, "vpmadd52luq has no 64-bit form\n") \
  X(vpmadd52huq, sum_with_52bit_product(ProductHalf::high),                   false, none,  avx512ifma_vl, avx512ifma_vl, avx512ifma, "vpmadd52huq has no 64-bit form\n") \
  X(vpdpwssd,  sum_with_word_products(Sum::wraps),                            false, none,  avx512vnni_vl, avx512vnni_vl, avx512vnni, "vpdpwssd has no 64-bit form\n") \
  X(vpdpwssds, sum_with_word_products(Sum::saturates),                        false, none,  avx512vnni_vl, avx512vnni_vl, avx512vnni, "vpdpwssds has no 64-bit form\n") \
  X(vpdpbusd,  sum_with_byte_products(Sum::wraps),                            false, none,  avx512vnni_vl, avx512vnni_vl, avx512vnni, "vpdpbusd has no 64-bit form\n") \
  X(vpdpbusds, sum_with_byte_products(Sum::saturates),                        false, none,  avx512vnni_vl, avx512vnni_vl, avx512vnni, "vpdpbusds has no 64-bit form\n")
// clang-format on
