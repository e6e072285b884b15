// The Linux readers of sysfs and procfs, on small trees of those files that
// each test builds in a temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "temporary_directory.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// A system root of the test's own, removed afterwards; the readers go back
// to the real one.
class SystemTree : public ::testing::Test {
 protected:
  void SetUp() override { set_system_root(root_); }
  void TearDown() override { set_system_root("/"); }
  void write(const std::string& relative, const std::string& contents) {
    fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << contents;
  }
  void make_directory(const std::string& relative) { fs::create_directories(fs::path(root_) / relative); }
  void topology(int cpu, int package, int core, const std::string& siblings) {
    std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    write(base + "physical_package_id", std::to_string(package) + "\n");
    write(base + "core_id", std::to_string(core) + "\n");
    write(base + "thread_siblings_list", siblings + "\n");
  }
  const testing::TemporaryDirectory temporary_{"sysroot"};
  const std::string root_ = temporary_.path().string();
};

const char kCpuinfo[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: Test CPU @ 3.00GHz\n"
    "microcode\t: 0xf0\n"
    "cpu MHz\t\t: 2999.998\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: Test CPU @ 3.00GHz\n"
    "microcode\t: 0xf2\n"
    "cpu MHz\t\t: 1200.5\n"
    "\n"
    "processor\t: 2\n"
    "model name\t: Test CPU @ 3.00GHz\n"
    "microcode\t: not a number\n"
    "cpu MHz\t\t: fast\n";

TEST_F(SystemTree, CpuListsTopologyAndModelComeFromTheRoot) {
  write("sys/devices/system/cpu/online", "0-2,5\n");
  topology(5, 1, 7, "1,5");
  write("proc/cpuinfo", kCpuinfo);
  EXPECT_EQ(online_cpus(), (std::vector<int>{0, 1, 2, 5}));
  CpuPlace place = cpu_place(5);
  EXPECT_EQ(place.package, 1);
  EXPECT_EQ(place.core, 7);
  EXPECT_EQ(place.thread, 1);
  EXPECT_EQ(processor_model(), "Test CPU @ 3.00GHz");

  // Nothing there, or not numbers: unknown.
  CpuPlace absent = cpu_place(3);
  EXPECT_EQ(absent.package, -1);
  EXPECT_EQ(absent.core, -1);
  EXPECT_EQ(absent.thread, -1);
  write("sys/devices/system/cpu/cpu4/topology/core_id", "seven\n");
  write("sys/devices/system/cpu/cpu4/topology/physical_package_id", "");
  EXPECT_EQ(cpu_place(4).core, -1);
  EXPECT_EQ(cpu_place(4).package, -1);
  fs::remove(fs::path(root_) / "proc/cpuinfo");
  EXPECT_EQ(processor_model(), "");
}

TEST_F(SystemTree, NumaNodeMicrocodeAndFrequencyPerCpu) {
  write("proc/cpuinfo", kCpuinfo);
  make_directory("sys/devices/system/cpu/cpu0/node0");
  make_directory("sys/devices/system/node/node3");
  make_directory("sys/devices/system/cpu/cpu1");
  fs::create_directory_symlink(fs::path(root_) / "sys/devices/system/node/node3",
                               fs::path(root_) / "sys/devices/system/cpu/cpu1/node3");
  make_directory("sys/devices/system/cpu/cpu2/nodefoo");  // not a node
  // sysfs's microcode version and cpufreq's clock (kHz) come before procfs.
  write("sys/devices/system/cpu/cpu1/microcode/version", "0x2006e05\n");
  write("sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "3400000\n");
  write("sys/devices/system/cpu/cpu2/cpufreq/scaling_cur_freq", "<unknown>\n");

  struct Case {
    int cpu;
    int node;
    std::optional<uint64_t> microcode;
    std::optional<double> mhz;
    const char* mhz_source;
  } cases[] = {
      {0, 0, 0xf0, 2999.998, "/proc/cpuinfo"},
      {1, 3, 0x2006e05, 3400.0, "cpufreq"},
      {2, -1, std::nullopt, std::nullopt, ""},  // odd contents everywhere
      {9, -1, std::nullopt, std::nullopt, ""},  // a CPU the system does not know
  };
  for (const Case& c : cases) {
    CpuFacts facts = cpu_facts(c.cpu);
    EXPECT_EQ(facts.numa_node, c.node) << "cpu " << c.cpu;
    EXPECT_EQ(facts.microcode_revision, c.microcode) << "cpu " << c.cpu;
    EXPECT_EQ(facts.frequency_mhz, c.mhz) << "cpu " << c.cpu;
    EXPECT_EQ(facts.frequency_source, c.mhz_source) << "cpu " << c.cpu;
    EXPECT_EQ(facts.temperature_c, std::nullopt) << "cpu " << c.cpu;  // no sensors at all
  }
}

TEST_F(SystemTree, CoretempGivesEachCpuItsCoresReading) {
  topology(0, 0, 0, "0,4");
  topology(1, 0, 4, "1");
  topology(2, 1, 0, "2");
  topology(3, 1, 1, "3");
  // One device per package; the numbering of the devices says nothing.
  write("sys/class/hwmon/hwmon0/name", "acpitz\n");
  write("sys/class/hwmon/hwmon0/temp1_input", "99000\n");
  write("sys/class/hwmon/hwmon2/name", "coretemp\n");
  write("sys/class/hwmon/hwmon2/temp1_label", "Package id 1\n");
  write("sys/class/hwmon/hwmon2/temp1_input", "61000\n");
  write("sys/class/hwmon/hwmon2/temp2_label", "Core 0\n");
  write("sys/class/hwmon/hwmon2/temp2_input", "55500\n");
  write("sys/class/hwmon/hwmon2/temp3_label", "Core 1\n");
  write("sys/class/hwmon/hwmon2/temp3_input", "garbage\n");
  write("sys/class/hwmon/hwmon1/name", "coretemp\n");
  write("sys/class/hwmon/hwmon1/temp1_label", "Package id 0\n");
  write("sys/class/hwmon/hwmon1/temp1_input", "50000\n");
  write("sys/class/hwmon/hwmon1/temp2_label", "Core 0\n");
  write("sys/class/hwmon/hwmon1/temp2_input", "42000\n");
  write("sys/class/hwmon/hwmon1/temp6_label", "Core 4\n");
  write("sys/class/hwmon/hwmon1/temp6_input", "47250\n");

  EXPECT_EQ(cpu_facts(0).temperature_c, 42.0);
  EXPECT_EQ(cpu_facts(1).temperature_c, 47.25);
  EXPECT_EQ(cpu_facts(2).temperature_c, 55.5);
  EXPECT_EQ(cpu_facts(3).temperature_c, 61.0);  // its core unreadable: the package's
  EXPECT_EQ(cpu_facts(7).temperature_c, std::nullopt);  // no topology: no package
}

TEST_F(SystemTree, PackageWideSensorsOtherwise) {
  topology(0, 0, 0, "0");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<double> celsius;
  } cases[] = {
      {"k10temp: Tdie before Tctl",
       {{"sys/class/hwmon/hwmon0/name", "k10temp\n"},
        {"sys/class/hwmon/hwmon0/temp1_label", "Tctl\n"},
        {"sys/class/hwmon/hwmon0/temp1_input", "70000\n"},
        {"sys/class/hwmon/hwmon0/temp2_label", "Tdie\n"},
        {"sys/class/hwmon/hwmon0/temp2_input", "60000\n"}},
       60.0},
      {"zenpower with Tctl only",
       {{"sys/class/hwmon/hwmon3/name", "zenpower\n"},
        {"sys/class/hwmon/hwmon3/temp1_label", "Tctl\n"},
        {"sys/class/hwmon/hwmon3/temp1_input", "48125\n"}},
       48.125},
      {"two k10temp devices: which is this package's is not known",
       {{"sys/class/hwmon/hwmon0/name", "k10temp\n"},
        {"sys/class/hwmon/hwmon0/temp1_label", "Tctl\n"},
        {"sys/class/hwmon/hwmon0/temp1_input", "70000\n"},
        {"sys/class/hwmon/hwmon1/name", "k10temp\n"},
        {"sys/class/hwmon/hwmon1/temp1_label", "Tctl\n"},
        {"sys/class/hwmon/hwmon1/temp1_input", "71000\n"}},
       std::nullopt},
      {"the package's thermal zone",
       {{"sys/class/thermal/thermal_zone0/type", "acpitz\n"},
        {"sys/class/thermal/thermal_zone0/temp", "27800\n"},
        {"sys/class/thermal/thermal_zone1/type", "x86_pkg_temp\n"},
        {"sys/class/thermal/thermal_zone1/temp", "39000\n"}},
       39.0},
      {"a thermal zone of another kind only",
       {{"sys/class/thermal/thermal_zone0/type", "acpitz\n"}, {"sys/class/thermal/thermal_zone0/temp", "27800\n"}},
       std::nullopt},
      {"a package zone without a reading",
       {{"sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n"}, {"sys/class/thermal/thermal_zone0/temp", ""}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove_all(fs::path(root_) / "sys/class");
    for (const auto& [path, contents] : c.files) write(path, contents);
    EXPECT_EQ(cpu_facts(0).temperature_c, c.celsius) << c.what;
  }
}

// On this machine only what must hold anywhere.
TEST(SystemFacts, ThisMachine) {
  SystemFacts facts = system_facts();
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(facts.host_name, host);
  EXPECT_EQ(facts.os_name, "Linux");
  EXPECT_FALSE(facts.kernel_release.empty());
  for (int cpu : online_cpus()) {
    CpuFacts cpu_fact = cpu_facts(cpu);
    EXPECT_GT(cpu_fact.frequency_mhz.value_or(1.0), 0.0) << "cpu " << cpu;
    EXPECT_LT(cpu_fact.temperature_c.value_or(0.0), 150.0) << "cpu " << cpu;
  }
}

}  // namespace
}  // namespace tarvelo
