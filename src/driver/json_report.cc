// The JSON report file: the run's identity, status and settings, every
// CPU's conditions, counters and faults, and every recorded mismatch with its
// retest and the command that replays it. Keys keep the order they are
// written in, so the file reads top down like the text report.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "driver/options.h"
#include "driver/run_report.h"
#include "driver/test_loop.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

using Json = nlohmann::ordered_json;

// A number the system does not know (-1) is null.
Json known_or_null(int value) { return value < 0 ? Json(nullptr) : Json(value); }

// kUnpinned is the value for a worker bound to no CPU. It becomes null here so that a reader of
// the report can't take it for a CPU number.
Json cpu_or_null(int cpu) { return cpu == kUnpinned ? Json(nullptr) : Json(cpu); }

// An empty string stands for a fact that could not be had, so the key stays in the report with
// null instead of "".
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

template <class Number>
Json value_or_null(const std::optional<Number>& value) {
  // This tests whether a value is present, not whether it is non-zero: a temperature of 0 is
  // written as 0, and an empty optional as null.
  return value ? Json(*value) : Json(nullptr);
}

// As the kernel shows it in /proc/cpuinfo: "0xa201016".
Json microcode_json(const std::optional<uint64_t>& revision) {
  if (!revision) return nullptr;
  // The longest text is "0x", sixteen hex digits and the terminating NUL, 19 bytes in all, so a
  // full 64-bit revision fits.
  char text[24];
  // The cast matches %llx on platforms where uint64_t is unsigned long. The format pads nothing,
  // so 0x0a201016 comes out as "0xa201016".
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(*revision));
  return text;
}

// Gives the words for a run that has ended. The status "in_progress" is no RunStatus; report_json
// writes it itself.
const char* status_name(RunStatus status) {
  switch (status) {
    case RunStatus::complete: return "complete";
    case RunStatus::interrupted: return "interrupted";
    case RunStatus::failed_to_start: return "failed_to_start";
  }
  // Reached by a value outside the enumerators alone. The switch has no default, so a compiler can
  // warn when a new status is added without its case.
  return "complete";
}

Json tool_json() {
  const BuildFacts build = build_facts();
  Json json = Json::object();
  json["name"] = "tarvelo";
  json["version"] = kVersion;
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array of arrays. The other nested braces in these functions rely on the same rule, so an
  // element that is not such a pair would change the shape.
  json["build"] = {{"compiler", build.compiler},
                   {"build_type", text_or_null(build.build_type)},
                   {"flags", build.flags},
                   {"bits", build.bits}};
  return json;
}

Json system_json(const SystemFacts& facts) {
  return {{"host_name", text_or_null(facts.host_name)},
          {"os_name", text_or_null(facts.os_name)},
          {"kernel_release", text_or_null(facts.kernel_release)}};
}

Json processor_json(const CpuIdentity& identity) {
  Json json = Json::object();
  json["model"] = processor_model();
  json["vendor"] = text_or_null(identity.vendor);
  json["brand"] = text_or_null(identity.brand);
  json["family"] = known_or_null(identity.family);
  json["model_number"] = known_or_null(identity.model);
  json["stepping"] = known_or_null(identity.stepping);
  json["hypervisor"] = identity.hypervisor;
  // Without a hypervisor this is null whatever the vendor field holds, so the two keys can't
  // contradict each other.
  json["hypervisor_vendor"] = identity.hypervisor ? text_or_null(identity.hypervisor_vendor) : Json(nullptr);
  return json;
}

// A reading at the start and at the end of the run.
template <class Read>
Json start_and_end(const CpuConditions* conditions, Read read) {
  // Both keys are written even when nothing was read, so the shape is the same for each CPU and
  // os_frequency_json can add its own key to the result.
  if (conditions == nullptr) return {{"start", nullptr}, {"end", nullptr}};
  // `read` has to return a std::optional itself: value_or_null deduces Number from its argument,
  // and a plain value would not match the template.
  return {{"start", value_or_null(read(conditions->start))}, {"end", value_or_null(read(conditions->end))}};
}

