// The exhaustive sweep: its rows and lanes, its running-sum reference in
// all three forms for every check, what it records, and the retest of a
// single pair.
#include "checks/sweep/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"

namespace tarvelo {
namespace {

std::vector<SweepReference> supported_references() {
  CpuFeatures features = detect_cpu_features();
  std::vector<SweepReference> references = {SweepReference::scalar};
  if (features.avx2) references.push_back(SweepReference::avx2);
  if (features.avx512bw) references.push_back(SweepReference::avx512);
  return references;
}

uint16_t model_word(CheckKind check, uint16_t a, uint16_t b) {
  WordQuad result;
  run_model(check, WordQuad{{a, 0, 0, 0}}, WordQuad{{b, 0, 0, 0}}, result);
  return result.lane[0];
}

// What the model gives for lane `lane` (of the check's lane size) of a row
// at step b, and that lane's A as a record gives it.
uint32_t model_lane(int width, uint32_t row, CheckKind check, int lane, uint16_t b) {
  const int word = lane * lane_bits(check) / 16, first = word - word % 4;
  WordQuad a, result;
  for (int w = 0; w < 4; ++w) a.lane[w] = sweep_a(width, row, first + w);
  run_model(check, a, WordQuad{{b, b, b, b}}, result);
  const int at = word % 4;
  return lane_bits(check) == 32 ? result.lane[at] | (uint32_t{result.lane[at + 1]} << 16) : result.lane[at];
}
uint32_t lane_a(int width, uint32_t row, CheckKind check, int lane) {
  if (lane_bits(check) == 32) return sweep_a(width, row, 2 * lane) | (uint32_t{sweep_a(width, row, 2 * lane + 1)} << 16);
  return sweep_a(width, row, lane);
}

// Every check this processor executes at `width`, selected.
Availability processor_checks(int width) {
  Availability availability = swept_checks_selected();
  for (CheckKind check : kSweptChecks)
    availability.available[index_of(check)] = check_supported(detect_cpu_features(), check, width);
  return availability;
}

// Lane `lane` of step `step` in a buffer of steps at `width`.
template <typename Quad>
auto& word_at(Quad* quads, size_t step, int width, int lane) {
  return quads[step * quads_per_operand(width) + static_cast<size_t>(lane / 4)].lane[lane % 4];
}

std::string describe(const SweepMismatch& m) {
  char text[160];
  std::snprintf(text, sizeof text, "%s at %d bits, row %u, b %04X, lane %d: a %04X expected %04X got %04X",
                check_name(m.check), m.width, m.row, m.b, m.lane, m.a, m.expected, m.got);
  return text;
}

auto key(const SweepMismatch& m) { return std::make_tuple(m.width, m.row, m.b, m.lane, index_of(m.check)); }

// --- processors played by stand-ins ------------------------------------

// A sound processor played by the scalar models: every result right.
void model_kernels(int width, const Availability& availability, const WordQuad* a, const WordQuad* b,
                   WordQuad* const results[kCheckCount], size_t steps) {
  const size_t q = quads_per_operand(width);
  for (size_t step = 0; step < steps; ++step) {
    for (size_t quad = 0; quad < q; ++quad) {
      for (CheckKind check : kSweptChecks) {
        if (availability.has(check))
          run_model(check, a[quad], b[step * q + quad], results[index_of(check)][step * q + quad]);
      }
    }
  }
}

// Wrong lane results: `mask` flipped in the result of (width, row, b,
// lane, check), for every b when b is kEveryB.
constexpr int kEveryB = -1;
struct Corruption {
  int width;
  uint32_t row;
  int b;
  int lane;
  CheckKind check;
  uint32_t mask;  // of the check's lane size
};

// Flips `mask` in lane `lane` (of the check's size) of step `step`.
void corrupt(WordQuad* results, size_t step, int width, CheckKind check, int lane, uint32_t mask) {
  if (lane_bits(check) == 32) {
    word_at(results, step, width, 2 * lane) ^= static_cast<uint16_t>(mask);
    word_at(results, step, width, 2 * lane + 1) ^= static_cast<uint16_t>(mask >> 16);
  } else {
    word_at(results, step, width, lane) ^= static_cast<uint16_t>(mask);
  }
}

// Where a stand-in's results come from: the processor's own kernels or
// the models.
using SoundKernels = void (*)(int width, const Availability& availability, const WordQuad* a, const WordQuad* b,
                              WordQuad* const results[kCheckCount], size_t steps);

// A processor that computes with `sound` and then gets `corruptions` wrong.
// Lane 0 of A is the row itself (sweep_a(w, row, 0) == row), and every lane
// of step j's B holds that step's b.
struct DefectiveKernels final : SweepKernels {
  SoundKernels sound;
  std::vector<Corruption> corruptions;
  explicit DefectiveKernels(SoundKernels kernels, std::vector<Corruption> wrong = {})
      : sound(kernels), corruptions(std::move(wrong)) {}
  void run(int width, const Availability& availability, const WordQuad* a, const WordQuad* b,
           WordQuad* const results[kCheckCount], size_t steps) const override {
    sound(width, availability, a, b, results, steps);
    for (const Corruption& c : corruptions) {
      if (c.width != width || c.row != a[0].lane[0] || !availability.has(c.check)) continue;
      for (size_t step = 0; step < steps; ++step) {
        if (c.b == kEveryB || b[step * quads_per_operand(width)].lane[0] == c.b)
          corrupt(results[index_of(c.check)], step, width, c.check, c.lane, c.mask);
      }
    }
  }
};

// What the kernels were given: every availability, the A of each call, and
// the b of every step in order (each step's B checked to hold its b in
// every lane).
struct KernelCalls {
  std::vector<Availability> availabilities;
  std::vector<std::vector<uint16_t>> a_lanes;
  std::vector<uint32_t> b_values;
  bool b_uniform = true;
};

// Records what it is given in `calls` and answers like the models with
// `corruptions` wrong, and writes garbage into the results of the checks it
// is not asked for: nobody may read those.
struct RecordingModels final : SweepKernels {
  DefectiveKernels answers;
  mutable KernelCalls calls;
  explicit RecordingModels(std::vector<Corruption> corruptions = {})
      : answers(model_kernels, std::move(corruptions)) {}
  void run(int width, const Availability& availability, const WordQuad* a, const WordQuad* b,
           WordQuad* const results[kCheckCount], size_t steps) const override {
    calls.availabilities.push_back(availability);
    std::vector<uint16_t> lanes;
    for (int lane = 0; lane < lanes_of(width); ++lane) lanes.push_back(a[lane / 4].lane[lane % 4]);
    calls.a_lanes.push_back(lanes);
    for (size_t step = 0; step < steps; ++step) {
      uint16_t value = b[step * quads_per_operand(width)].lane[0];
      calls.b_values.push_back(value);
      for (int lane = 0; lane < lanes_of(width); ++lane) {
        calls.b_uniform = calls.b_uniform && word_at(b, step, width, lane) == value;
      }
    }
    answers.run(width, availability, a, b, results, steps);
    for (CheckKind check : kSweptChecks) {
      if (availability.has(check)) continue;
      for (size_t step = 0; step < steps; ++step) {
        for (int lane = 0; lane < lanes_of(width); ++lane) word_at(results[index_of(check)], step, width, lane) = 0xA5A5;
      }
    }
  }
};

// Sweeps one row and leaves no MMX state behind.
FailureLog sweep(int width, uint32_t row, const Availability& availability, const SweepKernels& kernels,
                 SweepReference reference) {
  FailureLog log;
  sweep_row(width, row, availability, kernels, reference, log);
  empty_mmx_state();
  return log;
}

void expect_clean(const FailureLog& log, const std::string& what) {
  EXPECT_EQ(log.count, 0u) << what << (log.count != 0 ? ": first " + describe(log.records[0].pair) : "");
  for (int k = 0; k < kCheckCount; ++k) EXPECT_EQ(log.mismatches[k], 0u) << what << ", check " << k;
}

std::string where(int width, uint32_t row, SweepReference reference) {
  char text[64];
  std::snprintf(text, sizeof text, "width %d, row %04X, %s reference", width, row, sweep_reference_name(reference));
  return text;
}

// --- arithmetic of rows and lanes --------------------------------------

// Over the 65536 rows every lane sees every A value exactly once, so with
// every b in every row it sees every pair exactly once.
TEST(SweepRows, EachLaneSeesEveryAOnce) {
  for (int width : kWidths) {
    const int lanes = lanes_of(width);
    ASSERT_EQ(lanes, width / 16);
    std::vector<uint8_t> seen(static_cast<size_t>(lanes) * 65536, 0);
    for (uint32_t row = 0; row < kSweepRows; ++row) {
      for (int lane = 0; lane < lanes; ++lane) ++seen[static_cast<size_t>(lane) * 65536 + sweep_a(width, row, lane)];
    }
    for (size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], 1) << "width " << width << ", lane " << i / 65536 << ", a " << i % 65536;
    }
    // The lanes of one row lie 65536 / lanes apart, lane 0 at the row.
    EXPECT_EQ(sweep_a(width, 0x1234, 0), 0x1234);
    EXPECT_EQ(sweep_a(width, 0xFFFF, 1), static_cast<uint16_t>(0xFFFF + 65536 / lanes));
    EXPECT_EQ(sweep_a(width, 5, lanes - 1), static_cast<uint16_t>(5 + (lanes - 1) * (65536 / lanes)));
  }
}

