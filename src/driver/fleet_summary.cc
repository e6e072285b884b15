#include "driver/fleet_summary.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <sstream>
#include <system_error>
#include <vector>

#include "driver/options.h"
#include "driver/run_stop.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kUnboundCpu = -1;  // a worker the report lists with "cpu": null

// Where a report shows a wrong result or a fault.
struct Failures {
  std::set<std::tuple<std::string, int, int>> wrong;  // check, width (0: not known), CPU
  std::set<std::pair<std::string, int>> faults;       // signal, CPU
  bool any() const { return !wrong.empty() || !faults.empty(); }
};

// A count in the report; anything but a number is a malformed report.
uint64_t count_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return value.get<int64_t>() == 0 ? 0 : 1;  // negative: not clean either
  if (value.is_number_float()) return value.get<double>() == 0.0 ? 0 : 1;
  throw std::runtime_error("a count that is not a number");
}

int cpu_of(const Json& entry) {
  const Json& cpu = entry.at("cpu");
  return cpu.is_null() ? kUnboundCpu : cpu.get<int>();
}

// Every check with a nonzero count in an "errors" object.
void add_counts(const Json& errors, int width, int cpu, Failures& failures) {
  for (const auto& [check, count] : errors.items()) {
    if (count_of(count) != 0) failures.wrong.insert({printable(check), width, cpu});
  }
}

void add_record(const Json& record, Failures& failures) {
  failures.wrong.insert(
      {printable(record.at("check").get<std::string>()), record.at("width").get<int>(), cpu_of(record)});
}

// A CPU's counters, per CPU and per width, and its fault.
void add_cpu(const Json& cpu, Failures& failures) {
  const int number = cpu_of(cpu);
  add_counts(cpu.at("errors"), 0, number, failures);
  if (cpu.contains("widths")) {
    for (const Json& width : cpu.at("widths")) {
      add_counts(width.at("errors"), width.at("width").get<int>(), number, failures);
    }
  }
  const Json& fault = cpu.at("fault");
  if (!fault.is_null()) failures.faults.insert({printable(fault.at("signal").get<std::string>()), number});
}

// A CPU's total count says no more than the same check's count at a width.
void drop_located_totals(Failures& failures) {
  for (auto it = failures.wrong.begin(); it != failures.wrong.end();) {
    const std::string& check = std::get<0>(*it);
    const int cpu = std::get<2>(*it);
    auto same_at_a_width = [&](const auto& other) {
      return std::get<0>(other) == check && std::get<2>(other) == cpu && std::get<1>(other) != 0;
    };
    bool located = std::get<1>(*it) == 0 && std::any_of(failures.wrong.begin(), failures.wrong.end(), same_at_a_width);
    it = located ? failures.wrong.erase(it) : std::next(it);
  }
}

// What reading a report found besides the fields it keeps: the CPU entries
// and failure records are judged one by one as the parser finishes them and
// not kept, so that a report of many CPUs needs little memory.
struct ReportFindings {
  Failures failures;
  uint64_t cpus = 0;
  bool malformed = false;  // a CPU entry or failure record without its fields
  bool too_deep = false;
};

// The report's fields that judge() and the CPU entries and failure records
// read; every other value is dropped as soon as it is parsed.
bool is_read_field(const std::vector<std::string>& keys, const std::vector<bool>& arrays, int level,
                   const std::string& key) {
  auto is_any = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return key == name; });
  };
  if (level == 0) {
    return is_any({"tool", "status", "verdict", "exit_code", "tests_run", "cpus", "failures", "sweep"});
  }
  if (level == 1 && keys[0] == "tool") return key == "name";
  if (level == 1 && keys[0] == "sweep") return key == "failures";
  if (level == 2 && arrays[1] && keys[0] == "cpus") return is_any({"cpu", "errors", "widths", "fault"});
  const bool record = (level == 2 && arrays[1] && keys[0] == "failures") ||
                      (level == 3 && arrays[2] && !arrays[1] && keys[0] == "sweep" && keys[1] == "failures");
  if (record) return is_any({"cpu", "check", "width"});
  return true;
}