// A quad in lanes of `bits`: four strings of four hex digits, two of
// eight for 32-bit lanes or one of sixteen for a 64-bit lane, lane 0 first.
Json result_lanes_json(const WordQuad& quad, int bits) {
  Json lanes = Json::array();
  for (int lane = 0; lane < 64 / bits; ++lane) lanes.push_back(hex_lane_text(result_lane(quad, lane, bits), bits));
  return lanes;
}

Json settings_json(const RunPlan& plan) {
  Json settings = Json::object();
  settings["count"] = plan.settings.count;
  settings["disp"] = plan.settings.disp;
  settings["runs"] = plan.settings.runs;
  settings["first_test"] = plan.first_sequence;
  // A negative duration is written as null. Dividing by 1000.0 instead of 1000 keeps the fraction,
  // so 1500 ms becomes 1.5.
  settings["duration_s"] = plan.duration_ms < 0 ? Json(nullptr) : Json(plan.duration_ms / 1000.0);
  Json widths = Json::array();
  for (const WidthPlan& chosen : plan.widths) widths.push_back(chosen.width);
  settings["widths"] = widths;
  // The same plan.sweep() decides whether cpu_widths_json adds the row coverage and whether
  // sweep_json gives an object or null, so this flag tells a reader which of them to expect.
  settings["exhaustive"] = plan.sweep();
  settings["first_period"] = plan.first_period;
  settings["retries"] = plan.retries;
  // Stays an empty array, not null, when no check was left out.
  Json not_swept = Json::array();
  for (CheckKind check : kAllChecks) {
    if (plan.not_swept[index_of(check)]) {
      not_swept.push_back(Json{{"check", check_name(check)}, {"reason", not_swept_reason(check)}});
    }
  }
  settings["not_swept"] = not_swept;
  return settings;
}

// A lane's value in as many hex digits as a lane of `bits` has.
Json checks_json(const Availability& availability) {
  // Created as an object up front, because a default Json is null and would be written as such if
  // no check were reported.
  Json checks = Json::object();
  for (CheckKind check : kAllChecks) {
    // Two questions are asked here. A check for which reports() is false is left out altogether;
    // one that is reported but not available is listed with "available": false.
    if (availability.reports(check)) checks[check_name(check)] = {{"available", availability.has(check)}};
  }
  return checks;
}

// A check that is not available gets no key at all, since a 0 would read as a check that ran and
// found nothing.
Json errors_json(const Availability& availability, const ErrorCounts& counts) {
  Json errors = Json::object();
  for (CheckKind check : kAllChecks) {
    if (availability.has(check)) errors[check_name(check)] = counts.of(check);
  }
  return errors;
}

// Each chosen width's tests (or swept rows) and counters on one CPU.
Json cpu_widths_json(const CpuOutcome& outcome, const RunPlan& plan) {
  Json widths = Json::array();
  for (const WidthPlan& chosen : plan.widths) {
    // Outcomes are found by width_index, not by the position in plan.widths, because the plan may
    // hold a selection of the widths. The order of the array is still the plan's.
    const WidthOutcome& result = outcome.widths[width_index(chosen.width)];
    Json entry = Json::object();
    entry["width"] = chosen.width;
    entry["tested"] = result.tested;
    entry["tests_run"] = result.loop.tests_run;
    entry["errors"] = errors_json(chosen.availability, result.counts);
    if (plan.sweep()) {
      const SweepCoverage& coverage = outcome.sweep[width_index(chosen.width)];
      entry["first_row"] = coverage.first_row;
      entry["rows_swept"] = coverage.rows_done;
      // The cast makes this a floating-point division: with half of kSweepRows done the value is
      // 0.5, where a division of integers would give 0 until the last row.
      entry["coverage"] = static_cast<double>(coverage.rows_done) / kSweepRows;
    }
    widths.push_back(entry);
  }
  return widths;
}