// --- one width at a time -------------------------------------------------

class SweepWidthTest : public ::testing::TestWithParam<int> {
 protected:
  bool kernels_run() const { return width_supported(detect_cpu_features(), GetParam()); }
};

// The kernels of a row see its A in every lane and every b from 0 to 65535
// once, in order, in every lane of B: whichever reference fills B.
TEST_P(SweepWidthTest, KernelsGetTheRowsAAndEveryBOnceInOrder) {
  const int width = GetParam();
  for (SweepReference reference : supported_references()) {
    for (uint32_t row : {0x0000u, 0x8001u}) {
      const RecordingModels recording;
      expect_clean(sweep(width, row, Availability{}, recording, reference), where(width, row, reference));
      const KernelCalls& calls = recording.calls;
      ASSERT_FALSE(calls.a_lanes.empty());
      for (const std::vector<uint16_t>& lanes : calls.a_lanes) {
        for (int lane = 0; lane < lanes_of(width); ++lane) {
          ASSERT_EQ(lanes[static_cast<size_t>(lane)], sweep_a(width, row, lane))
              << where(width, row, reference) << ", lane " << lane;
        }
      }
      ASSERT_EQ(calls.b_values.size(), 65536u) << where(width, row, reference);
      for (uint32_t b = 0; b < 65536; ++b) ASSERT_EQ(calls.b_values[b], b) << where(width, row, reference);
      EXPECT_TRUE(calls.b_uniform) << where(width, row, reference);
    }
  }
}

