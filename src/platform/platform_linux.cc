// What only Linux has (x86): the logical CPUs, their binding and topology,
// the processor's name and what the system tells of each CPU, from sched_*
// calls, sysfs and procfs.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace tarvelo {
namespace {

std::string g_system_root = "/";

// A file of sysfs or procfs, under the system root: "sys/...", "proc/...".
std::string system_file(const std::string& relative) { return g_system_root + relative; }

std::string cpu_directory(int cpu) { return system_file("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/"); }

// The whole content of a small system file; empty if it cannot be read.
std::string read_text_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\n") - start + 1);
}

// A whole number in `base` and nothing else (white space around it aside);
// no value for anything else, an empty file included.
std::optional<long long> parse_integer(const std::string& text, int base = 10) {
  std::string number = trimmed(text);
  if (number.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(number.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(const std::string& text) {
  std::string number = trimmed(text);
  if (number.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

int read_number_file(const std::string& path) {
  std::optional<long long> value = parse_integer(read_text_file(path));
  return value && *value >= 0 && *value <= INT32_MAX ? static_cast<int>(*value) : -1;
}

// "0-3,8\n" -> 0 1 2 3 8.
std::vector<int> parse_cpu_ranges(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    int first = 0, last = 0;
    int fields = std::sscanf(item.c_str(), "%d-%d", &first, &last);
    if (fields < 1) continue;
    if (fields == 1) last = first;
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// The value of `key` in a "key<tabs>: value" line of /proc/cpuinfo: in the
// block of processor `cpu`, or (cpu < 0) the first anywhere. Empty if absent.
std::string cpuinfo_field(int cpu, const std::string& key) {
  std::stringstream lines(read_text_file(system_file("proc/cpuinfo")));
  bool in_block = cpu < 0;
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trimmed(line.substr(0, colon));
    // As the system gives it, only the blank after the colon left out.
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "processor" && cpu >= 0) {
      std::optional<long long> number = parse_integer(value);
      in_block = number && *number == cpu;
    } else if (in_block && name == key) {
      return value;
    }
  }
  return "";
}

// The directories below a sysfs class ("hwmon", "thermal") whose names start
// with `prefix`, in no particular order.
std::vector<std::string> class_devices(const std::string& class_name, const std::string& prefix) {
  std::vector<std::string> devices;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(system_file("sys/class/" + class_name), error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) devices.push_back(entry.path().string() + "/");
  }
  return devices;
}

// One hwmon sensor: its label ("Core 3", "Tctl") and reading in degrees.
struct Sensor {
  std::string label;
  double celsius;
};

// The labelled temperature readings of one hwmon device (tempN_label with
// tempN_input in millidegrees); readings that cannot be read are left out.
std::vector<Sensor> labelled_temperatures(const std::string& device) {
  std::vector<Sensor> sensors;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(device, error)) {
    std::string name = entry.path().filename().string();
    const std::string suffix = "_label";
    if (name.rfind("temp", 0) != 0 || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::string input = device + name.substr(0, name.size() - suffix.size()) + "_input";
    std::optional<long long> millidegrees = parse_integer(read_text_file(input));
    if (millidegrees) sensors.push_back({trimmed(read_text_file(entry.path().string())), *millidegrees / 1000.0});
  }
  return sensors;
}

std::optional<double> reading_labelled(const std::vector<Sensor>& sensors, const std::string& label) {
  for (const Sensor& sensor : sensors) {
    if (sensor.label == label) return sensor.celsius;
  }
  return std::nullopt;
}

// Intel's coretemp: one device per package, labelled "Package id P" and
// "Core C" (C the core_id of topology). The core's reading, else the
// package's. A device without a package label is taken for the only package.
std::optional<double> coretemp_temperature(const std::vector<std::vector<Sensor>>& devices, const CpuPlace& place) {
  for (const std::vector<Sensor>& sensors : devices) {
    bool has_package_label = false, is_this_package = false;
    for (const Sensor& sensor : sensors) {
      if (sensor.label.rfind("Package id ", 0) != 0) continue;
      has_package_label = true;
      is_this_package = parse_integer(sensor.label.substr(11)) == place.package;
    }
    if (has_package_label ? !is_this_package : devices.size() != 1) continue;
    std::optional<double> core = reading_labelled(sensors, "Core " + std::to_string(place.core));
    if (core || !has_package_label) return core;
    return reading_labelled(sensors, "Package id " + std::to_string(place.package));
  }
  return std::nullopt;
}

// The CPU's temperature from hwmon: Intel's coretemp per core; AMD's k10temp
// or zenpower for the whole package (Tdie, the die itself, before Tctl,
// which may carry an offset for fan control); else the thermal zone of type
// x86_pkg_temp. With several AMD devices or package zones it is not known
// which belongs to the CPU's package: no value.
std::optional<double> cpu_temperature(const CpuPlace& place) {
  std::vector<std::vector<Sensor>> coretemp, amd;
  for (const std::string& device : class_devices("hwmon", "hwmon")) {
    std::string name = trimmed(read_text_file(device + "name"));
    if (name == "coretemp") coretemp.push_back(labelled_temperatures(device));
    if (name == "k10temp" || name == "zenpower") amd.push_back(labelled_temperatures(device));
  }
  if (!coretemp.empty()) return coretemp_temperature(coretemp, place);
  if (amd.size() == 1) {
    std::optional<double> die = reading_labelled(amd[0], "Tdie");
    return die ? die : reading_labelled(amd[0], "Tctl");
  }
  if (!amd.empty()) return std::nullopt;
  std::vector<std::string> package_zones;
  for (const std::string& zone : class_devices("thermal", "thermal_zone")) {
    if (trimmed(read_text_file(zone + "type")) == "x86_pkg_temp") package_zones.push_back(zone);
  }
  if (package_zones.size() != 1) return std::nullopt;
  std::optional<long long> millidegrees = parse_integer(read_text_file(package_zones[0] + "temp"));
  if (!millidegrees) return std::nullopt;
  return *millidegrees / 1000.0;
}

// The node a CPU belongs to: sysfs links the CPU's directory to it as nodeN.
int numa_node(int cpu) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(cpu_directory(cpu), error)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.rfind("node", 0) == 0) {
      std::optional<long long> node = parse_integer(name.substr(4));
      if (node && *node >= 0 && *node <= INT32_MAX) return static_cast<int>(*node);
    }
  }
  return -1;
}