// MHz to a tenth: the measurement is not finer than that.
Json mhz_json(double mhz) { return std::round(mhz * 10.0) / 10.0; }

// What the system says of the clock, and where it read it.
Json os_frequency_json(const CpuConditions* conditions) {
  Json json = start_and_end(conditions, [](const CpuFacts& facts) { return facts.frequency_mhz; });
  std::string source;
  if (conditions != nullptr) {
    // The source read at the start wins and the one from the end fills in when it is empty. If
    // both are empty, text_or_null below turns the result into null.
    source = !conditions->start.frequency_source.empty() ? conditions->start.frequency_source
                                                         : conditions->end.frequency_source;
  }
  json["source"] = text_or_null(source);
  return json;
}

// The clock the worker measured itself; null when it never ran.
Json measured_clock_json(const MeasuredClock& clock) {
  if (!clock.measured) return nullptr;
  Json json = Json::object();
  json["start"] = mhz_json(clock.start.mhz());
  json["end"] = mhz_json(clock.end.mhz());
  json["min"] = mhz_json(clock.slowest.mhz());
  json["max"] = mhz_json(clock.fastest.mhz());
  Json series = Json::array();
  // series.count tells how many samples are filled, so it bounds the loop rather than the size of
  // `samples`.
  for (size_t i = 0; i < clock.series.count; ++i) {
    const ClockSample& sample = clock.series.samples[i];
    series.push_back({{"elapsed_ms", sample.elapsed_ms},
                      {"mhz", mhz_json(sample.reading.mhz())},
                      {"temperature_c", value_or_null(sample.temperature_c)}});
  }
  json["series"] = series;
  return json;
}

// Where a failure happened; null if it was never stamped.
Json conditions_json(const FailureConditions& conditions) {
  // Without this the zeros or defaults of an unstamped record would look like measured values.
  if (!conditions.known) return nullptr;
  Json json = Json::object();
  json["measured_clock_mhz"] = mhz_json(conditions.measured_clock_mhz);
  json["temperature_c"] = value_or_null(conditions.temperature_c);
  json["elapsed_ms"] = conditions.elapsed_ms;
  json["pattern"] = conditions.pattern;
  return json;
}

Json cpu_json(const CpuOutcome& outcome, const Availability& availability, const RunIdentity& identity) {
  Json cpu = Json::object();
  cpu["cpu"] = cpu_or_null(outcome.cpu);
  CpuPlace place;  // all unknown
  // An unpinned worker has no place to look up, so `place` keeps its defaults and package, core
  // and thread come out as null.
  if (outcome.cpu != kUnpinned) place = cpu_place(outcome.cpu);
  cpu["package"] = known_or_null(place.package);
  cpu["core"] = known_or_null(place.core);
  cpu["thread"] = known_or_null(place.thread);
  // This pointer can be null. The two direct uses below test it and fall back to -1 or nullopt,
  // which become null in the report; start_and_end and os_frequency_json do their own test.
  const CpuConditions* conditions = conditions_of(identity, outcome.cpu);
  cpu["numa_node"] = known_or_null(conditions != nullptr ? conditions->start.numa_node : -1);
  cpu["microcode"] = microcode_json(conditions != nullptr ? conditions->start.microcode_revision : std::nullopt);
  cpu["pinned"] = outcome.pinned;
  cpu["frequency_mhz"] = start_and_end(conditions, [](const CpuFacts& facts) { return facts.frequency_mhz; });
  cpu["temperature_c"] = start_and_end(conditions, [](const CpuFacts& facts) { return facts.temperature_c; });
  cpu["temperature_source"] = start_and_end(conditions, [](const CpuFacts& facts) {
    // An empty source is turned into nullopt so that value_or_null writes null instead of "". The
    // second branch names its optional type because nullopt and a plain string have no common
    // type.
    return facts.temperature_source.empty() ? std::nullopt : std::optional<std::string>(facts.temperature_source);
  });
  cpu["tests_run"] = outcome.loop.tests_run;
  cpu["stopped_by_duration"] = outcome.loop.deadline_reached;
  Json errors = Json::object();
  for (CheckKind check : kAllChecks) {
    if (availability.has(check)) errors[check_name(check)] = outcome.counts.of(check);
  }
  cpu["errors"] = errors;
  // Signal 0 means that no fault occurred. Otherwise the object also says how many tests had been
  // done by then, since a fault cuts the count short.
  if (outcome.fault == 0) {
    cpu["fault"] = nullptr;
  } else {
    cpu["fault"] = {{"signal", fault_name(outcome.fault)}, {"after_tests", outcome.tests_before_fault}};
  }
  cpu["unlisted_mismatches"] = outcome.failures.dropped;
  cpu["os_frequency_mhz"] = os_frequency_json(conditions);
  cpu["measured_clock_mhz"] = measured_clock_json(outcome.clock);
  // Negative means that there was no failure. 0 is a valid time, a failure within the first
  // millisecond, and is kept.
  cpu["first_failure_ms"] = outcome.first_failure_ms < 0 ? Json(nullptr) : Json(outcome.first_failure_ms);
  return cpu;
}