// Kernels that compute exactly what the scalar models do: the running sums
// must agree on every pair of every check, in rows whose lanes hold every
// sign boundary of A (0, 7FFF, 8000, FFFF and around them), where the lanes
// wrap around, and whose bytes hold the sign boundaries of pmaddubsw (7F,
// 80, FF: with b's bytes 7F7F and 8080 its sum saturates both ways); b
// covers the rounding of pmulhrsw at its extremes in every row. The
// classic run's own loops on a few of them.
TEST_P(SweepWidthTest, RunningSumsAgreeWithTheModelsOnEveryPair) {
  const int width = GetParam();
  const uint32_t spacing = 65536u / static_cast<uint32_t>(lanes_of(width));
  const std::vector<uint32_t> rows = {0x0000, 0x0001, spacing - 1, spacing, 0x007F, 0x0080, 0x7F7F, 0x7FFF,
                                      0x8000, 0x8001, 0x8080, 0xFF80, 0xFFFE, 0xFFFF};
  const DefectiveKernels models(model_kernels);
  for (SweepReference reference : supported_references()) {
    for (uint32_t row : rows)
      expect_clean(sweep(width, row, swept_checks_selected(), models, reference), where(width, row, reference));
    for (uint32_t row : {0x0000u, 0x7FFFu, 0x8001u})
      expect_clean(sweep(width, row, Availability{}, models, reference), where(width, row, reference) + ", classic");
  }
}

TEST_P(SweepWidthTest, RealKernelsAgreeOnAFewRows) {
  const int width = GetParam();
  if (!kernels_run()) GTEST_SKIP() << "this processor lacks the " << width_extension(width) << " forms";
  for (SweepReference reference : supported_references()) {
    for (uint32_t row : {0x0000u, 0x7FFFu, 0xC123u}) {
      for (const Availability& checks : {Availability{}, processor_checks(width)}) {
        expect_clean(sweep(width, row, checks, processor_sweep_kernels(), reference), where(width, row, reference));
      }
    }
  }
}

