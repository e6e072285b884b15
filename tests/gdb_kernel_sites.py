# Runs inside gdb against the built tool and checks its generated code:
#
#  * every MMX instruction in the binary belongs to a kernel site of the
#    exact shape  movq <memory>,%mm0 / movq <memory>,%mm1 / <instr> %mm1,%mm0 /
#    movq %mm0,<memory>  or is an EMMS; every PMULLW/PMULHW/PMULHUW on xmm,
#    ymm or zmm registers belongs to a kernel site of the same shape for its
#    width (so no compiler-made vector multiply hides in the models), or is
#    a register-form site of the sweep's fused steps (SWEEP_FORMS), inside
#    their own functions only;
#  * running the tool, each instruction executes exactly as often as
#    expected (once per test plus once in the probe), and EMMS twice (three
#    times with options).
#
# With `faults` set it also plays a processor that lacks instructions: at the
# given hits of a site it delivers SIGILL, exactly where such a processor
# would raise it, and checks the tool's output.
#
# Usage: gdb -nx -batch -ex "py scenario = 'NAME'" -x gdb_kernel_sites.py --args tarvelo COUNT DISP [RUNS]
# with NAME one of SCENARIOS below.
import os
import re
import subprocess

import gdb

MEMORY = r"(?:[^,]*\([^)]*\)|-?0x[0-9a-f]+)"
INSTRUCTIONS = ("pmullw", "pmulhw", "pmulhuw")
# Per width: the load/store mnemonic, the register prefix, the instruction's
# operands after the mnemonic, and the suffix of the site's name.
FORMS = {
    64: ("movq", "mm", "%mm1,%mm0", ""),
    128: ("movdqu", "xmm", "%xmm1,%xmm0", "@128"),
    256: ("vmovdqu", "ymm", "%ymm1,%ymm0,%ymm0", "@256"),
    512: ("vmovdqu64", "zmm", "%zmm1,%zmm0,%zmm0", "@512"),
}


def fail(message):
    print("FAIL: " + message)
    gdb.execute("kill", to_string=True) if gdb.selected_inferior().pid else None
    gdb.execute("quit 1")


def disassembly(binary):
    """[(offset, instruction, function)] of the whole binary."""
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", binary], check=True,
                          capture_output=True, text=True).stdout
    lines = []
    function = ""
    for line in text.splitlines():
        label = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if label:
            # Local labels that some builds leave in the symbol table lie
            # inside a function, not at the start of another.
            if not label.group(1).startswith(".L"):
                function = label.group(1)
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*?)\s*$", line)
        if m:
            lines.append((int(m.group(1), 16), re.sub(r"\s+", " ", m.group(2)), function))
    return lines


# The sweep's fused steps execute the instructions on registers: at 128 bits
# in the two-operand SSE2 form, at 256 bits in the three-operand VEX form on
# ymm0 to ymm15, at 512 bits on any zmm register. Such a site is one only
# inside the fused steps' own functions, whose code computes nothing with a
# multiplier of its own.
SWEEP_FORMS = {
    128: re.compile(r"^(pmullw|pmulhw|pmulhuw) %xmm([0-9]|1[0-5]),%xmm([0-9]|1[0-5])$"),
    256: re.compile(r"^v(pmullw|pmulhw|pmulhuw) %ymm([0-9]|1[0-5]),%ymm([0-9]|1[0-5]),%ymm([0-9]|1[0-5])$"),
    512: re.compile(r"^v(pmullw|pmulhw|pmulhuw) %zmm([0-9]|[12][0-9]|3[01]),%zmm([0-9]|[12][0-9]|3[01]),"
                    r"%zmm([0-9]|[12][0-9]|3[01])$"),
}
# The fused steps' entry points and the loop they instantiate, by their
# mangled names.
SWEEP_FUNCTION = re.compile(r"sweep_steps_(sse2|avx2|sse2_masked|avx2_masked|avx512)E|"
                            r"fused_sweep_steps(_entry|_of_half|_of_checks)?I")


def sweep_site(text, function):
    """(instruction, width) of a fused sweep site, or None."""
    if not SWEEP_FUNCTION.search(function):
        return None
    for width, form in SWEEP_FORMS.items():
        m = form.match(text)
        if m:
            return m.group(1), width
    return None