// Follows the parse: where it is (the key and kind of each open value),
// which values to keep, and the entries judged on the way.
class ReportWalk {
 public:
  explicit ReportWalk(ReportFindings& findings) : findings_(findings) {}

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth >= kMaxReportDepth) {
          findings_.too_deep = true;
          return false;
        }
        arrays_.resize(static_cast<size_t>(depth));
        arrays_.push_back(event == Event::array_start);
        keys_.resize(static_cast<size_t>(depth) + 1);
        keys_.back().clear();
        return depth > 0 || event == Event::object_start;  // a report is an object
      case Event::key: {
        const size_t level = static_cast<size_t>(depth) - 1;
        keys_.resize(level + 1);
        keys_[level] = parsed.get<std::string>();
        arrays_.resize(level + 1);
        return is_read_field(keys_, arrays_, static_cast<int>(level), keys_[level]);
      }
      case Event::object_end: return !judged_here(depth, parsed);
      case Event::array_end:
      case Event::value: return true;
    }
    return true;
  }

 private:
  // A CPU entry or failure record that has just been parsed: judged now
  // and then dropped.
  bool judged_here(int depth, const Json& entry) {
    const bool cpu = depth == 2 && arrays_[1] && keys_[0] == "cpus";
    const bool record = (depth == 2 && arrays_[1] && keys_[0] == "failures") ||
                        (depth == 3 && arrays_[2] && !arrays_[1] && keys_[0] == "sweep" && keys_[1] == "failures");
    if (!cpu && !record) return false;
    try {
      if (cpu) {
        add_cpu(entry, findings_.failures);
        ++findings_.cpus;
      } else {
        add_record(entry, findings_.failures);
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {  // the library's, or count_of's
      findings_.malformed = true;
    }
    return true;
  }

  ReportFindings& findings_;
  std::vector<std::string> keys_;  // the key last read in each open object, from the report itself down
  std::vector<bool> arrays_;       // whether each open value is an array
};

// "CPU 3", "CPUs 0-3,8", "an unbound CPU", "CPU 1 and an unbound CPU".
std::string cpus_text(std::vector<int> cpus) {
  bool unbound = !cpus.empty() && cpus.front() == kUnboundCpu;  // sorted: -1 comes first
  if (unbound) cpus.erase(cpus.begin());
  std::string text;
  if (!cpus.empty()) text = (cpus.size() == 1 ? "CPU " : "CPUs ") + format_cpu_list(cpus);
  if (unbound) text += text.empty() ? "an unbound CPU" : " and an unbound CPU";
  return text;
}

std::string widths_text(const std::set<int>& widths) {
  if (widths.count(0) != 0) return "";
  std::string text = " at ";
  for (int width : widths) {
    if (text.size() > 4) text += ',';
    text += std::to_string(width);
  }
  text += "-bit";
  return text;
}

// "pmulhw at 64,128-bit on CPU 1; pmullw at 256-bit on CPUs 0-3; SIGILL on CPU 5":
// per check, the CPUs that failed at the same widths together.
std::string failures_text(const Failures& failures) {
  std::map<std::string, std::map<int, std::set<int>>> widths_by_cpu;  // check -> CPU -> widths
  for (const auto& [check, width, cpu] : failures.wrong) widths_by_cpu[check][cpu].insert(width);
  std::vector<std::string> parts;
  for (const auto& [check, cpus] : widths_by_cpu) {
    std::map<std::set<int>, std::vector<int>> cpus_by_widths;
    for (const auto& [cpu, widths] : cpus) cpus_by_widths[widths].push_back(cpu);
    for (const auto& [widths, group] : cpus_by_widths) {
      parts.push_back(check + widths_text(widths) + " on " + cpus_text(group));
    }
  }
  std::map<std::string, std::vector<int>> cpus_by_signal;
  for (const auto& [signal, cpu] : failures.faults) cpus_by_signal[signal].push_back(cpu);
  for (const auto& [signal, cpus] : cpus_by_signal) parts.push_back(signal + " on " + cpus_text(cpus));
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// A list of entries judged as they were read leaves an empty array behind;
// anything left in it is an entry of the wrong type.
bool is_judged_list(const Json& list) { return list.is_array() && list.empty(); }

NodeSummary judge(const Json& report, ReportFindings& findings) {
  using State = NodeSummary::State;
  const bool ours = report.is_object() && report.contains("tool") && report["tool"].is_object() &&
                    report["tool"].value("name", "") == "tarvelo";
  if (!ours) {
    return {State::unreadable, "not a tarvelo report"};
  }
  const std::string status = report.value("status", "");
  const bool unfinished = status == "in_progress" || status == "interrupted";
  // Null until the run ends (in progress) or when it never started.
  const Json verdict_field = report.value("verdict", Json(nullptr));
  const std::string verdict = verdict_field.is_string() ? verdict_field.get<std::string>() : "";
  const Json exit_code = report.value("exit_code", Json(0));
  const Json& sweep = report.value("sweep", Json());
  const bool lists_whole = is_judged_list(report.at("cpus")) && is_judged_list(report.at("failures")) &&
                           (!sweep.is_object() || is_judged_list(sweep.at("failures")));
  if (findings.malformed || !lists_whole) return {State::unreadable, "fields missing or of the wrong type"};
  Failures& failures = findings.failures;
  drop_located_totals(failures);
  if (failures.any() || verdict == "oh dear, processor is defective" || exit_code == 2) {
    std::string detail = failures.any() ? failures_text(failures) : "the verdict says defective, no CPU named";
    if (unfinished) detail += std::string(" (run ") + (status == "in_progress" ? "in progress" : "interrupted") + ")";
    return {State::defective, detail};
  }
  if (status == "in_progress") return {State::incomplete, "in progress"};
  if (status == "interrupted") return {State::incomplete, "interrupted"};
  if (status == "failed_to_start") return {State::incomplete, "failed to start"};
  if (!report.contains("verdict")) return {State::incomplete, "no verdict"};
  if (verdict != "no errors detected") return {State::unreadable, "unknown verdict"};
  if (exit_code != 0) return {State::incomplete, std::string("exit code ") + exit_code.dump()};
  if (count_of(report.at("tests_run")) == 0) return {State::incomplete, "nothing tested"};
  const uint64_t cpus = findings.cpus;
  return {State::clean, std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs")};
}

const char* state_name(NodeSummary::State state) {
  switch (state) {
    case NodeSummary::State::clean: return "clean";
    case NodeSummary::State::defective: return "defective";
    case NodeSummary::State::incomplete: return "incomplete";
    case NodeSummary::State::unreadable: return "unreadable";
  }
  return "unreadable";
}

bool is_report_name(const fs::path& path) { return path.extension() == ".json" && path.stem() != ""; }

// The report files under `path`, by name; false with a reason if it cannot be read.
bool list_reports(const std::string& path, std::vector<fs::path>& reports, std::string& error) {
  std::error_code code;
  if (!fs::is_directory(path, code)) {
    if (fs::exists(path, code)) {
      reports.push_back(path);
      return true;
    }
    error = "tarvelo: no report or directory of reports at '" + printable(path) + "'";
    return false;
  }
  for (fs::directory_iterator it(path, code), end; !code && it != end; it.increment(code)) {
    if (is_report_name(it->path()) && it->is_regular_file(code)) reports.push_back(it->path());
  }
  if (code) {
    error = "tarvelo: cannot read the directory '" + printable(path) + "': " + printable(code.message());
    return false;
  }
  std::sort(reports.begin(), reports.end());
  return true;
}

// The bytes of a report as the parser takes them, one at a time: at most
// `max_bytes` of them, and where the text first stops being UTF-8. A
// sequence cut off by the end of the text is not counted as invalid UTF-8:
// the parser then finds the text cut short.
class ReportBytes {
 public:
  ReportBytes(std::istream& in, uint64_t max_bytes) : in_(in), max_bytes_(max_bytes) { advance(); }

  bool at_end() const { return current_ < 0; }
  char current() const { return static_cast<char>(current_); }
  void advance() {
    current_ = next_byte();
    if (current_ >= 0) check_utf8(static_cast<unsigned char>(current_));
  }

  uint64_t count() const { return count_; }  // the bytes taken so far
  bool too_large() const { return too_large_; }
  bool unread() const { return in_.bad(); }  // the system failed to read it
  uint64_t first_invalid_utf8() const { return invalid_utf8_at_; }  // from 1; 0: none

 private:
  int next_byte() {
    if (next_ == end_) {
      if (count_ >= max_bytes_) {
        too_large_ = in_.peek() != std::istream::traits_type::eof();
        return -1;
      }
      const uint64_t room = std::min<uint64_t>(sizeof buffer_, max_bytes_ - count_);
      in_.read(buffer_, static_cast<std::streamsize>(room));
      next_ = buffer_;
      end_ = buffer_ + in_.gcount();
      if (next_ == end_) return -1;
    }
    ++count_;
    return static_cast<unsigned char>(*next_++);
  }

  // RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
  void check_utf8(unsigned char byte) {
    if (invalid_utf8_at_ != 0) return;
    if (continuations_ > 0) {
      if (byte < low_ || byte > high_) {
        invalid_utf8_at_ = count_;
        return;
      }
      --continuations_;
      low_ = 0x80;
      high_ = 0xBF;
      return;
    }
    if (byte < 0x80) return;
    low_ = 0x80;
    high_ = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      continuations_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      continuations_ = 2;
      if (byte == 0xE0) low_ = 0xA0;
      if (byte == 0xED) high_ = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      continuations_ = 3;
      if (byte == 0xF0) low_ = 0x90;
      if (byte == 0xF4) high_ = 0x8F;
    } else {
      invalid_utf8_at_ = count_;
    }
  }

  std::istream& in_;
  const uint64_t max_bytes_;
  char buffer_[65536];
  const char* next_ = buffer_;
  const char* end_ = buffer_;
  int current_ = -1;
  uint64_t count_ = 0;
  bool too_large_ = false;
  uint64_t invalid_utf8_at_ = 0;
  int continuations_ = 0;
  unsigned char low_ = 0x80, high_ = 0xBF;
};

// An input iterator over ReportBytes, for the parser; a null one is the end.
struct ReportByteIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ReportBytes* bytes = nullptr;

  char operator*() const { return bytes->current(); }
  ReportByteIterator& operator++() {
    bytes->advance();
    return *this;
  }
  bool operator==(const ReportByteIterator& other) const { return ended() == other.ended(); }
  bool operator!=(const ReportByteIterator& other) const { return !(*this == other); }
  bool ended() const { return bytes == nullptr || bytes->at_end(); }
};

std::string bytes_text(uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

std::string too_large_text(uint64_t max_bytes) {
  return "larger than " + bytes_text(max_bytes) + ", more than any report holds; not read";
}

// Why the parser stopped at byte `position` (from 1; one past the end: the
// text ended while a value was still open).
std::string parse_failure(const ReportBytes& bytes, uint64_t position) {
  if (bytes.first_invalid_utf8() != 0) return "not valid UTF-8 at byte " + std::to_string(bytes.first_invalid_utf8());
  if (bytes.count() == 0) return "empty";
  if (position > bytes.count()) return "not valid JSON: cut short after " + bytes_text(bytes.count());
  return "not valid JSON at byte " + std::to_string(position);
}

NodeSummary read_report(std::istream& in, uint64_t max_bytes) {
  using State = NodeSummary::State;
  const std::string too_large = too_large_text(max_bytes);
  auto bytes = std::make_unique<ReportBytes>(in, max_bytes);
  ReportFindings findings;
  Json report;
  try {
    report = Json::parse(ReportByteIterator{bytes.get()}, ReportByteIterator{}, ReportWalk(findings));
  } catch (const Json::parse_error& error) {
    if (bytes->unread()) return {State::unreadable, "cannot be read"};
    if (bytes->too_large()) return {State::unreadable, too_large};
    return {State::unreadable, parse_failure(*bytes, error.byte)};
  } catch (const Json::exception&) {  // a number beyond what a double holds
    return {State::unreadable, "not valid JSON: a number out of range"};
  }
  if (bytes->unread()) return {State::unreadable, "cannot be read"};
  if (bytes->too_large()) return {State::unreadable, too_large};
  if (findings.too_deep) {
    return {State::unreadable, "nested deeper than " + std::to_string(kMaxReportDepth) + " levels"};
  }
  try {
    return judge(report, findings);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return {State::unreadable, "fields missing or of the wrong type"};
  }
}

// Reads and judges one report file. The whole reading of a file is here.
NodeSummary summarize_file(const fs::path& path) {
  std::string refused;
  if (!links_may_be_followed(path.string(), &refused)) return {NodeSummary::State::unreadable, refused};
  std::error_code code;
  const uintmax_t size = fs::is_regular_file(path, code) ? fs::file_size(path, code) : 0;
  if (!code && size > kMaxReportBytes) {
    return {NodeSummary::State::unreadable, too_large_text(kMaxReportBytes)};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return {NodeSummary::State::unreadable, "cannot be read"};
  return summarize_report_stream(in);
}

}  // namespace

NodeSummary summarize_report_text(const std::string& text) {
  std::istringstream in(text);
  return summarize_report_stream(in);
}

NodeSummary summarize_report_stream(std::istream& in, uint64_t max_bytes) {
  try {
    return read_report(in, max_bytes);
  } catch (const std::bad_alloc&) {
    return {NodeSummary::State::unreadable, "not enough memory to read it"};
  }
}

int summarize_reports(const std::string& path, std::FILE* out, std::FILE* err) {
  std::vector<fs::path> reports;
  std::string error;
  if (!list_reports(path, reports, error)) {
    std::fprintf(err, "%s\n", error.c_str());
    return 1;
  }
  int counts[4] = {};
  for (const fs::path& report : reports) {
    NodeSummary summary = summarize_file(report);
    ++counts[static_cast<int>(summary.state)];
    std::string node = printable(report.stem().string());
    std::fprintf(out, "%s: %s: %s\n", node.c_str(), state_name(summary.state), summary.detail.c_str());
    output_sound(out);
  }
  using State = NodeSummary::State;
  const int clean = counts[static_cast<int>(State::clean)];
  const int defective = counts[static_cast<int>(State::defective)];
  const int not_clean = counts[static_cast<int>(State::incomplete)] + counts[static_cast<int>(State::unreadable)];
  std::fprintf(out, "%zu report%s: %d clean, %d defective, %d incomplete or unreadable\n", reports.size(),
               reports.size() == 1 ? "" : "s", clean, defective, not_clean);
  output_sound(out);
  flush_checked(out);
  if (defective > 0) return 2;
  return not_clean > 0 || reports.empty() ? 1 : 0;
}

}  // namespace tarvelo