// The vector forms of the reference on one chunk of sound results: they
// must let it pass (or every chunk would go the slow scalar way), must stop
// it for any one wrong word of an available check, and ignore the checks
// that are not available; for the classic run's loop and the one of every
// other mix, on chunks around b's sign and byte boundaries.
TEST_P(SweepWidthTest, VectorScreenPassesSoundChunksAndStopsEachWrongWord) {
  const int width = GetParam();
  const int lanes = lanes_of(width);
  const size_t steps = 256, q = quads_per_operand(width);
  using Screen = bool (*)(const SweepChunk&, const Availability&, const SweepSums&);
  std::vector<std::pair<const char*, Screen>> screens;
  if (detect_cpu_features().avx2) screens.emplace_back("avx2", sweep_chunk_agrees_avx2);
  if (detect_cpu_features().avx512bw) screens.emplace_back("avx512", sweep_chunk_agrees_avx512);
  if (screens.empty()) GTEST_SKIP() << "no vector form of the reference runs here";
  const uint32_t row = 0x8081;
  std::vector<WordQuad> a(q), b(steps * q), results[kCheckCount];
  for (int lane = 0; lane < lanes; ++lane) a[static_cast<size_t>(lane / 4)].lane[lane % 4] = sweep_a(width, row, lane);
  for (const auto& [name, screen] : screens) {
    for (uint32_t first_b : {0x0000u, 0x7F00u, 0x8000u, 0x10000u - static_cast<uint32_t>(steps)}) {
      std::string what =
          std::string(name) + " at " + std::to_string(width) + " bits, b from " + std::to_string(first_b);
      SweepLane at[32];
      start_sweep_lanes(width, row, at);
      advance_sweep_lanes(width, 0, first_b, at);
      SweepSums sums;
      start_sweep_sums(width, at, sums);
      for (size_t step = 0; step < steps; ++step) {
        for (int lane = 0; lane < lanes; ++lane)
          word_at(b.data(), step, width, lane) = static_cast<uint16_t>(first_b + step);
      }
      SweepChunk chunk{width, first_b, steps, {}};
      for (CheckKind check : kSweptChecks) {
        results[index_of(check)].resize(steps * q);
        for (size_t i = 0; i < steps * q; ++i) run_model(check, a[i % q], b[i], results[index_of(check)][i]);
        chunk.results[index_of(check)] = results[index_of(check)].data();
      }
      EXPECT_TRUE(screen(chunk, Availability{}, sums)) << what << ", classic";
      EXPECT_TRUE(screen(chunk, swept_checks_selected(), sums)) << what;
      for (CheckKind check : kSweptChecks) {
        for (size_t word : {size_t{0}, steps * static_cast<size_t>(lanes) / 2 + 3, steps * static_cast<size_t>(lanes) - 1}) {
          uint16_t& wrong = results[index_of(check)][word / 4].lane[word % 4];
          wrong ^= 0x0200;
          const std::string at_word = what + ", " + check_name(check) + " word " + std::to_string(word);
          Availability without = swept_checks_selected();
          without.available[index_of(check)] = false;
          EXPECT_FALSE(screen(chunk, swept_checks_selected(), sums)) << at_word;
          EXPECT_FALSE(screen(chunk, only_check(check), sums)) << at_word << " alone";
          EXPECT_EQ(screen(chunk, Availability{}, sums), !check_info(check).classic) << at_word << ", classic";
          EXPECT_TRUE(screen(chunk, without, sums)) << at_word << " unavailable";
          wrong ^= 0x0200;
        }
      }
    }
  }
}