def kernel_sites(lines):
    """{site name: [offsets]} for every kernel site; fails on any other MMX
    use and on any of the three instructions outside a site."""
    names = ["emms"]
    for width, (_, _, _, suffix) in FORMS.items():
        names += [i + suffix for i in INSTRUCTIONS] + [i + suffix + "-load" for i in INSTRUCTIONS]
    names += ["%s@%d-sweep" % (i, width) for width in SWEEP_FORMS for i in INSTRUCTIONS]
    sites = {name: [] for name in names}
    covered = set()
    instruction = re.compile(r"^v?(pmullw|pmulhw|pmulhuw) (\S+)$")
    for i, (offset, text, function) in enumerate(lines):
        if text == "emms":
            sites["emms"].append(offset)
            covered.add(i)
            continue
        m = instruction.match(text)
        if not m:
            continue
        fused = sweep_site(text, function)
        if fused:
            sites["%s@%d-sweep" % fused].append(offset)
            covered.add(i)
            continue
        form = [(w, f) for w, f in FORMS.items() if f[2] == m.group(2) and text.startswith("v") == (w >= 256)]
        if not form:
            fail("%s at 0x%x is not a kernel's instruction" % (text, offset))
        width, (move, register, _, suffix) = form[0]
        shape = [lines[j][1] if 0 <= j < len(lines) else "" for j in (i - 2, i - 1, i + 1)]
        if not (re.match(r"^%s %s,%%%s0$" % (move, MEMORY, register), shape[0]) and
                re.match(r"^%s %s,%%%s1$" % (move, MEMORY, register), shape[1]) and
                re.match(r"^%s %%%s0,%s$" % (move, register, MEMORY), shape[2])):
            fail("kernel site at 0x%x has the wrong shape: %s" % (offset, [shape[0], shape[1], text, shape[2]]))
        sites[m.group(1) + suffix].append(offset)
        sites[m.group(1) + suffix + "-load"].append(lines[i - 2][0])
        covered.update((i - 2, i - 1, i, i + 1))
    for i, (offset, text, _) in enumerate(lines):
        if re.search(r"%mm[0-7]", text) and i not in covered:
            fail("MMX instruction outside a kernel at 0x%x: %s" % (offset, text))
    for name in ("emms",) + INSTRUCTIONS + tuple(n for n in names if n.endswith("-sweep")):
        if not sites[name]:
            fail("no %s in the binary" % name)
    return sites


def load_base(binary):
    real = os.path.realpath(binary)
    for line in gdb.execute("info proc mappings", to_string=True).splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] == real and int(fields[3], 16) == 0:
            return int(fields[0], 16)
    fail("cannot find where %s is loaded" % real)


class SiteBreakpoint(gdb.Breakpoint):
    def __init__(self, name, address, fault_hits, counter):
        super().__init__("*0x%x" % address, internal=True)
        self.name, self.fault_hits, self.counter = name, fault_hits, counter

    def stop(self):
        self.counter[self.name] += 1
        return self.counter[self.name] in self.fault_hits


def expected_output(count, disp, runs, missing, options):
    if options:  # a run with options: its verdict is what counts here
        return r".*no errors detected\n"
    text = ""
    for run in range(runs if missing != set(INSTRUCTIONS) else 0):
        text += "*****  MMX multiplication test run %d ****\n" % run
        for test in range(1, count + 1):
            if test % disp == 0 or test == count:
                items = "".join(" %s err: 0" % i for i in INSTRUCTIONS if i not in missing)
                text += "%10d Tests %s\n" % (test, items)
    names = {"pmullw": "pmullw", "pmulhw": "pmullhw", "pmulhuw": "pmullhuw"}
    text += "".join("%s not supported\n" % names[i] for i in INSTRUCTIONS if i in missing)
    time = r"  0\.00" if missing == set(INSTRUCTIONS) else r" *[0-9]+\.[0-9]{2}"
    return re.escape(text) + r"used time = %s s\nno errors detected \.\.\. press any key\n" % time


# Each scenario: the sites that fault and at which hit, the instructions the
# processor lacks, and how often each site executes given `tests` tests.
SCENARIOS = {
    # A sound processor: every instruction once per test and once in the probe.
    "all-present": ([], set(), lambda tests: {"pmullw": tests + 1, "pmulhw": tests + 1,
                                              "pmulhuw": tests + 1, "emms": 2}),
    # MMX without the SSE integer extensions: PMULHUW raises #UD.
    "pmulhuw-missing": ([("pmulhuw", 1)], {"pmulhuw"},
                        lambda tests: {"pmullw": tests + 1, "pmulhw": tests + 1, "pmulhuw": 1, "emms": 2}),
    # Only the second probe faults; the first and third stay available.
    "pmulhw-faults": ([("pmulhw", 1)], {"pmulhw"},
                      lambda tests: {"pmullw": tests + 1, "pmulhw": 1, "pmulhuw": tests + 1, "emms": 2}),
    # No MMX at all: the first MMX instruction of every probe faults, and so
    # does the EMMS that empties the state when nothing is available.
    "no-mmx": ([("emms", 1), ("pmulhw-load", 1), ("pmulhuw-load", 1), ("emms", 2)], set(INSTRUCTIONS),
               lambda tests: {"pmullw": 0, "pmulhw": 0, "pmulhuw": 0, "emms": 2}),
    # MMX present but every multiply faults after its kernel loaded the MMX
    # registers: the report's floating point still needs an empty MMX state.
    "all-multiplies-fault": ([("pmullw", 1), ("pmulhw", 1), ("pmulhuw", 1)], set(INSTRUCTIONS),
                             lambda tests: {"pmullw": 1, "pmulhw": 1, "pmulhuw": 1, "emms": 2}),
    # With --width=all every width's instructions run once per test and once
    # in their probe; the classic mode above never touches the wide forms.
    # One EMMS more than there: a run with options empties the probe's state
    # before it reads the system's facts and writes its in-progress report,
    # both floating point, and then tests.
    "all-widths": ([], set(), lambda tests: dict(
        [("emms", 3)] + [(i + suffix, tests + 1) for _, (_, _, _, suffix) in FORMS.items() for i in INSTRUCTIONS])),
}


