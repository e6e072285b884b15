#include "checks/probe/probe.h"

#include "checks/catalogue/cpu_features.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

struct ProbeCall {
  const ProbeRoutines* routines;
  CheckKind check;
  bool empty_first;
  const WordQuad* a;
  const WordQuad* b;
  WordQuad* result;
};

void run_probe_call(void* context) {
  const ProbeCall& call = *static_cast<const ProbeCall*>(context);
  // EMMS is an MMX instruction too: a processor without MMX faults on it
  // here, inside the first guard, like on any missing instruction.
  if (call.empty_first) call.routines->empty_mmx_state();
  call.routines->run_kernel(call.check, *call.a, *call.b, *call.result);
}

struct WideProbeCall {
  WideKernel kernel;
  int width;
  CheckKind check;
  const WordQuad* a;
  const WordQuad* b;
  WordQuad* result;
};

void run_wide_probe_call(void* context) {
  const WideProbeCall& call = *static_cast<const WideProbeCall*>(context);
  call.kernel(call.width, call.check, call.a, call.b, call.result, 1);
}

void run_empty_mmx_state(void* context) { static_cast<const ProbeRoutines*>(context)->empty_mmx_state(); }

class ProcessorProbe final : public ProbeRoutines {
 public:
  void empty_mmx_state() const override { tarvelo::empty_mmx_state(); }
  void run_kernel(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) const override {
    tarvelo::run_kernel(check, a, b, result);
  }
};

}  // namespace

ProbeRoutines::~ProbeRoutines() = default;

bool probe_instructions_with(const ProbeRoutines& routines, const CpuFeatures& features, const WordQuad& a,
                             const WordQuad& b, WordQuad& result, Availability& availability) {
  bool executed_any = false, emptied = false;
  for (CheckKind check : kAllChecks) {
    if (!availability.reports(check)) continue;  // not asked for: never executed
    if (!extension_supported(features, check_extension(check, 64))) {
      availability.available[index_of(check)] = false;
      continue;
    }
    ProbeCall call{&routines, check, !emptied, &a, &b, &result};
    emptied = true;
    int fault = 0;
    if (run_guarded(run_probe_call, &call, &fault)) {
      executed_any = true;
      continue;
    }
    if (fault == kFaultGuardUnavailable) {
      // An instruction that executed proved MMX: its state can be emptied.
      if (executed_any) routines.empty_mmx_state();
      return false;
    }
    availability.available[index_of(check)] = false;
  }
  // With no instruction available no test runs and the EMMS after the tests
  // never comes, yet a kernel may have loaded MMX registers before its
  // instruction faulted; the report's floating point would then read garbage
  // from the shared x87 registers. Empty the state here, guarded: without
  // MMX, EMMS faults and there is no state to empty.
  if (!availability.any()) {
    run_guarded(run_empty_mmx_state, const_cast<ProbeRoutines*>(&routines));
  }
  return true;
}

bool probe_width(int width, const CpuFeatures& features, const WordQuad& a, const WordQuad& b,
                 Availability& availability, WideKernel kernel) {
  availability.available = every_check();
  WordQuad wide_a[8], wide_b[8], result[8] = {};  // an accumulating kernel reads its result first
  for (size_t quad = 0; quad < quads_per_operand(width); ++quad) {
    wide_a[quad] = a;
    wide_b[quad] = b;
  }
  for (CheckKind check : kAllChecks) {
    if (!availability.reports(check)) continue;  // not asked for: never executed
    const bool supported = check_supported(features, check, width);
    WideProbeCall call{kernel, width, check, wide_a, wide_b, result};
    int fault = 0;
    bool executes = supported && run_guarded(run_wide_probe_call, &call, &fault);
    if (supported && !executes && fault == kFaultGuardUnavailable) {
      availability.available.fill(false);
      return false;
    }
    availability.available[index_of(check)] = executes;
  }
  return true;
}

void finish_kernels(const Availability& probed) {
  if (probed.any()) empty_mmx_state();
}

bool run_kernels_guarded(void (*call)(void*), void* context, int* fault) {
  int raised = 0;
  if (run_guarded(call, context, &raised)) {
    empty_mmx_state();
    return true;
  }
  if (fault != nullptr) *fault = raised;
  if (raised != kFaultGuardUnavailable) run_guarded([](void*) { empty_mmx_state(); }, nullptr);
  return false;
}

bool probe_instructions(const WordQuad& a, const WordQuad& b, WordQuad& result, Availability& availability) {
  const ProcessorProbe processor;
  return probe_instructions_with(processor, detect_cpu_features(), a, b, result, availability);
}

}  // namespace tarvelo