// Lane results a defective processor gets wrong, for every check, in rows
// whose lanes hold the sign boundaries of A, at both ends of each half of
// a row, where the new checks round, wrap or saturate, and in two steps of
// one lane next to each other. Lanes are in each check's own size.
std::vector<Corruption> wrong_lane_results(int width) {
  const int last = lanes_of(width) - 1, middle = lanes_of(width) / 2;
  const int last_pair = result_lanes_of(width, CheckKind::pmaddwd) - 1, middle_pair = last_pair / 2;
  using enum CheckKind;
  return {
      {width, 0x7FFF, 0x0000, 0, pmullw, 0x0001},       {width, 0x7FFF, 0x7FFF, last, pmulhw, 0x8000},
      {width, 0x7FFF, 0x8000, 0, pmulhuw, 0x0100},      {width, 0x7FFF, 0xFFFF, last, pmullw, 0xFFFF},
      {width, 0x7FFF, 0x8000, middle, pmulhw, 0x0010},  {width, 0x7FFF, 0x8000, middle, pmullw, 0x4000},
      {width, 0x7FFF, 0x8000, middle, pmulhuw, 0x0002}, {width, 0xFFFF, 0x0000, last, pmulhw, 0x0001},
      {width, 0xFFFF, 0x7FFF, 0, pmulhuw, 0x8000},      {width, 0xFFFF, 0xFFFF, 0, pmulhw, 0x0004},
      {width, 0xFFFF, 0xFFFF, last, pmulhuw, 0x2000},   {width, 0xFFFF, 0x0801, 1, pmullw, 0x0800},
      {width, 0xFFFF, 0x0802, 1, pmullw, 0x0800},  // the next step of the same lane
      // 0x8000 * 0x8000 rounds to 0x8000; the last step; the first.
      {width, 0x8000, 0x8000, 0, pmulhrsw, 0x0001},     {width, 0x7FFF, 0xFFFF, last, pmulhrsw, 0x8000},
      {width, 0x0000, 0x0000, middle, pmulhrsw, 0x0400},
      // A pair with a = 0x8000 and b = 0x8000, each half of a 32-bit lane.
      {width, 0x8000, 0x8000, 0, pmaddwd, 0x80000000},  {width, 0xFFFF, 0x7FFF, last_pair, pmaddwd, 0x00010000},
      {width, 0x7FFF, 0x0000, middle_pair, pmaddwd, 0xFFFFFFFF},
      // Saturated low (FF * 80 twice) and high (FF * 7F twice), b's low byte
      // turning negative, and two steps of one lane.
      {width, 0xFFFF, 0x8080, 0, pmaddubsw, 0x0001},    {width, 0xFFFF, 0x7F7F, 0, pmaddubsw, 0x4000},
      {width, 0x7FFF, 0x8080, last, pmaddubsw, 0x0100}, {width, 0x0000, 0x0801, 1, pmaddubsw, 0x0800},
      {width, 0x0000, 0x0802, 1, pmaddubsw, 0x0800},
  };
}

constexpr uint32_t kRowsWithWrongResults[] = {0x0000, 0x7FFF, 0x8000, 0xFFFF};

// The log must hold exactly the corruptions of available checks, each once.
void expect_exactly(const FailureLog& log, const std::vector<Corruption>& corruptions, const Availability& availability,
                    const std::string& what) {
  std::vector<SweepMismatch> expected;
  uint64_t per_check[kCheckCount] = {};
  for (const Corruption& c : corruptions) {
    if (!availability.has(c.check)) continue;
    const uint16_t b = static_cast<uint16_t>(c.b);
    const uint32_t right = model_lane(c.width, c.row, c.check, c.lane, b);
    expected.push_back({c.width, c.row, b, c.lane, c.check, lane_a(c.width, c.row, c.check, c.lane), right, right ^ c.mask});
    ++per_check[index_of(c.check)];
  }
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return key(x) < key(y); });
  std::vector<SweepMismatch> found;
  for (size_t i = 0; i < log.count; ++i) found.push_back(log.records[i].pair);
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return key(x) < key(y); });
  ASSERT_EQ(found.size(), expected.size()) << what;
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(describe(found[i]), describe(expected[i])) << what;
  for (int k = 0; k < kCheckCount; ++k) EXPECT_EQ(log.mismatches[k], per_check[k]) << what << ", check " << k;
  EXPECT_EQ(log.dropped, 0u) << what;
}

// The mixes of checks the sweep's paths tell apart: the classic run, every
// check the processor has, some of them missing, one new check alone.
std::vector<std::pair<std::string, Availability>> mixes_of_checks(int width) {
  Availability some_missing = processor_checks(width);
  some_missing.available[index_of(CheckKind::pmulhw)] = false;
  some_missing.available[index_of(CheckKind::pmaddubsw)] = false;
  Availability pmaddwd_alone = only_check(CheckKind::pmaddwd);
  pmaddwd_alone.available = processor_checks(width).available;
  return {{"classic", Availability{}}, {"all", processor_checks(width)}, {"some missing", some_missing},
          {"pmaddwd alone", pmaddwd_alone}};
}

// A processor that gets exactly these lane results wrong: the sweep finds
// each of them, with its pair, and nothing else, whatever the reference and
// the mix of checks.
TEST_P(SweepWidthTest, FindsExactlyTheWrongLaneResults) {
  const int width = GetParam();
  if (!kernels_run()) GTEST_SKIP() << "this processor lacks the " << width_extension(width) << " forms";
  const DefectiveKernels defective(run_sweep_kernels, wrong_lane_results(width));
  for (SweepReference reference : supported_references()) {
    for (const auto& [mix, availability] : mixes_of_checks(width)) {
      FailureLog log;
      for (uint32_t row : kRowsWithWrongResults) {
        sweep_row(width, row, availability, defective, reference, log);
        empty_mmx_state();
      }
      expect_exactly(log, defective.corruptions, availability,
                     std::string(sweep_reference_name(reference)) + " reference, " + mix);
    }
  }
}