Json retest_json(const RetestOutcome& retest, int cpu) {
  // A failure that was not retested gets null for the whole object. The failure_json overload for
  // a Failure depends on this when it decides whether to add the pattern.
  if (!retest.done) return nullptr;
  Json json = Json::object();
  json["same_cpu_reproduced"] = retest.same_cpu_reproduced;
  json["other_cpu"] = cpu_or_null(retest.other_cpu);
  // With no other CPU to try, false would claim that the failure did not reproduce there, so this
  // key and the other counts for that CPU are null.
  json["other_cpu_reproduced"] =
      retest.other_cpu == kUnpinned ? Json(nullptr) : Json(retest.other_cpu_reproduced);
  json["verdict"] = retest_verdict(retest, cpu);
  json["attempts"] = retest.attempts;
  json["same_cpu_reproductions"] = retest.same_cpu_reproductions;
  json["other_cpu_attempts"] = retest.other_cpu == kUnpinned ? Json(nullptr) : Json(retest.other_cpu_attempts);
  json["other_cpu_reproductions"] =
      retest.other_cpu == kUnpinned ? Json(nullptr) : Json(retest.other_cpu_reproductions);
  json["same_cpu_fault"] = retest.same_cpu_fault == 0 ? Json(nullptr) : Json(fault_name(retest.same_cpu_fault));
  // Null has two causes here, no fault on the other CPU or no other CPU at all; "other_cpu" being
  // null tells them apart.
  json["other_cpu_fault"] = retest.other_cpu_fault == 0 || retest.other_cpu == kUnpinned
                                ? Json(nullptr)
                                : Json(fault_name(retest.other_cpu_fault));
  return json;
}