# The fused-steps scenario runs the unit tests' FusedSteps test instead of
# the tool: per fused form of each width, 64 steps with every check, then 32
# with pmulhw alone, each instruction once per step.
FUSED_STEP_HITS = {"pmullw": 64, "pmulhw": 96, "pmulhuw": 64}


def fused_forms(flags):
    """{width: how many fused forms this processor runs}, as the tool picks them."""
    masked = "avx512bw" in flags and "avx512vl" in flags
    return {128: ("sse2" in flags) + masked, 256: ("avx2" in flags) * (1 + masked), 512: int("avx512bw" in flags)}


def count_fused_steps(binary):
    sites = {}
    for offset, text, function in disassembly(binary):
        fused = sweep_site(text, function)
        if fused:
            sites.setdefault("%s@%d-sweep" % fused, []).append(offset)
    for width in SWEEP_FORMS:
        for i in INSTRUCTIONS:
            if "%s@%d-sweep" % (i, width) not in sites:
                fail("no %s@%d-sweep in the binary" % (i, width))
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    shown = gdb.execute("show args", to_string=True)
    program_args = re.search(r'"(.*)"\.\s*$', shown, re.S).group(1)
    gdb.execute("starti %s > /dev/null 2>&1 < /dev/null" % program_args, to_string=True)
    base = load_base(binary)
    counter = {name: 0 for name in sites}
    for name, offsets in sites.items():
        for offset in offsets:
            SiteBreakpoint(name, base + offset, set(), counter)
    gdb.execute("continue", to_string=True)
    code = gdb.convenience_variable("_exitcode")
    flags = open("/proc/cpuinfo").read().split("flags", 1)[-1].split("\n", 1)[0].split()
    forms = fused_forms(flags)
    for name, count in counter.items():
        instruction, width = name.split("@")[0], int(name.split("@")[1].split("-")[0])
        expected = FUSED_STEP_HITS[instruction] * forms[width]
        if count != expected:
            fail("%s executed %d times, expected %d" % (name, count, expected))
    if code is None or int(code) != 0:
        fail("exit code %s, expected 0" % code)
    print("PASS: %s" % ", ".join("%s %d" % item for item in sorted(counter.items())))
    gdb.execute("quit 0")


def main():
    binary = gdb.current_progspace().filename
    if scenario == "fused-steps":
        count_fused_steps(binary)
    sites = kernel_sites(disassembly(binary))
    output_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tarvelo-gdb-%d.out" % os.getpid())
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    # starti with a redirection replaces the arguments: give them again.
    shown = gdb.execute("show args", to_string=True)
    program_args = re.search(r'"(.*)"\.\s*$', shown, re.S).group(1)
    gdb.execute("starti %s > %s 2>&1 < /dev/null" % (program_args, output_path), to_string=True)
    base = load_base(binary)

    words = program_args.split()
    options = [w for w in words if w.startswith("--")]
    numbers = [int(w) for w in words if not w.startswith("--")] + [1]
    count, disp, runs = numbers[0], numbers[1], numbers[2]
    fault_list, missing, hits = SCENARIOS[scenario]
    faults = {}
    for site, hit in fault_list:
        faults.setdefault(site, set()).add(hit)
    counter = {name: 0 for name in sites}
    for name, offsets in sites.items():
        if name.endswith("-load") and name not in faults:
            continue
        for offset in offsets:
            SiteBreakpoint(name, base + offset, faults.get(name, set()), counter)

    gdb.execute("continue", to_string=True)
    while gdb.selected_inferior().pid:
        gdb.execute("signal SIGILL", to_string=True)  # only fault sites stop
    code = gdb.convenience_variable("_exitcode")
    exit_code = int(code) if code is not None else None
    with open(output_path) as f:
        output = f.read()
    os.unlink(output_path)

    if not re.fullmatch(expected_output(count, disp, runs, missing, options), output, re.S):
        fail("unexpected output:\n" + output)
    expected_hits = hits(count * runs)
    flags = open("/proc/cpuinfo").read().split("flags", 1)[-1].split("\n", 1)[0].split()
    supported = {128: "sse2" in flags, 256: "avx2" in flags, 512: "avx512bw" in flags}
    for name in counter:
        if "@" in name and not name.endswith("-load"):
            width = int(name.split("@")[1].split("-")[0])
            if not supported[width] or name not in expected_hits:
                expected_hits[name] = 0  # never probed, never run
    for name, expected in expected_hits.items():
        if counter[name] != expected:
            fail("%s executed %d times, expected %d" % (name, counter[name], expected))
    if exit_code != 0:
        fail("exit code %s, expected 0" % exit_code)
    print("PASS: %s" % ", ".join("%s %d" % item for item in sorted(counter.items())))
    gdb.execute("quit 0")


main()
