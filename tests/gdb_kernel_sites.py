# Runs inside gdb against the built tool and checks its generated code, for
# every check declared in src/checks/catalogue/check_list.h (read here, so a
# new entry is covered without editing this file):
#
#  * every MMX instruction in the binary belongs to a kernel site of the
#    exact shape  movq <memory>,%mm0 / movq <memory>,%mm1 / <instr> %mm1,%mm0 /
#    movq %mm0,<memory>,  is an EMMS, or lies in a fused sweep step; every
#    declared check's instruction on xmm, ymm or zmm registers belongs to a
#    kernel site of the same shape for its width, in the form its extension
#    there has (the SSE two-operand form, or the VEX/EVEX three-operand one)
#    (so no compiler-made vector multiply hides in the models or elsewhere),
#    or is a register-form site of the sweep's fused steps (FUSED_FORMS),
#    inside the sweep's own functions only; every (check, width) with a form
#    has its kernel site, and one without (extension `none`) has none;
#  * running the tool, each instruction executes exactly as often as
#    expected (once per test plus once in the probe, never when the check is
#    not selected, its extension missing or its width without a form), and
#    EMMS twice (three times with options).
#
# With faults it also plays a processor that lacks instructions: at the
# given hits of a site it delivers SIGILL, exactly where such a processor
# would raise it, and checks the tool's output.
#
# Usage: gdb -nx -batch -ex "py scenario = 'NAME'" -x gdb_kernel_sites.py --args tarvelo COUNT DISP [RUNS]
# with NAME one of scenarios() below; the fused-steps scenario runs the unit
# tests' FusedSteps test instead of the tool.
import fcntl
import json
import os
import re
import subprocess
import time

import gdb

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK_LIST = os.path.join(HERE, "..", "src", "checks", "catalogue", "check_list.h")
WIDTHS = (64, 128, 256, 512)


def fail(message):
    print("FAIL: " + message)
    gdb.execute("kill", to_string=True) if gdb.selected_inferior().pid else None
    gdb.execute("quit 1")


class Check:
    def __init__(self, name, kind, classic, extensions, text):
        self.name, self.kind, self.classic, self.text = name, kind, classic, text
        self.extension = dict(zip(WIDTHS, extensions))


def declared_checks():
    """The checks of check_list.h, in its order."""
    row = re.compile(r'^\s*X\((\w+),\s*(\w+\([^)]*\)),\s*(true|false),\s*(\w+),\s*(\w+),\s*(\w+),\s*(\w+),\s*"(.*?)"\)')
    checks = []
    with open(CHECK_LIST) as f:
        for line in f:
            m = row.match(line)
            if m:
                text = m.group(8).encode().decode("unicode_escape")
                checks.append(Check(m.group(1), m.group(2).split("(")[0], m.group(3) == "true", m.group(4, 5, 6, 7), text))
    if not checks:
        fail("no check found in " + CHECK_LIST)
    return checks


CHECKS = declared_checks()
NAMES = [c.name for c in CHECKS]
CLASSIC = [c for c in CHECKS if c.classic]
MNEMONIC = "(%s)" % "|".join(sorted(NAMES, key=len, reverse=True))
MEMORY = r"(?:[^,]*\([^)]*\)|-?0x[0-9a-f]+)"
SUFFIX = {64: "", 128: "@128", 256: "@256", 512: "@512"}
# The extensions whose forms are the two-operand legacy ones (on mm or xmm
# registers); every other one's are the three-operand VEX or EVEX forms.
LEGACY = ("mmx", "sse2", "ssse3", "sse41")


class Form:
    """A kernel's shape: the load/store mnemonic, the register prefix, the
    instruction's operands after the mnemonic, and whether it is VEX/EVEX."""

    def __init__(self, move, register, operands, vex):
        self.move, self.register, self.operands, self.vex = move, register, operands, vex


