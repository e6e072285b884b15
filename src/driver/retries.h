// The retries of recorded failures: each one executed again many times on
// its own CPU and as many times on another, under the load pattern it
// failed in, recreated around the attempts, so that the record can say
// "k of N reproduced" on each CPU tried.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "checks/catalogue/failures.h"

namespace tarvelo {

struct CpuJob;
struct CpuOutcome;

// --retries: how often each failure is executed again on each CPU tried.
inline constexpr int kDefaultRetries = 100;
inline constexpr int kMaxRetries = 10000;

// The retries on the failures' own CPUs take at most this long together,
// and those on the other CPUs as long again: a run whose failures would
// need more ends each failure's retries after about as many attempts as
// the others' (they go round robin).
inline constexpr int64_t kRetryTimeBoundMs = 1000;

// One CPU's failures to execute again on `cpu` (kUnpinned: on a thread
// bound to none), each `retries` times, adding to the outcome's counts
// (`other`: to the other CPU's). Its failures are those of `outcome`.
struct RetryOrder {
  int cpu = -1;
  CpuOutcome* outcome = nullptr;
  bool other = false;
};

// Runs every order, those of one CPU after another: the failures found in
// `alone` one CPU at a time while the others idle, the rest at once on
// their CPUs, all within kRetryTimeBoundMs. An order whose thread the
// system would not give did nothing: false in `given`, by order.
void run_retries(const std::vector<RetryOrder>& orders, const CpuJob& job, int retries, std::vector<bool>& given);

// The load pattern a failure's retries recreate: the one it was found in
// (steady when it was not stamped).
const char* retry_pattern(const Failure& failure);

}  // namespace tarvelo
