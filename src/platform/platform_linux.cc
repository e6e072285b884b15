// What only Linux has (x86): the logical CPUs, their binding and
// topology, and the processor's name, from sched_* calls, sysfs and procfs.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace tarvelo {
namespace {

// The whole content of a small system file; empty if it cannot be read.
std::string read_text_file(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int read_number_file(const std::string& path) {
  std::string text = read_text_file(path.c_str());
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  return std::atoi(text.c_str());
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

}  // namespace

std::vector<int> online_cpus() {
  std::vector<int> cpus = parse_cpu_ranges(read_text_file("/sys/devices/system/cpu/online"));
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
  std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
  CpuPlace place;
  place.package = read_number_file(base + "physical_package_id");
  place.core = read_number_file(base + "core_id");
  std::vector<int> siblings = parse_cpu_ranges(read_text_file((base + "thread_siblings_list").c_str()));
  for (size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i] == cpu) place.thread = static_cast<int>(i);
  }
  return place;
}

std::string processor_model() {
  std::stringstream lines(read_text_file("/proc/cpuinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) break;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

}  // namespace tarvelo