# The accumulating instructions (VPMADD52, VPDP*) load the accumulator from
# the result into register 2 as well, add to it and store it; on xmm and
# ymm registers in their EVEX form (objdump marks the VEX one "{vex}").
ACCUMULATING_KINDS = ("sum_with_52bit_product", "sum_with_word_products", "sum_with_byte_products")
ACCUMULATING_FORMS = {
    128: Form("vmovdqu", "xmm", "%xmm1,%xmm0,%xmm2", True),
    256: Form("vmovdqu", "ymm", "%ymm1,%ymm0,%ymm2", True),
    512: Form("vmovdqu64", "zmm", "%zmm1,%zmm0,%zmm2", True),
}
FORMS = {
    (64, False): Form("movq", "mm", "%mm1,%mm0", False),
    (128, False): Form("movdqu", "xmm", "%xmm1,%xmm0", False),
    (128, True): Form("vmovdqu", "xmm", "%xmm1,%xmm0,%xmm0", True),
    (256, True): Form("vmovdqu", "ymm", "%ymm1,%ymm0,%ymm0", True),
    (512, True): Form("vmovdqu64", "zmm", "%zmm1,%zmm0,%zmm0", True),
}


def site(check, width):
    return check + SUFFIX[width]


def mnemonic(check, vex):
    """The kernel's mnemonic: VEX forms take a "v" in front of the name, an
    EVEX-only instruction is named with its own."""
    return "v" + check.name if vex and not check.name.startswith("v") else check.name


def has_form(check, width):
    return check.extension[width] != "none"


# The sweep's fused steps execute the instructions on registers: at 64 bits
# on MMX registers, at 128 bits in the two-operand SSE form (or the
# three-operand VEX/EVEX one), at 256 bits in the three-operand form, at 512
# bits on any zmm register, perhaps under a mask. Such a site is one only
# inside the sweep's own functions, whose code computes nothing with a
# multiplier of its own.
XMM, YMM, ZMM = r"%xmm([0-9]|[12][0-9]|3[01])", r"%ymm([0-9]|[12][0-9]|3[01])", r"%zmm([0-9]|[12][0-9]|3[01])"
MASK = r"(\{%k[1-7]\}(\{z\})?)?"
FUSED_FORMS = {
    64: re.compile(r"^%s %%mm[0-7],%%mm[0-7]$" % MNEMONIC),
    128: re.compile(r"^(?:%s %s,%s|v%s %s,%s,%s%s)$" % (MNEMONIC, XMM, XMM, MNEMONIC, XMM, XMM, XMM, MASK)),
    256: re.compile(r"^v%s %s,%s,%s%s$" % (MNEMONIC, YMM, YMM, YMM, MASK)),
    512: re.compile(r"^v%s %s,%s,%s%s$" % (MNEMONIC, ZMM, ZMM, ZMM, MASK)),
}
SWEEP_FUNCTION = re.compile(r"sweep", re.I)
# The wide checks' instructions are the processor's only 32-bit vector
# multiplies, which the compiler also makes of the operand generator's LCG
# steps and of the 16-bit checks' vector screens (32-bit products of their
# words): there, and only there, one may stand outside a kernel. Those
# functions compute no wide check's result (the wide checks' screen takes
# its products from the floating-point unit, their models are scalar,
# wide_models.no_vector_multiply_O*).
WORD_KINDS = ("word_of_product", "word_pair_sum", "byte_pair_saturated_sum")
WIDE = {c.name for c in CHECKS if c.kind not in WORD_KINDS}
# (By their functions' names, with the helpers that a build leaves out of
# line: draws_from, expected_<kind>, count_by_mix.)
GENERATOR_OR_SCREEN = re.compile(r"fill_skip_ahead|fill_avx2|fill_avx512|draws_from|jump_increments|count_avx2|count_avx512|"
                                 r"count_by_mix|"
                                 r"avx2_expected|avx512_expected|_GLOBAL__N_1\d+expected_")
# The sanitizers' runtime, linked into a sanitizer build: not the tool's
# code, and free to multiply as its compiler chose (its allocator does, with
# PMULUDQ).
SANITIZER_RUNTIME = re.compile(r"__(sanitizer|asan|ubsan|lsan|interception|sancov)")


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


