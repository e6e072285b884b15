// tarvelo: checks whether the processor computes its packed 16-bit
// multiplies (PMULLW, PMULHW, PMULHUW) correctly, against scalar models.
#include "driver/tool.h"

int main(int argc, char** argv) { return tarvelo::run_tool(argc, argv, {}); }