// Hexadecimal, with or without 0x: "0xde" (procfs), "0xde\n" (sysfs).
std::optional<uint64_t> microcode_revision(int cpu) {
  std::string text = read_text_file(cpu_directory(cpu) + "microcode/version");
  if (trimmed(text).empty()) text = cpuinfo_field(cpu, "microcode");
  std::optional<long long> revision = parse_integer(text, 16);
  if (!revision || *revision < 0) return std::nullopt;
  return static_cast<uint64_t>(*revision);
}

// cpufreq's scaling_cur_freq (kHz) is what the kernel last saw the CPU run
// at; without cpufreq (many virtual machines), /proc/cpuinfo's "cpu MHz",
// which is the same estimate or the nominal clock.
std::optional<double> frequency_mhz(int cpu, std::string& source) {
  std::optional<long long> khz = parse_integer(read_text_file(cpu_directory(cpu) + "cpufreq/scaling_cur_freq"));
  if (khz) {
    source = "cpufreq";
    return *khz / 1000.0;
  }
  std::optional<double> mhz = parse_decimal(cpuinfo_field(cpu, "cpu MHz"));
  source = mhz ? "/proc/cpuinfo" : "";
  return mhz;
}

}  // namespace

void set_system_root(const std::string& root) {
  g_system_root = root.empty() || root.back() != '/' ? root + "/" : root;
}

std::vector<int> online_cpus() {
  std::vector<int> cpus = parse_cpu_ranges(read_text_file(system_file("sys/devices/system/cpu/online")));
  if (cpus.empty()) {  // no sysfs: all that the system counts
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    for (int cpu = 0; cpu < count; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool pin_current_thread(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return false;
  cpu_set_t now;
  CPU_ZERO(&now);
  if (pthread_getaffinity_np(pthread_self(), sizeof now, &now) != 0) return false;
  return CPU_EQUAL(&set, &now) && sched_getcpu() == cpu;
}

int current_cpu() { return sched_getcpu(); }

CpuPlace cpu_place(int cpu) {
  std::string base = cpu_directory(cpu) + "topology/";
  CpuPlace place;
  place.package = read_number_file(base + "physical_package_id");
  place.core = read_number_file(base + "core_id");
  std::vector<int> siblings = parse_cpu_ranges(read_text_file(base + "thread_siblings_list"));
  for (size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i] == cpu) place.thread = static_cast<int>(i);
  }
  return place;
}

std::string processor_model() { return cpuinfo_field(-1, "model name"); }

CpuFacts cpu_facts(int cpu) {
  CpuFacts facts;
  if (cpu < 0) return facts;
  facts.numa_node = numa_node(cpu);
  facts.microcode_revision = microcode_revision(cpu);
  facts.frequency_mhz = frequency_mhz(cpu, facts.frequency_source);
  facts.temperature_c = cpu_temperature(cpu_place(cpu));
  return facts;
}

}  // namespace tarvelo