def fused_site(text, function):
    """The site name of a fused sweep step ("pmulhw@128-sweep"), or None."""
    if not SWEEP_FUNCTION.search(function):
        return None
    for width, form in FUSED_FORMS.items():
        m = form.match(text)
        if m:
            name = next(g for g in m.groups() if g in NAMES)
            return "%s@%d-sweep" % (name, width)
    return None


def kernel_shape(lines, i):
    """(check, width, first line) of the kernel site whose instruction is
    line i, or None: the loads, the instruction and the store in the form
    the check's extension at that width has."""
    m = re.match(r"^(?:\{vex\} )?v?%s (\S+)$" % MNEMONIC, lines[i][1])
    if not m or not 3 <= i < len(lines) - 1:
        return None
    check = CHECKS[NAMES.index(m.group(1))]
    if check.kind in ACCUMULATING_KINDS:
        for width, form in ACCUMULATING_FORMS.items():
            if not has_form(check, width) or lines[i][1] != "%s %s" % (check.name, form.operands):
                continue
            move, register = form.move, form.register
            if (re.match(r"^%s %s,%%%s0$" % (move, MEMORY, register), lines[i - 3][1]) and
                    re.match(r"^%s %s,%%%s1$" % (move, MEMORY, register), lines[i - 2][1]) and
                    re.match(r"^%s %s,%%%s2$" % (move, MEMORY, register), lines[i - 1][1]) and
                    re.match(r"^%s %%%s2,%s$" % (move, register, MEMORY), lines[i + 1][1])):
                return check.name, width, i - 3
        return None
    for (width, vex), form in FORMS.items():
        if not has_form(check, width) or (check.extension[width] not in LEGACY) != vex:
            continue
        if lines[i][1] != "%s %s" % (mnemonic(check, vex), form.operands):
            continue
        move, register = form.move, form.register
        if (re.match(r"^%s %s,%%%s0$" % (move, MEMORY, register), lines[i - 2][1]) and
                re.match(r"^%s %s,%%%s1$" % (move, MEMORY, register), lines[i - 1][1]) and
                re.match(r"^%s %%%s0,%s$" % (move, register, MEMORY), lines[i + 1][1])):
            return check.name, width, i - 2
    return None


def kernel_sites(lines):
    """{site name: [offsets]} for every kernel site and fused step; fails on
    any other MMX use, on any declared instruction outside a site, and on a
    (check, width) without its kernel site."""
    sites = {"emms": []}
    for width in WIDTHS:
        for name in NAMES:
            sites[site(name, width)] = []
            sites[site(name, width) + "-load"] = []
    covered = set()
    fused_mmx_functions = set()
    # (A VEX form that objdump marks "{vex}" is caught too: no kernel has one.)
    instruction = re.compile(r"^(?:\{vex\} )?v?%s (\S+)$" % MNEMONIC)
    for i, (offset, text, function) in enumerate(lines):
        if text == "emms":
            sites["emms"].append(offset)
            covered.add(i)
            continue
        if not instruction.match(text):
            continue
        kernel = kernel_shape(lines, i)
        if kernel:
            name, width, first = kernel
            sites[site(name, width)].append(offset)
            sites[site(name, width) + "-load"].append(lines[first][0])
            covered.update(range(first, i + 2))
            continue
        fused = fused_site(text, function)
        if fused:
            sites.setdefault(fused, []).append(offset)
            covered.add(i)
            if fused.split("@")[1].startswith("64-"):
                fused_mmx_functions.add(function)
            continue
        if instruction.match(text).group(1) in WIDE and GENERATOR_OR_SCREEN.search(function) and "%mm" not in text:
            continue
        if SANITIZER_RUNTIME.search(function) and "%mm" not in text:
            continue
        shape = [lines[j][1] if 0 <= j < len(lines) else "" for j in (i - 2, i - 1, i, i + 1)]
        fail("%s at 0x%x (%s) is not a kernel's instruction nor a fused step: %s" % (text, offset, function, shape))
    for i, (offset, text, function) in enumerate(lines):
        if re.search(r"%mm[0-7]", text) and i not in covered and function not in fused_mmx_functions:
            fail("MMX instruction outside a kernel at 0x%x: %s" % (offset, text))
    if not sites["emms"]:
        fail("no emms in the binary")
    for width in WIDTHS:
        for c in CHECKS:
            if has_form(c, width) and not sites[site(c.name, width)]:
                fail("no %s kernel site at %d bits in the binary" % (c.name, width))
            if not has_form(c, width) and sites[site(c.name, width)]:
                fail("%s has no %d-bit form, yet a kernel site of it is in the binary" % (c.name, width))
    return sites