// Describes a random test's mismatch by its whole quad: operands and results are arrays of lanes,
// and "lanes" names those that differ.
Json failure_json(const MismatchRecord& record, const RetestOutcome& retest, int cpu, const std::string& program) {
  Json failure = Json::object();
  failure["cpu"] = cpu_or_null(cpu);
  failure["run"] = record.run;
  failure["test"] = record.test;
  failure["sequence"] = record.sequence;
  failure["check"] = check_name(record.check);
  const int bits = lane_bits(record.check);
  failure["lane_bits"] = bits;
  failure["width"] = record.width;
  failure["quad"] = record.quad;
  Json lanes = Json::array();
  const int per_quad = lanes_per_quad(record.check);
  // One bit per lane of this quad, bit 0 for lane 0.
  unsigned differing = differing_lanes(record);
  for (int lane = 0; lane < per_quad; ++lane) {
    // Lanes are numbered across the whole register, not within the quad. With four lanes per quad,
    // quad 1 and the mask 0b0101, lanes 0 and 2 differ and the report lists 4 and 6.
    if (differing & (1u << lane)) lanes.push_back(per_quad * record.quad + lane);
  }
  failure["lanes"] = lanes;
  // Accumulating checks take a third operand, and without it the result could not be worked out
  // from the report. For other checks the key is absent.
  if (is_accumulating(record.check)) failure["c"] = result_lanes_json(record.c, bits);
  // The operands are split by operand_record_bits and the results by lane_bits, because a check
  // can read lanes of one size and produce another.
  failure["a"] = result_lanes_json(record.a, operand_record_bits(record.check));
  failure["b"] = result_lanes_json(record.b, operand_record_bits(record.check));
  failure["expected"] = result_lanes_json(record.expected, bits);
  failure["got"] = result_lanes_json(record.got, bits);
  failure["xor"] = result_lanes_json(xor_of(record.expected, record.got), bits);
  failure["retest"] = retest_json(retest, cpu);
  failure["replay"] = replay_command(program, cpu, record.sequence, record.width, record.check, record.period);
  failure["period"] = record.period;
  return failure;
}

// A sweep's mismatch concerns a single lane, so the operands and results are single strings here,
// where the random test's version writes arrays. Row and lane identify the pair in place of run,
// test and sequence.
Json sweep_failure_json(const SweepMismatch& record, const RetestOutcome& retest, int cpu, const std::string& program) {
  Json failure = Json::object();
  failure["cpu"] = cpu_or_null(cpu);
  failure["width"] = record.width;
  failure["row"] = record.row;
  failure["lane"] = record.lane;
  failure["check"] = check_name(record.check);
  const int bits = lane_bits(record.check);
  failure["lane_bits"] = bits;
  failure["a"] = hex_lane_text(record.a, bits);
  // The record holds no b as such; sweep_lane_b works it out from the record.
  failure["b"] = hex_lane_text(sweep_lane_b(record), bits);
  failure["expected"] = hex_lane_text(record.expected, bits);
  failure["got"] = hex_lane_text(record.got, bits);
  failure["xor"] = hex_lane_text(record.expected ^ record.got, bits);
  failure["retest"] = retest_json(retest, cpu);
  failure["replay"] = sweep_replay_command(program, cpu, record.width, record.row, record.check);
  return failure;
}

// Says what each chosen width offers. What it found on each CPU is written by cpu_widths_json.
Json widths_json(const RunPlan& plan) {
  Json widths = Json::array();
  for (const WidthPlan& chosen : plan.widths) {
    Json entry = Json::object();
    entry["width"] = chosen.width;
    entry["extension"] = width_extension(chosen.width);
    entry["checks"] = checks_json(chosen.availability);
    widths.push_back(entry);
  }
  return widths;
}

Json failure_json(const Failure& failure, int cpu, const std::string& program) {
  // `kind` tells which of the two records is filled: `test` for a random test, `pair` for the
  // sweep. The overloads add what is specific to each, and the keys common to both follow below.
  Json json = failure.kind == FailureKind::random_test ? failure_json(failure.test, failure.retest, cpu, program)
                                                       : sweep_failure_json(failure.pair, failure.retest, cpu, program);
  json["conditions"] = conditions_json(failure.conditions);
  // The check for an object matters: indexing a null Json turns it into an object, so a failure
  // that was not retested would otherwise gain a "retest" holding nothing but a pattern.
  if (json["retest"].is_object()) json["retest"]["pattern"] = retry_pattern(failure);
  return json;
}

