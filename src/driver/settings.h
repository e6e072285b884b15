#pragma once

#include <cstdint>

namespace tarvelo {

struct Settings {
  uint32_t count = 10000000;  // tests per run
  uint32_t disp = 10000;      // a status line every `disp` tests
  uint32_t runs = 1;          // number of runs
};

}  // namespace tarvelo
