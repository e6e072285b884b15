// The Linux readers of sysfs and procfs, on small trees of those files that
// each test builds in a temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
      {"two k10temp devices that name no PCI device: which is this package's is not known",
       {{"sys/class/hwmon/hwmon0/name", "k10temp\n"},
        {"sys/class/hwmon/hwmon0/temp1_label", "Tctl\n"},
        {"sys/class/hwmon/hwmon0/temp1_input", "70000\n"},
        {"sys/class/hwmon/hwmon1/name", "k10temp\n"},
        {"sys/class/hwmon/hwmon1/temp1_label", "Tctl\n"},
        {"sys/class/hwmon/hwmon1/temp1_input", "71000\n"},
        // and the firmware's zone is no stand-in for them
        {"sys/class/thermal/thermal_zone0/type", "acpitz\n"},
        {"sys/class/thermal/thermal_zone0/temp", "27800\n"}},
       std::nullopt},
      {"the package's thermal zone",
       {{"sys/class/thermal/thermal_zone0/type", "acpitz\n"},
        {"sys/class/thermal/thermal_zone0/temp", "27800\n"},
        {"sys/class/thermal/thermal_zone1/type", "x86_pkg_temp\n"},
        {"sys/class/thermal/thermal_zone1/temp", "39000\n"}},
       39.0},
      {"the firmware's zone where there is nothing better",
       {{"sys/class/thermal/thermal_zone0/type", "acpitz\n"}, {"sys/class/thermal/thermal_zone0/temp", "27800\n"}},
       27.8},
      {"two firmware zones: which is the CPU's is not known",
       {{"sys/class/thermal/thermal_zone0/type", "acpitz\n"},
        {"sys/class/thermal/thermal_zone0/temp", "27800\n"},
        {"sys/class/thermal/thermal_zone1/type", "acpitz\n"},
        {"sys/class/thermal/thermal_zone1/temp", "29800\n"}},
       std::nullopt},
      {"a thermal zone of another kind only",
       {{"sys/class/thermal/thermal_zone0/type", "iwlwifi_1\n"}, {"sys/class/thermal/thermal_zone0/temp", "37000\n"}},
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

// Trees as real machines have them: hwmon devices under the device they
// read (sys/class/hwmon/hwmonN links to them, and their "device" link
// names it), thermal zones under devices/virtual, a CPU's L3 cache id
// beside its topology. Several CPUs per layout, so that a reading given to
// the wrong CCD, die or package shows.
class MachineTree {
 public:
  explicit MachineTree(std::string root) : root_(std::move(root)) {}
  void write(const std::string& relative, const std::string& contents) const {
    fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << contents;
  }
  void link(const std::string& relative, const std::string& target) const {
    fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
  }
  void make_directory(const std::string& relative) const { fs::create_directories(fs::path(root_) / relative); }
  // l3 < 0: a kernel that gives no cache id.
  void cpu(int cpu, int package, int core, const std::string& siblings, int l3) const {
    std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/";
    write(base + "topology/physical_package_id", std::to_string(package) + "\n");
    write(base + "topology/core_id", std::to_string(core) + "\n");
    write(base + "topology/thread_siblings_list", siblings + "\n");
    if (l3 >= 0) write(base + "cache/index3/id", std::to_string(l3) + "\n");
  }
  struct Temp {
    int index;
    std::string label;  // none: no tempN_label
    int millidegrees;
  };
  // `device` below sys/devices, e.g. "pci0000:00/0000:00:18.3".
  void hwmon(int number, const std::string& device, const std::string& name, const std::vector<Temp>& temps) const {
    std::string hwmon = "hwmon" + std::to_string(number);
    std::string base = "sys/devices/" + device + "/hwmon/" + hwmon + "/";
    write(base + "name", name + "\n");
    link(base + "device", "../../../" + fs::path(device).filename().string());
    for (const Temp& temp : temps) {
      std::string sensor = "temp" + std::to_string(temp.index);
      if (!temp.label.empty()) write(base + sensor + "_label", temp.label + "\n");
      write(base + sensor + "_input", std::to_string(temp.millidegrees) + "\n");
    }
    link("sys/class/hwmon/" + hwmon, "../../devices/" + device + "/hwmon/" + hwmon);
  }
  void zone(int number, const std::string& type, int millidegrees) const {
    std::string zone = "thermal_zone" + std::to_string(number);
    write("sys/devices/virtual/thermal/" + zone + "/type", type + "\n");
    write("sys/devices/virtual/thermal/" + zone + "/temp", std::to_string(millidegrees) + "\n");
    link("sys/class/thermal/" + zone, "../../devices/virtual/thermal/" + zone);
  }

 private:
  std::string root_;
};

// Two EPYC 7313 (Zen 3): 16 cores each in four CCDs of four cores with
// their own L3, at the CCD places 0, 2, 4 and 6 of eight (so the sensors
// are Tccd1, Tccd3, Tccd5, Tccd7 and the cache ids have gaps too). CPUs 0-15
// socket 0, 16-31 socket 1, 32-63 their second threads. k10temp of socket
// s at 0000:00:18+s.3. Tccd readings 41-44 on socket 0, 51-54 on socket 1;
// Tctl 60 and 61.
void two_epyc_7313(const MachineTree& tree, bool cache_ids, bool second_k10temp) {
  tree.write("sys/devices/system/cpu/online", "0-63\n");
  for (int thread = 0; thread < 2; ++thread) {
    for (int socket = 0; socket < 2; ++socket) {
      for (int core = 0; core < 16; ++core) {
        int cpu = thread * 32 + socket * 16 + core;
        int first = socket * 16 + core;
        int ccd_place = core / 4 * 2;
        tree.cpu(cpu, socket, ccd_place * 8 + core % 4, std::to_string(first) + "," + std::to_string(first + 32),
                 cache_ids ? socket * 8 + ccd_place : -1);
      }
    }
  }
  tree.hwmon(0, "pci0000:00/0000:00:01.1/0000:01:00.0/nvme/nvme0", "nvme", {{1, "Composite", 38850}});
  for (int socket = 0; socket < (second_k10temp ? 2 : 1); ++socket) {
    int base = 40000 + socket * 10000;
    tree.hwmon(1 + socket, socket == 0 ? "pci0000:00/0000:00:18.3" : "pci0000:00/0000:00:19.3", "k10temp",
               {{1, "Tctl", 60000 + socket * 1000},
                {3, "Tccd1", base + 1000},
                {5, "Tccd3", base + 2000},
                {7, "Tccd5", base + 3000},
                {9, "Tccd7", base + 4000}});
  }
  tree.zone(0, "acpitz", 30000);  // never for a CPU of a machine with k10temp
}

// Ryzen 9 3950X (Zen 2): 16 cores in two CCDs, each of two CCXs of four
// cores with their own L3 (ids 0-3); CPUs 16-31 the second threads. One
// k10temp: Tctl 55, Tccd1 48.25, Tccd2 50.75. The board's ACPI zone too.
void ryzen_3950x(const MachineTree& tree) {
  tree.write("sys/devices/system/cpu/online", "0-31\n");
  for (int cpu = 0; cpu < 32; ++cpu) {
    int core = cpu % 16;
    tree.cpu(cpu, 0, core, std::to_string(core) + "," + std::to_string(core + 16), core / 4);
  }
  tree.hwmon(0, "pci0000:00/0000:00:18.3", "k10temp", {{1, "Tctl", 55000}, {3, "Tccd1", 48250}, {4, "Tccd2", 50750}});
  tree.hwmon(1, "pci0000:00/0000:00:01.2/0000:02:00.0/nvme/nvme0", "nvme", {{1, "Composite", 41850}});
  tree.zone(0, "acpitz", 16800);
}

// Threadripper 1950X (Zen 1): one package of two dies, each its own AMD
// node with a k10temp (0000:00:18.3 and 0000:00:19.3) giving Tctl (Tdie +
// 27) and Tdie; two CCXs per die, L3 ids 0-1 and 2-3. Tdie 50 and 52.
void threadripper_1950x(const MachineTree& tree) {
  tree.write("sys/devices/system/cpu/online", "0-31\n");
  for (int cpu = 0; cpu < 32; ++cpu) {
    int core = cpu % 16;
    tree.cpu(cpu, 0, core, std::to_string(core) + "," + std::to_string(core + 16), core / 4);
  }
  tree.hwmon(0, "pci0000:00/0000:00:18.3", "k10temp", {{1, "Tctl", 77000}, {2, "Tdie", 50000}});
  tree.hwmon(1, "pci0000:00/0000:00:19.3", "k10temp", {{1, "Tctl", 79000}, {2, "Tdie", 52000}});
}

// Two Xeon Gold (Skylake-SP), eight cores each with the core ids such parts
// have (0-4, 8-10); CPUs 0-7 package 0, 8-15 package 1, 16-31 the second
// threads. coretemp per package ("Core C" at temp(C+2)): package 0 at 40
// and its cores 41-48, package 1 at 60 and 61-68; package 1's last core has
// no sensor. The package zones also exist (unless `zones_only`, when the
// coretemp module is not loaded: then only those).
void two_xeon_gold(const MachineTree& tree, bool zones_only) {
  const int core_ids[8] = {0, 1, 2, 3, 4, 8, 9, 10};
  tree.write("sys/devices/system/cpu/online", "0-31\n");
  for (int cpu = 0; cpu < 32; ++cpu) {
    int first = cpu % 16;
    tree.cpu(cpu, first / 8, core_ids[first % 8], std::to_string(first) + "," + std::to_string(first + 16),
             first / 8);
  }
  for (int package = 0; package < 2 && !zones_only; ++package) {
    std::vector<MachineTree::Temp> temps = {{1, "Package id " + std::to_string(package), 40000 + package * 20000}};
    for (int index = 0; index < (package == 0 ? 8 : 7); ++index) {
      temps.push_back({core_ids[index] + 2, "Core " + std::to_string(core_ids[index]),
                       41000 + package * 20000 + index * 1000});
    }
    tree.hwmon(2 + package, "platform/coretemp." + std::to_string(package), "coretemp", temps);
  }
  tree.zone(0, "x86_pkg_temp", 39000);
  tree.zone(1, "x86_pkg_temp", 59000);
}

// A laptop with a Core i7-8550U (four cores, CPUs 4-7 their second threads)
// and its thermal zones only; acpitz reads 45, the package 63.
void laptop_zones(const MachineTree& tree) {
  tree.write("sys/devices/system/cpu/online", "0-7\n");
  for (int cpu = 0; cpu < 8; ++cpu) tree.cpu(cpu, 0, cpu % 4, std::to_string(cpu % 4) + "," + std::to_string(cpu % 4 + 4), 0);
  const char* types[] = {"acpitz", "INT3400 Thermal", "SEN1", "SEN2", "pch_skylake", "B0D4", "iwlwifi_1", "x86_pkg_temp"};
  const int temps[] = {45000, 20000, 41000, 39000, 44500, 62000, 37000, 63000};
  for (int zone = 0; zone < 8; ++zone) tree.zone(zone, types[zone], temps[zone]);
}

// A virtual machine: topology, an empty hwmon class, cooling devices only.
void virtual_machine(const MachineTree& tree) {
  tree.write("sys/devices/system/cpu/online", "0-3\n");
  for (int cpu = 0; cpu < 4; ++cpu) tree.cpu(cpu, 0, cpu, std::to_string(cpu), cpu);
  tree.make_directory("sys/class/hwmon");
  for (int device = 0; device < 4; ++device) {
    std::string name = "cooling_device" + std::to_string(device);
    tree.write("sys/devices/virtual/thermal/" + name + "/type", "Processor\n");
    tree.link("sys/class/thermal/" + name, "../../devices/virtual/thermal/" + name);
  }
}

TEST_F(SystemTree, RealLayoutsGiveEachCpuItsOwnSensor) {
  const MachineTree tree(root_);
  struct CpuReading {
    int cpu;
    std::optional<double> celsius;
    std::string source;
  };
  struct Machine {
    const char* what;
    std::function<void(const MachineTree&)> build;
    std::vector<CpuReading> cpus;
  } machines[] = {
      {"two EPYC 7313: each CPU its CCD's sensor on its own package's k10temp",
       [](const MachineTree& t) { two_epyc_7313(t, true, true); },
       {{0, 41.0, "k10temp Tccd1"},
        {5, 42.0, "k10temp Tccd3"},
        {15, 44.0, "k10temp Tccd7"},
        {16, 51.0, "k10temp Tccd1"},
        {42, 43.0, "k10temp Tccd5"},
        {63, 54.0, "k10temp Tccd7"}}},
      {"two EPYC 7313 on a kernel without cache ids: the package's Tctl",
       [](const MachineTree& t) { two_epyc_7313(t, false, true); },
       {{0, 60.0, "k10temp Tctl"}, {5, 60.0, "k10temp Tctl"}, {16, 61.0, "k10temp Tctl"}, {63, 61.0, "k10temp Tctl"}}},
      {"two EPYC 7313 with one k10temp: whose it is is not known, and acpitz is no stand-in",
       [](const MachineTree& t) { two_epyc_7313(t, true, false); },
       {{0, std::nullopt, ""}, {16, std::nullopt, ""}}},
      {"Ryzen 9 3950X: two L3s per CCD",
       ryzen_3950x,
       {{0, 48.25, "k10temp Tccd1"},
        {7, 48.25, "k10temp Tccd1"},
        {8, 50.75, "k10temp Tccd2"},
        {20, 48.25, "k10temp Tccd1"},
        {31, 50.75, "k10temp Tccd2"}}},
      {"Threadripper 1950X: each die's own k10temp",
       threadripper_1950x,
       {{0, 50.0, "k10temp Tdie"}, {7, 50.0, "k10temp Tdie"}, {8, 52.0, "k10temp Tdie"}, {31, 52.0, "k10temp Tdie"}}},
      {"two Xeon Gold with coretemp: the core of the CPU's own package",
       [](const MachineTree& t) { two_xeon_gold(t, false); },
       {{0, 41.0, "coretemp Core 0"},
        {5, 46.0, "coretemp Core 8"},
        {13, 66.0, "coretemp Core 8"},
        {24, 61.0, "coretemp Core 0"},
        {15, 60.0, "coretemp Package id 1"},
        {31, 60.0, "coretemp Package id 1"}}},
      {"two Xeon Gold without coretemp: the package zones in order",
       [](const MachineTree& t) { two_xeon_gold(t, true); },
       {{0, 39.0, "thermal x86_pkg_temp"},
        {8, 59.0, "thermal x86_pkg_temp"},
        {23, 39.0, "thermal x86_pkg_temp"},
        {31, 59.0, "thermal x86_pkg_temp"}}},
      {"a laptop with thermal zones only: the package's, not the firmware's",
       laptop_zones,
       {{0, 63.0, "thermal x86_pkg_temp"}, {7, 63.0, "thermal x86_pkg_temp"}}},
      {"a virtual machine: nothing", virtual_machine, {{0, std::nullopt, ""}, {3, std::nullopt, ""}}},
  };
  for (const Machine& machine : machines) {
    fs::remove_all(fs::path(root_) / "sys");
    machine.build(tree);
    for (const CpuReading& expected : machine.cpus) {
      CpuFacts facts = cpu_facts(expected.cpu);
      EXPECT_EQ(facts.temperature_c, expected.celsius) << machine.what << ", cpu " << expected.cpu;
      EXPECT_EQ(facts.temperature_source, expected.source) << machine.what << ", cpu " << expected.cpu;
      EXPECT_EQ(cpu_temperature_c(expected.cpu), expected.celsius) << "the sampled reading, " << machine.what;
    }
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