// `failures` is the sweep's list alone, and `tested` is false when the report shows no outcomes.
Json sweep_json(const RunReport& report, const Json& failures, bool tested) {
  if (!report.plan->sweep()) return nullptr;
  Json sweep = Json::object();
  sweep["reference"] = sweep_reference_name(report.plan->sweep_reference);
  // Both are left unset and filled by sweep_resume_point. They may be read only after it has
  // returned true, as the conditional below does.
  int width;
  uint32_t row;
  sweep["resume_from"] =
      tested && sweep_resume_point(report, width, row)
          ? Json(std::to_string(width) + ":" + std::to_string(row))
          : Json(nullptr);
  sweep["failures"] = failures;
  return sweep;
}

// The report; `in_progress`: the one that stands in the file while the run
// lasts, with nothing tested yet.
Json ms_or_null(int64_t ms) { return ms < 0 ? Json(nullptr) : Json(static_cast<double>(ms) / 1000.0); }

// What each chosen load pattern did, CPU by CPU.
Json patterns_json(const RunPlan& plan, const std::vector<std::unique_ptr<CpuOutcome>>& outcomes) {
  Json patterns = Json::array();
  for (LoadPattern pattern : plan.patterns) {
    Json entry = Json::object();
    entry["pattern"] = pattern_name(pattern);
    // The burst and gap lengths apply to the bursty pattern; for the others both keys are null.
    entry["burst_ms"] = pattern == LoadPattern::bursty ? Json(kBurstMs) : Json(nullptr);
    entry["gap_ms"] = pattern == LoadPattern::bursty ? Json(kGapMs) : Json(nullptr);
    int64_t elapsed_ms = 0;
    uint64_t tests = 0;
    Json cpus = Json::array();
    for (const auto& outcome : outcomes) {
      const PatternOutcome& record = outcome->patterns[pattern_index(pattern)];
      // A CPU that did not run this pattern is left out, so "cpus" can be shorter than the list of
      // outcomes, or empty.
      if (!record.ran) continue;
      // The time is the longest of the CPUs, not their sum, while the tests are added up. Two CPUs
      // with 3000 ms and 2500 ms and 10 tests each give 3.0 s and 20 tests.
      elapsed_ms = std::max(elapsed_ms, record.elapsed_ms);
      tests += record.tests;
      Json cpu = Json::object();
      cpu["cpu"] = cpu_or_null(outcome->cpu);
      cpu["tests"] = record.tests;
      cpu["elapsed_s"] = record.elapsed_ms / 1000.0;
      cpu["testing_s"] = record.testing_ms / 1000.0;
      cpu["tested_from_s"] = ms_or_null(record.tested_from_ms);
      cpu["tested_to_s"] = ms_or_null(record.tested_to_ms);
      cpu["cpu_time_s"] = ms_or_null(record.cpu_time_ms);
      cpu["events"] = record.events;
      cpu["measured_clock_low_mhz"] = record.clock.measured ? Json(record.clock.low_mhz()) : Json(nullptr);
      cpu["measured_clock_high_mhz"] = record.clock.measured ? Json(record.clock.high_mhz()) : Json(nullptr);
      cpus.push_back(cpu);
    }
    entry["elapsed_s"] = elapsed_ms / 1000.0;
    entry["tests"] = tests;
    entry["cpus"] = cpus;
    patterns.push_back(entry);
  }
  return patterns;
}

