#include "checks/catalogue/checks.h"

namespace tarvelo {

void fill_quad(OperandGenerator& gen, WordQuad& quad) {
  for (uint16_t& lane : quad.lane) {
    uint32_t first = draw15(gen);
    uint32_t second = draw15(gen);
    lane = static_cast<uint16_t>(first + second);  // modulo 2^16: never carries into the next lane
  }
}

}  // namespace tarvelo