// The same processor played inside the fused steps (registers only): its
// wrong results are found exactly, with every mix of the checks the
// processor has, and a sound row passes.
TEST_P(SweepWidthTest, FusedStepsFindExactlyTheWrongLaneResults) {
  const int width = GetParam();
  const FusedSweepForms forms = fused_sweep_forms(width);
  if (forms.count == 0) GTEST_SKIP() << "no fused steps at this width";
  if (!kernels_run()) GTEST_SKIP() << "this processor lacks the " << width_extension(width) << " forms";
  const std::vector<Corruption> corruptions = wrong_lane_results(width);
  // Every declared check this processor has at the width: each mix of them
  // takes the classic loop, the every-check loop or the masked one.
  std::vector<CheckKind> fused;
  for (CheckKind check : kSweptChecks) {
    if (check_supported(detect_cpu_features(), check, width)) fused.push_back(check);
  }
  for (const FusedSweepForm& form : std::span(forms.forms, static_cast<size_t>(forms.count))) {
    for (uint32_t mask = 1; mask < (1u << fused.size()); ++mask) {
      Availability availability = swept_checks_selected();
      std::string what = std::string(form.name) + " fused steps, checks";
      for (size_t f = 0; f < fused.size(); ++f) {
        availability.available[index_of(fused[f])] = (mask >> f) & 1;
        if ((mask >> f) & 1) what += std::string(" ") + check_name(fused[f]);
      }
      FailureLog log;
      for (uint32_t row : kRowsWithWrongResults) {
        std::vector<SweepFlip> flips;
        for (const Corruption& c : corruptions) {
          if (c.row == row && availability.has(c.check))
            flips.push_back({static_cast<uint16_t>(c.b), c.lane, c.check, static_cast<uint32_t>(c.mask)});
        }
        const SweepFlips row_flips{flips.data(), flips.size()};
        sweep_row_fused_form(form.steps, width, row, availability, &row_flips, log);
      }
      expect_exactly(log, corruptions, availability, what);
      FailureLog sound;
      sweep_row_fused_form(form.steps, width, 0x7FFF, availability, nullptr, sound);
      expect_clean(sound, what);
    }
  }
}

// With a check unavailable the kernels are never asked for it, its stale
// results are never read, and the checks that remain still find their
// wrong results: mixes of one or more checks with some missing, wrong in
// the first available check.
TEST_P(SweepWidthTest, AnUnavailableCheckIsNeitherRunNorCounted) {
  const int width = GetParam();
  const uint32_t row = 0x8000;
  using enum CheckKind;
  const std::vector<std::vector<CheckKind>> mixes = {
      {pmullw}, {pmulhw, pmulhuw}, {pmullw, pmulhuw}, {pmulhrsw}, {pmaddwd, pmullw}, {pmaddubsw, pmulhrsw},
      {pmullw, pmulhw, pmulhuw, pmulhrsw, pmaddubsw}};
  for (SweepReference reference : supported_references()) {
    for (const std::vector<CheckKind>& mix : mixes) {
      Availability availability = swept_checks_selected();
      availability.available = {};
      std::string what = where(width, row, reference) + ", checks";
      for (CheckKind check : mix) {
        availability.available[index_of(check)] = true;
        what += std::string(" ") + check_name(check);
      }
      const CheckKind wrong = mix.front();
      const RecordingModels recording({{width, row, 0x9ABC, result_lanes_of(width, wrong) - 1, wrong, 0x0040}});
      FailureLog log = sweep(width, row, availability, recording, reference);
      ASSERT_FALSE(recording.calls.availabilities.empty());
      for (const Availability& given : recording.calls.availabilities) {
        for (int k = 0; k < kCheckCount; ++k) ASSERT_EQ(given.has(kAllChecks[k]), availability.has(kAllChecks[k])) << what;
      }
      for (int k = 0; k < kCheckCount; ++k)
        EXPECT_EQ(log.mismatches[k], k == index_of(wrong) ? 1u : 0u) << what << ", check " << k;
      ASSERT_EQ(log.count, 1u) << what;
      EXPECT_EQ(log.records[0].pair.check, wrong) << what;
      EXPECT_EQ(log.records[0].pair.b, 0x9ABC) << what;
      EXPECT_EQ(log.records[0].pair.lane, result_lanes_of(width, wrong) - 1) << what;
    }
  }
}