Json report_json(const RunReport& report, bool in_progress) {
  // Gives `outcomes` below something to refer to when there are none. It is static so that it
  // outlives the call, and a vector of unique_ptr could not be copied anyway.
  static const std::vector<std::unique_ptr<CpuOutcome>> kNoOutcomes;
  // An in-progress report ignores outcomes even if the run already has some, so its lists of CPUs
  // and failures are empty and its totals 0.
  const auto& outcomes = report.outcomes != nullptr && !in_progress ? *report.outcomes : kNoOutcomes;
  const RunPlan& plan = *report.plan;
  const std::string program = plan.program();
  const bool interrupted = !in_progress && report.status == RunStatus::interrupted;
  const bool failed_to_start = !in_progress && report.status == RunStatus::failed_to_start;

  Json json = Json::object();
  json["tool"] = tool_json();
  json["run_id"] = report.identity.run_id;
  json["status"] = in_progress ? "in_progress" : status_name(report.status);
  // Null unless the run was interrupted and the signal is known, so a signal number left in the
  // report after a normal end is not shown.
  json["stop_signal"] = interrupted && report.stop_signal != 0 ? Json(signal_name(report.stop_signal)) : Json(nullptr);
  json["failure_reason"] = failed_to_start ? Json(report.failure_reason) : Json(nullptr);
  json["start_time"] = report.identity.start_time;
  json["end_time"] = in_progress ? Json(nullptr) : text_or_null(report.identity.end_time);
  json["command_line"] = plan.command_line;
  json["system"] = system_json(report.identity.system);
  json["processor"] = processor_json(report.identity.processor);
  json["settings"] = settings_json(plan);
  // The top-level checks and each CPU's "errors" use the plan's mmx availability, whereas each
  // width is described by its own.
  json["checks"] = checks_json(plan.mmx);
  json["widths"] = widths_json(plan);
  Json cpus = Json::array();
  uint64_t tests_run = 0;
  for (const auto& outcome : outcomes) {
    Json cpu = cpu_json(*outcome, plan.mmx, report.identity);
    cpu["widths"] = cpu_widths_json(*outcome, plan);
    cpus.push_back(cpu);
    tests_run += outcome->loop.tests_run;
  }
  json["cpus"] = cpus;
  json["tests_run"] = tests_run;
  json["elapsed_s"] = in_progress ? 0.0 : report.elapsed_ms / 1000.0;
  // The random tests' failures at the top, the sweep's inside its object.
  Json failures = Json::array(), sweep_failures = Json::array();
  // The guard keeps walk_failures from running on a report whose outcomes are null or hidden
  // because the run is in progress.
  if (!outcomes.empty()) {
    walk_failures(report, [&](const Failure& failure, const CpuOutcome& outcome) {
      Json& list = failure.kind == FailureKind::random_test ? failures : sweep_failures;
      list.push_back(failure_json(failure, outcome.cpu, program));
    });
  }
  json["failures"] = failures;
  json["sweep"] = sweep_json(report, sweep_failures, !outcomes.empty());
  // Unlike the sweep, which is null when unused, this key is absent when no patterns were chosen.
  if (!plan.patterns.empty()) json["patterns"] = patterns_json(plan, outcomes);
  // Nothing is judged before the run ends or when it never started; an
  // interrupted run without a mismatch ends by its signal, not with a code.
  const bool judged = !in_progress && !failed_to_start;
  // An interrupted run is judged too, on what it tested before it stopped, so a reader has to look
  // at the status as well as the verdict.
  json["verdict"] = judged ? Json(verdict_text(report.defective)) : Json(nullptr);
  // A run that failed to start has an exit code though its verdict is null. An interrupted run has
  // one only if it found a defect.
  const bool has_exit_code = !in_progress && (!interrupted || report.defective);
  json["exit_code"] = has_exit_code ? Json(report.exit_code) : Json(nullptr);
  return json;
}

// Bytes that are not UTF-8 (the command line and the processor's name come
// from outside) become U+FFFD, so the file always parses.
std::string json_text(const Json& json) {
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string json_report_text(const RunReport& report) { return json_text(report_json(report, false)); }

std::string in_progress_report_text(const RunReport& report) { return json_text(report_json(report, true)); }

bool write_json_report(const OutputFile& file, const RunReport& report, std::string& error) {
  return write_output_file(file, "report", json_report_text(report), error);
}

bool write_in_progress_report(const OutputFile& file, const RunReport& report, std::string& error) {
  // Skipping counts as success and leaves `error` untouched, so the caller need not ask first. The
  // text is provisional and has to give way to the final report, so it goes only to a file that
  // can be replaced.
  if (!file.given() || !file.replaceable()) return true;
  return write_output_file(file, "report", in_progress_report_text(report), error);
}

}  // namespace tarvelo
