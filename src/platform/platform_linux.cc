// What only Linux has (x86): the logical CPUs, their binding and topology,
// the processor's name and what the system tells of each CPU, from sched_*
// calls, sysfs and procfs.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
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

// A temperature and the sensor it came from ("k10temp Tccd3").
struct Reading {
  double celsius;
  std::string source;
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

std::optional<Reading> labelled_reading(const std::vector<Sensor>& sensors, const std::string& driver,
                                        const std::string& label) {
  std::optional<double> celsius = reading_labelled(sensors, label);
  if (!celsius) return std::nullopt;
  return Reading{*celsius, driver + " " + label};
}

// One hwmon device of a CPU sensor driver: its sensors, and the address of
// the PCI device it reads ("0000:00:18.3"; empty if it is none).
struct HwmonDevice {
  std::vector<Sensor> sensors;
  std::string pci_address;
};

// A logical CPU that is online (only those have a topology directory) and
// where it sits; l3 is the id of its level-3 cache, -1 if not told.
struct TopologyEntry {
  int cpu;
  int package;
  long long l3;
};

// All online CPUs with a known package, in CPU order. L3 ids are read only
// when asked for.
std::vector<TopologyEntry> cpu_topology(bool with_l3) {
  std::vector<TopologyEntry> cpus;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(system_file("sys/devices/system/cpu"), error)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.rfind("cpu", 0) != 0) continue;
    std::optional<long long> cpu = parse_integer(name.substr(3));
    if (!cpu || *cpu < 0 || *cpu > INT32_MAX || name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
    int package = read_number_file(entry.path().string() + "/topology/physical_package_id");
    if (package < 0) continue;
    long long l3 = -1;
    if (with_l3) l3 = parse_integer(read_text_file(entry.path().string() + "/cache/index3/id")).value_or(-1);
    cpus.push_back({static_cast<int>(*cpu), package, l3});
  }
  std::sort(cpus.begin(), cpus.end(), [](const TopologyEntry& a, const TopologyEntry& b) { return a.cpu < b.cpu; });
  return cpus;
}

// The packages, by package id.
std::vector<int> packages_by_id(const std::vector<TopologyEntry>& cpus) {
  std::vector<int> packages;
  for (const TopologyEntry& entry : cpus) packages.push_back(entry.package);
  std::sort(packages.begin(), packages.end());
  packages.erase(std::unique(packages.begin(), packages.end()), packages.end());
  return packages;
}

// The packages in the order of their lowest-numbered CPU.
std::vector<int> packages_by_first_cpu(const std::vector<TopologyEntry>& cpus) {
  std::vector<int> packages;
  for (const TopologyEntry& entry : cpus) {  // in CPU order
    if (std::find(packages.begin(), packages.end(), entry.package) == packages.end()) packages.push_back(entry.package);
  }
  return packages;
}

int position_of(const std::vector<int>& values, int value) {
  auto found = std::find(values.begin(), values.end(), value);
  return found == values.end() ? -1 : static_cast<int>(found - values.begin());
}

// `ids` (sorted, distinct) cut into `runs` runs of equal length: the run
// that holds `id`; -1 if it is not there or the ids do not divide evenly.
int run_of(const std::vector<long long>& ids, long long id, size_t runs) {
  if (runs == 0 || ids.empty() || ids.size() % runs != 0) return -1;
  auto found = std::find(ids.begin(), ids.end(), id);
  if (found == ids.end()) return -1;
  return static_cast<int>(static_cast<size_t>(found - ids.begin()) / (ids.size() / runs));
}