def cached_kernel_sites(binary):
    """kernel_sites() of the binary, worked out by the first of the scenarios
    that run on it and read by the others: reading the disassembly takes
    most of a scenario's time. The cache is keyed by the binary, this script
    and the check list, and written only once the reading has passed."""
    stamp = [[os.stat(p).st_size, os.stat(p).st_mtime_ns] for p in (binary, os.path.abspath(__file__), CHECK_LIST)]
    cache = binary + ".kernel-sites.json"
    with open(binary + ".kernel-sites.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(cache) as f:
                saved = json.load(f)
            if saved["stamp"] == stamp:
                return saved["sites"]
        except (OSError, ValueError, KeyError):
            pass
        sites = kernel_sites(disassembly(binary))
        with open(cache + ".new", "w") as f:
            json.dump({"stamp": stamp, "sites": sites}, f)
        os.replace(cache + ".new", cache)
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


def cpu_flags():
    return open("/proc/cpuinfo").read().split("flags", 1)[-1].split("\n", 1)[0].split()


EXTENSION_NAMES = {"mmx": "MMX", "sse2": "SSE2", "ssse3": "SSSE3", "sse41": "SSE4.1", "avx2": "AVX2",
                   "avx512bw": "AVX-512BW", "avx512f": "AVX-512F", "avx512dq": "AVX-512DQ",
                   "avx512dq_vl": "AVX-512DQ+VL", "avx512ifma": "AVX512_IFMA", "avx512ifma_vl": "AVX512_IFMA+VL",
                   "avx512vnni": "AVX512_VNNI", "avx512vnni_vl": "AVX512_VNNI+VL"}


def extension_shown(extension, width, flags):
    """What check_supported says: the width's state and the check's
    extension (Linux shows the AVX-512 flags only where it saves the zmm
    state, as the tool asks XGETBV); never a form the instruction lacks."""
    state = {64: True, 128: "sse2" in flags, 256: "avx2" in flags, 512: "avx512bw" in flags}[width]
    shown = {"none": False, "mmx": True, "sse2": "sse2" in flags, "ssse3": "ssse3" in flags,
             "sse41": "sse4_1" in flags, "avx2": "avx2" in flags, "avx512bw": "avx512bw" in flags,
             "avx512f": "avx512f" in flags, "avx512dq": "avx512f" in flags and "avx512dq" in flags,
             "avx512dq_vl": "avx512f" in flags and "avx512dq" in flags and "avx512vl" in flags,
             "avx512ifma": "avx512f" in flags and "avx512ifma" in flags,
             "avx512ifma_vl": "avx512f" in flags and "avx512ifma" in flags and "avx512vl" in flags,
             "avx512vnni": "avx512f" in flags and "avx512_vnni" in flags,
             "avx512vnni_vl": "avx512f" in flags and "avx512_vnni" in flags and "avx512vl" in flags}[extension]
    return state and shown


class Scenario:
    """A run of the tool: its options, the checks and widths it selects, the
    sites that fault and at which hit, and the EMMS count."""

    def __init__(self, options, checks, widths, faults=(), emms=2):
        self.options, self.checks, self.widths = options, checks, widths
        self.faults, self.emms = list(faults), emms


def scenarios():
    every = ["--no-wait", "--checks=all"]
    s = {
        # The classic run on a sound processor: every classic instruction once
        # per test and once in the probe; the other checks never execute.
        "all-present": Scenario([], CLASSIC, [64]),
        # No MMX at all: the EMMS in the first probe's guard faults, then the
        # first MMX instruction of every other probe, and the EMMS that
        # empties the state when nothing is available.
        "no-mmx": Scenario([], CLASSIC, [64], [("emms", 1)] + [(c.name + "-load", 1) for c in CLASSIC[1:]] +
                           [("emms", 2)]),
        # MMX present but every multiply faults after its kernel loaded the MMX
        # registers: the report's floating point still needs an empty MMX state.
        "all-multiplies-fault": Scenario([], CLASSIC, [64], [(c.name, 1) for c in CLASSIC]),
        # With --width=all every width's classic instructions run once per
        # test and once in their probe. One EMMS more than above: a run with
        # options empties the probe's state before it reads the system's
        # facts and writes its in-progress report, both floating point.
        "all-widths": Scenario(["--no-wait", "--width=all"], CLASSIC, WIDTHS, emms=3),
        # Every check at every width.
        "every-check": Scenario(every + ["--width=all"], CHECKS, WIDTHS, emms=3),
    }
    # Each check's probe faulting: the check is not supported, the others
    # run (the classic run for a classic check; every check at every width
    # otherwise, the check's probe faulting at every width it has a form at).
    for c in CHECKS:
        if c.classic:
            s[c.name + "-faults"] = Scenario([], CLASSIC, [64], [(c.name, 1)])
        else:
            faults = [(site(c.name, width), 1) for width in WIDTHS if has_form(c, width)]
            s[c.name + "-faults"] = Scenario(every + ["--width=all"], CHECKS, WIDTHS, faults, emms=3)
    return s


def expected_output(count, disp, runs, scenario, missing, flags):
    """A pattern of the tool's output. With options the verdict and the
    not-supported lines are what counts; the classic run is checked byte
    for byte."""
    if scenario.options:
        lines = [c.text for c in scenario.checks if c.name in missing]
        faulting = {name for name, _ in scenario.faults}
        for width in scenario.widths:
            for c in scenario.checks:
                if width != 64 and (not extension_shown(c.extension[width], width, flags) or
                                    site(c.name, width) in faulting):
                    lines.append("%s (%d-bit, %s) not supported" % (c.name, width, EXTENSION_NAMES[c.extension[width]]))
        return "".join("(?=.*%s)" % re.escape(line) for line in lines) + r".*no errors detected\n"
    text = ""
    present = [c for c in scenario.checks if c.name not in missing]
    for run in range(runs if present else 0):
        text += "*****  MMX multiplication test run %d ****\n" % run
        for test in range(1, count + 1):
            if test % disp == 0 or test == count:
                items = "".join(" %s err: 0" % c.name for c in present)
                text += "%10d Tests %s\n" % (test, items)
    text += "".join(c.text for c in scenario.checks if c.name in missing)
    time = r" *[0-9]+\.[0-9]{2}" if present else r"  0\.00"
    return re.escape(text) + r"used time = %s s\nno errors detected \.\.\. press any key\n" % time


def expected_hits(scenario, tests, flags):
    """{site: executions}: once per test and once in the probe for a
    selected check its processor shows; a faulting probe once; the rest
    never."""
    hits = {"emms": scenario.emms}
    faulting = {name for name, _ in scenario.faults}
    no_mmx = "emms" in faulting
    for width in WIDTHS:
        for c in CHECKS:
            name = site(c.name, width)
            runs = c in scenario.checks and width in scenario.widths and extension_shown(c.extension[width], width,
                                                                                          flags)
            if not runs or no_mmx:
                hits[name] = 0
            elif name in faulting:
                hits[name] = 1
            else:
                hits[name] = tests + 1
    return hits


# The fused-steps scenario runs the unit tests' FusedSteps test instead of
# the tool: per fused form of each width, 64 steps with the classic run's
# checks, then 32 with the second check alone, each instruction once per
# step (see that test).
def fused_step_hits(name):
    check = name.split("@")[0]
    classic = [c.name for c in CLASSIC]
    return (64 if check in classic else 0) + (32 if check == NAMES[1] else 0)


def fused_forms(flags):
    """{width: how many fused forms this processor runs}, as the tool picks
    them."""
    masked = "avx512bw" in flags and "avx512vl" in flags
    return {64: int("sse2" in flags), 128: ("sse2" in flags) + masked, 256: ("avx2" in flags) * (1 + masked),
            512: int("avx512bw" in flags)}


def start(binary, program_args, output):
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    # starti with a redirection replaces the arguments: give them again.
    gdb.execute("starti %s > %s 2>&1 < /dev/null" % (program_args, output), to_string=True)
    return load_base(binary)


def given_args():
    shown = gdb.execute("show args", to_string=True)
    return re.search(r'"(.*)"\.\s*$', shown, re.S).group(1)


def count_fused_steps(binary):
    sites = {}
    lines = disassembly(binary)
    for i, (offset, text, function) in enumerate(lines):
        fused = fused_site(text, function)
        if fused and not kernel_shape(lines, i):
            sites.setdefault(fused, []).append(offset)
    for width in WIDTHS:
        for c in CLASSIC:
            if "%s@%d-sweep" % (c.name, width) not in sites:
                fail("no %s@%d-sweep in the binary" % (c.name, width))
    base = start(binary, given_args(), "/dev/null")
    counter = {name: 0 for name in sites}
    for name, offsets in sites.items():
        for offset in offsets:
            SiteBreakpoint(name, base + offset, set(), counter)
    gdb.execute("continue", to_string=True)
    code = gdb.convenience_variable("_exitcode")
    forms = fused_forms(cpu_flags())
    for name, count in counter.items():
        width = int(name.split("@")[1].split("-")[0])
        expected = fused_step_hits(name) * forms[width]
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
    chosen = scenarios()[scenario]
    sites = cached_kernel_sites(binary)
    output_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tarvelo-gdb-%d.out" % os.getpid())
    words = given_args().split()
    numbers = [int(w) for w in words if not w.startswith("--")] + [1]
    count, disp, runs = numbers[0], numbers[1], numbers[2]
    base = start(binary, " ".join(chosen.options + words), output_path)

    faults = {}
    for name, hit in chosen.faults:
        faults.setdefault(name, set()).add(hit)
    counter = {name: 0 for name in sites}
    for name, offsets in sites.items():
        if name.endswith("-load") and name not in faults:
            continue
        for offset in offsets:
            SiteBreakpoint(name, base + offset, faults.get(name, set()), counter)

    started = time.monotonic()
    gdb.execute("continue", to_string=True)
    while gdb.selected_inferior().pid:
        gdb.execute("signal SIGILL", to_string=True)  # only fault sites stop
    seconds = time.monotonic() - started
    code = gdb.convenience_variable("_exitcode")
    exit_code = int(code) if code is not None else None
    with open(output_path) as f:
        output = f.read()
    os.unlink(output_path)

    flags = cpu_flags()
    missing = {name for name, _ in chosen.faults if name in NAMES}
    if "emms" in {name for name, _ in chosen.faults}:
        missing = set(NAMES)
    missing |= {c.name for c in CHECKS if not extension_shown(c.extension[64], 64, flags)}
    if not re.fullmatch(expected_output(count, disp, runs, chosen, missing, flags), output, re.S):
        fail("unexpected output:\n" + output)
    expected = expected_hits(chosen, count * runs, flags)
    # A run with options measures its clock between blocks at most once in
    # 5 s, each time after an EMMS (the measurement is floating point);
    # under gdb's breakpoints a run can last that long, the longer the more
    # the host is loaded. Those EMMS, and only those, may come on top.
    clock_samples = int(seconds // 5) + 1 if chosen.options else 0
    for name, hits in expected.items():
        extra = counter[name] - hits
        if extra != 0 and not (name == "emms" and 0 < extra <= clock_samples):
            fail("%s executed %d times, expected %d%s" % (name, counter[name], hits,
                                                          " (the run took %.1f s)" % seconds if name == "emms" else ""))
    fused = [name for name in counter if name.endswith("-sweep") and counter[name] != 0]
    if fused:
        fail("the random tests executed fused sweep steps: %s" % fused)
    if exit_code != 0:
        fail("exit code %s, expected 0" % exit_code)
    print("PASS: %s" % ", ".join("%s %d" % item for item in sorted(counter.items()) if not item[0].endswith("-load")))
    gdb.execute("quit 0")


main()