// One pair executed on its own: the processor's kernels get it right; a
// defective one gets exactly its wrong pair wrong, and the kernels are
// asked for that one check only.
TEST_P(SweepWidthTest, PairRetestExecutesOnlyThatPair) {
  const int width = GetParam();
  if (!kernels_run()) GTEST_SKIP() << "this processor lacks the " << width_extension(width) << " forms";
  for (CheckKind check : kSweptChecks) {
    if (!check_supported(detect_cpu_features(), check, width)) continue;
    const int last = result_lanes_of(width, check) - 1;
    for (auto [row, b, lane] :
         {std::tuple{0x0000u, 0x0000, 0}, std::tuple{0x7FFFu, 0x8000, last}, std::tuple{0xFFFFu, 0xFFFF, 1}}) {
      EXPECT_FALSE(
          sweep_pair_mismatches(width, row, static_cast<uint16_t>(b), lane, check, processor_sweep_kernels()))
          << check_name(check) << " row " << row << " b " << b << " lane " << lane;
    }
    // A defective one: exactly its pair, in the check's own lane size.
    const std::vector<Corruption> wrong_pair = {{width, 0x7FFF, 0x8000, last, check, 0x0100}};
    const DefectiveKernels defective(run_sweep_kernels, wrong_pair);
    const CheckKind other = check == CheckKind::pmullw ? CheckKind::pmulhuw : CheckKind::pmullw;
    EXPECT_TRUE(sweep_pair_mismatches(width, 0x7FFF, 0x8000, last, check, defective)) << check_name(check);
    EXPECT_FALSE(sweep_pair_mismatches(width, 0x7FFF, 0x8000, last, other, defective)) << check_name(check);
    EXPECT_FALSE(sweep_pair_mismatches(width, 0x7FFF, 0x8000, last - 1, check, defective)) << check_name(check);
    EXPECT_FALSE(sweep_pair_mismatches(width, 0x7FFF, 0x8001, last, check, defective)) << check_name(check);
    EXPECT_FALSE(sweep_pair_mismatches(width, 0x8000, 0x8000, last, check, defective)) << check_name(check);

    const RecordingModels recording(wrong_pair);
    EXPECT_TRUE(sweep_pair_mismatches(width, 0x7FFF, 0x8000, last, check, recording)) << check_name(check);
    const KernelCalls& calls = recording.calls;
    ASSERT_EQ(calls.availabilities.size(), 1u);
    for (CheckKind asked : kSweptChecks)
      EXPECT_EQ(calls.availabilities[0].has(asked), asked == check) << check_name(check) << ", " << check_name(asked);
    EXPECT_EQ(calls.b_values, std::vector<uint32_t>{0x8000});
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, SweepWidthTest, ::testing::Values(64, 128, 256, 512),
                         [](const ::testing::TestParamInfo<int>& param) { return std::to_string(param.param); });

// The fused steps called directly: they do the steps asked for, from a
// row's start, and pass on a sound processor. Under gdb
// (tests/gdb_kernel_sites.py, scenario fused-steps) every instruction of
// these calls is counted, so the steps here are those FUSED_STEP_HITS there
// expects: 64 with every check, then 32 with pmulhw alone, per width.
TEST(FusedSteps, EachInstructionOncePerStep) {
  for (int width : kWidths) {
    const FusedSweepForms forms = fused_sweep_forms(width);
    for (const FusedSweepForm& form : std::span(forms.forms, static_cast<size_t>(forms.count))) {
      const std::string what = std::to_string(width) + " " + form.name;
      alignas(64) uint16_t a[32] = {};
      for (int lane = 0; lane < lanes_of(width); ++lane) a[lane] = sweep_a(width, 0x9ABC, lane);
      SweepStepState state = {};  // b = 0: every product 0
      SweepBlock block;
      Availability all, only_high;
      only_high.available[index_of(CheckKind::pmullw)] = only_high.available[index_of(CheckKind::pmulhuw)] = false;
      const SweepStepsCall first{&all, a, 0, 64, nullptr, sweep_b_pairs()};
      EXPECT_EQ(form.steps(first, state, block), 64u) << what;
      EXPECT_FALSE(block.differs) << what;
      const SweepStepsCall second{&only_high, a, 64, 32, nullptr, sweep_b_pairs()};
      EXPECT_EQ(form.steps(second, state, block), 32u) << what;
      EXPECT_FALSE(block.differs) << what;
      for (int lane = 0; lane < lanes_of(width); ++lane) {
        EXPECT_EQ(state.low[lane], model_word(CheckKind::pmullw, a[lane], 96)) << what << " lane " << lane;
        EXPECT_EQ(state.high_unsigned[lane], model_word(CheckKind::pmulhuw, a[lane], 96)) << what << " lane " << lane;
        EXPECT_EQ(state.high_signed[lane], model_word(CheckKind::pmulhw, a[lane], 96)) << what << " lane " << lane;
      }
    }
  }
}

// On a sound processor no block of the fused steps differs, whatever the
// mix (each check alone, the classic run, every check, and a mix that
// takes the masked loop): a screen that flagged sound blocks would send
// each to the scalar walk, which finds nothing but takes its time. The
// two halves of a row, each from the running sums at its start.
TEST(FusedSteps, NoBlockDiffersOnASoundProcessor) {
  std::vector<std::pair<std::string, Availability>> mixes = {{"classic", Availability{}}};
  Availability every, masked;
  every.selected = word_checks();
  masked.selected = word_checks();
  masked.available[index_of(CheckKind::pmulhw)] = false;
  mixes.emplace_back("every check", every);
  mixes.emplace_back("every check but pmulhw", masked);
  for (CheckKind check : kSweptChecks) mixes.emplace_back(check_name(check), only_check(check));
  for (int width : kWidths) {
    const FusedSweepForms forms = fused_sweep_forms(width);
    for (const FusedSweepForm& form : std::span(forms.forms, static_cast<size_t>(forms.count))) {
      for (const auto& [mix, availability] : mixes) {
        bool runs = true;
        for (CheckKind check : kSweptChecks) runs = runs && (!availability.has(check) || check_supported(detect_cpu_features(), check, width));
        if (!runs) continue;
        const std::string what = std::to_string(width) + " " + form.name + " " + mix;
        alignas(64) uint16_t a[32] = {};
        for (int lane = 0; lane < lanes_of(width); ++lane) a[lane] = sweep_a(width, 0x9ABC, lane);
        for (uint16_t first_b : {0x0000, 0x8000}) {
          // The running sums at first_b, from the models.
          SweepStepState state = {};
          for (int lane = 0; lane < lanes_of(width); ++lane) {
            state.low[lane] = model_word(CheckKind::pmullw, a[lane], first_b);
            state.high_signed[lane] = model_word(CheckKind::pmulhw, a[lane], first_b);
            state.high_unsigned[lane] = model_word(CheckKind::pmulhuw, a[lane], first_b);
            state.byte_high[lane] = static_cast<uint16_t>((a[lane] >> 8) * static_cast<int8_t>(first_b >> 8));
          }
          SweepBlock block;
          const SweepStepsCall half{&availability, a, first_b, 0x8000, nullptr, sweep_b_pairs()};
          EXPECT_EQ(form.steps(half, state, block), 0x8000u) << what << " from b " << first_b;
          EXPECT_FALSE(block.differs) << what << " from b " << first_b;
        }
      }
    }
  }
}

// A processor that gets a whole lane wrong: the first hundred results are
// listed, the rest counted, and the counters hold them all.
TEST(SweepFailures, ListTheFirstHundredAndCountTheRest) {
  const DefectiveKernels defective(model_kernels, {{64, 0x0123, kEveryB, 2, CheckKind::pmulhuw, 0x0001}});
  for (SweepReference reference : supported_references()) {
    FailureLog log = sweep(64, 0x0123, Availability{}, defective, reference);
    EXPECT_EQ(log.mismatches[index_of(CheckKind::pmulhuw)], 65536u);
    EXPECT_EQ(log.mismatches[index_of(CheckKind::pmullw)] + log.mismatches[index_of(CheckKind::pmulhw)], 0u);
    EXPECT_EQ(log.count, kMaxFailureRecords);
    EXPECT_EQ(log.dropped, 65536u - kMaxFailureRecords);
    EXPECT_EQ(describe(log.records[0].pair), describe({64, 0x0123, 0, 2, CheckKind::pmulhuw, 0x8123, 0, 1}));
  }
}

}  // namespace
}  // namespace tarvelo