// The distinct L3 ids of one package's CPUs, in order; empty if any of its
// CPUs does not tell its own.
std::vector<long long> l3_ids_of_package(const std::vector<TopologyEntry>& cpus, int package) {
  std::vector<long long> ids;
  for (const TopologyEntry& entry : cpus) {
    if (entry.package != package) continue;
    if (entry.l3 < 0) return {};
    ids.push_back(entry.l3);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Intel's coretemp: one device per package, labelled "Package id P" and
// "Core C" (C the core_id of topology). The core's reading, else the
// package's. A device without a package label is taken for the only package.
std::optional<Reading> coretemp_temperature(const std::vector<HwmonDevice>& devices, const CpuPlace& place) {
  for (const HwmonDevice& device : devices) {
    bool has_package_label = false, is_this_package = false;
    for (const Sensor& sensor : device.sensors) {
      if (sensor.label.rfind("Package id ", 0) != 0) continue;
      has_package_label = true;
      is_this_package = parse_integer(sensor.label.substr(11)) == place.package;
    }
    if (has_package_label ? !is_this_package : devices.size() != 1) continue;
    std::optional<Reading> core = labelled_reading(device.sensors, "coretemp", "Core " + std::to_string(place.core));
    if (core || !has_package_label) return core;
    return labelled_reading(device.sensors, "coretemp", "Package id " + std::to_string(place.package));
  }
  return std::nullopt;
}

// The number N of a "TccdN" label; 0 for any other label.
int ccd_number(const std::string& label) {
  if (label.rfind("Tccd", 0) != 0) return 0;
  std::optional<long long> number = parse_integer(label.substr(4));
  return number && *number > 0 && *number <= INT32_MAX ? static_cast<int>(*number) : 0;
}

// AMD's k10temp (or zenpower): one device per data fabric, which is the
// PCI function 18h+n.3 of AMD node n; a node is a package (Zen 2 and
// later) or one die of it (Zen 1: up to four). The devices in the order of
// their PCI addresses are the packages in the order of their ids, an equal
// share each; a package's share in that order holds its CPUs in the order
// of their L3 ids (an L3 cache sits in one die). Where a device has TccdN
// sensors, one per CCD in the order of the CCDs, its CPUs' distinct L3 ids
// in order are cut into that many equal runs (one L3 per CCD from Zen 3,
// two on Zen 2), the k-th run on the k-th CCD sensor by number. Where that
// does not divide evenly or an L3 id is missing, the device's Tdie, else
// Tctl (which may carry an offset for fan control). No value where the
// devices do not share evenly among the packages.
std::optional<Reading> amd_temperature(std::vector<HwmonDevice> devices, const std::string& driver, int cpu,
                                       int package) {
  std::sort(devices.begin(), devices.end(),
            [](const HwmonDevice& a, const HwmonDevice& b) { return a.pci_address < b.pci_address; });
  for (size_t i = 0; i < devices.size() && devices.size() > 1; ++i) {  // several: each must say which it is
    if (devices[i].pci_address.empty() || (i > 0 && devices[i].pci_address == devices[i - 1].pci_address)) {
      return std::nullopt;
    }
  }
  bool has_ccds = false;
  for (const HwmonDevice& device : devices) {
    for (const Sensor& sensor : device.sensors) has_ccds = has_ccds || ccd_number(sensor.label) > 0;
  }
  std::vector<TopologyEntry> cpus = cpu_topology(has_ccds || devices.size() > 1);
  std::vector<int> packages = packages_by_id(cpus);
  int package_index = position_of(packages, package);
  if (package_index < 0 || devices.size() % packages.size() != 0) return std::nullopt;
  size_t per_package = devices.size() / packages.size();
  long long l3 = -1;
  for (const TopologyEntry& entry : cpus) {
    if (entry.cpu == cpu) l3 = entry.l3;
  }
  std::vector<long long> l3_ids = l3_ids_of_package(cpus, package);
  size_t device_index = static_cast<size_t>(package_index) * per_package;
  if (per_package > 1) {
    int die = run_of(l3_ids, l3, per_package);
    if (die < 0) return std::nullopt;
    device_index += static_cast<size_t>(die);
    // The die's own L3s, for its CCD sensors.
    size_t per_die = l3_ids.size() / per_package, first = static_cast<size_t>(die) * per_die;
    l3_ids = std::vector<long long>(l3_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                    l3_ids.begin() + static_cast<std::ptrdiff_t>(first + per_die));
  }
  const std::vector<Sensor>& sensors = devices[device_index].sensors;
  std::vector<const Sensor*> ccds;
  for (const Sensor& sensor : sensors) {
    if (ccd_number(sensor.label) > 0) ccds.push_back(&sensor);
  }
  std::sort(ccds.begin(), ccds.end(),
            [](const Sensor* a, const Sensor* b) { return ccd_number(a->label) < ccd_number(b->label); });
  int ccd = run_of(l3_ids, l3, ccds.size());
  if (ccd >= 0) return Reading{ccds[static_cast<size_t>(ccd)]->celsius, driver + " " + ccds[static_cast<size_t>(ccd)]->label};
  std::optional<Reading> die = labelled_reading(sensors, driver, "Tdie");
  return die ? die : labelled_reading(sensors, driver, "Tctl");
}

// A thermal zone: its number (thermal_zoneN), type and reading.
struct ThermalZone {
  int number;
  std::string type;
  std::optional<double> celsius;
};

std::vector<ThermalZone> thermal_zones() {
  std::vector<ThermalZone> zones;
  for (const std::string& zone : class_devices("thermal", "thermal_zone")) {
    std::string name = std::filesystem::path(zone).parent_path().filename().string();
    std::optional<long long> number = parse_integer(name.substr(std::string("thermal_zone").size()));
    if (!number || *number < 0 || *number > INT32_MAX) continue;
    std::optional<long long> millidegrees = parse_integer(read_text_file(zone + "temp"));
    std::optional<double> celsius;
    if (millidegrees) celsius = *millidegrees / 1000.0;
    zones.push_back({static_cast<int>(*number), trimmed(read_text_file(zone + "type")), celsius});
  }
  std::sort(zones.begin(), zones.end(), [](const ThermalZone& a, const ThermalZone& b) { return a.number < b.number; });
  return zones;
}

// The thermal zones: x86_pkg_temp has one per package, made as the first
// CPU of each package comes online, so in the order of the zone numbers
// they are the packages in the order of their lowest-numbered CPU (no value
// unless there are as many as packages). Only where the machine has no CPU
// sensor at all (no coretemp, k10temp or zenpower, no x86_pkg_temp) and one
// package, the one acpitz zone, the firmware's own, which may measure near
// the CPU rather than in it; no value with several.
std::optional<Reading> thermal_zone_temperature(const std::vector<ThermalZone>& zones, bool has_cpu_hwmon,
                                                int package) {
  std::vector<const ThermalZone*> package_zones, acpi_zones;
  for (const ThermalZone& zone : zones) {
    if (zone.type == "x86_pkg_temp") package_zones.push_back(&zone);
    if (zone.type == "acpitz") acpi_zones.push_back(&zone);
  }
  if (package_zones.empty() && (has_cpu_hwmon || acpi_zones.size() != 1)) return std::nullopt;
  std::vector<int> packages = packages_by_first_cpu(cpu_topology(false));
  int index = position_of(packages, package);
  if (index < 0) return std::nullopt;
  const ThermalZone* zone = nullptr;
  if (!package_zones.empty()) {
    if (package_zones.size() != packages.size()) return std::nullopt;
    zone = package_zones[static_cast<size_t>(index)];
  } else if (packages.size() == 1) {
    zone = acpi_zones[0];
  }
  if (zone == nullptr || !zone->celsius) return std::nullopt;
  return Reading{*zone->celsius, "thermal " + zone->type};
}

// The CPU's temperature: the first of coretemp, k10temp or zenpower, and
// the thermal zones that can be mapped to this CPU.
std::optional<Reading> cpu_temperature(int cpu, const CpuPlace& place) {
  std::vector<HwmonDevice> coretemp, k10temp, zenpower;
  for (const std::string& device : class_devices("hwmon", "hwmon")) {
    std::string name = trimmed(read_text_file(device + "name"));
    std::vector<HwmonDevice>* kind = name == "coretemp" ? &coretemp
                                     : name == "k10temp" ? &k10temp
                                     : name == "zenpower" ? &zenpower
                                                          : nullptr;
    if (kind == nullptr) continue;
    std::error_code error;
    std::string pci_address = std::filesystem::read_symlink(device + "device", error).filename().string();
    kind->push_back({labelled_temperatures(device), error ? "" : pci_address});
  }
  std::optional<Reading> reading;
  if (!coretemp.empty()) reading = coretemp_temperature(coretemp, place);
  if (!reading && !k10temp.empty()) reading = amd_temperature(k10temp, "k10temp", cpu, place.package);
  if (!reading && !zenpower.empty()) reading = amd_temperature(zenpower, "zenpower", cpu, place.package);
  if (reading) return reading;
  bool has_cpu_hwmon = !coretemp.empty() || !k10temp.empty() || !zenpower.empty();
  return thermal_zone_temperature(thermal_zones(), has_cpu_hwmon, place.package);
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

std::optional<double> cpu_temperature_c(int cpu) {
  if (cpu < 0) return std::nullopt;
  std::optional<Reading> temperature = cpu_temperature(cpu, cpu_place(cpu));
  if (!temperature) return std::nullopt;
  return temperature->celsius;
}

CpuFacts cpu_facts(int cpu) {
  CpuFacts facts;
  if (cpu < 0) return facts;
  facts.numa_node = numa_node(cpu);
  facts.microcode_revision = microcode_revision(cpu);
  facts.frequency_mhz = frequency_mhz(cpu, facts.frequency_source);
  std::optional<Reading> temperature = cpu_temperature(cpu, cpu_place(cpu));
  if (temperature) {
    facts.temperature_c = temperature->celsius;
    facts.temperature_source = temperature->source;
  }
  return facts;
}

}  // namespace tarvelo
