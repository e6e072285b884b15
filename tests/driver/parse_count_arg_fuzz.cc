// libFuzzer target: any argument text gives the value that a plain model of
// the argument rule gives, and is read without touching memory past its end
// (the sanitizers watch that).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/command_line.h"

namespace {

// The rule written out another way: on a std::string, in 64 bits, reducing
// modulo 2^32 at every digit.
uint32_t model_of_rule(const std::string& text) {
  constexpr uint64_t kModulus = uint64_t{1} << 32;
  if (text == "0") return 4294967295u;
  size_t i = text.find_first_not_of(std::string(" \t\n\v\f\r"));
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = (value * 10 + (text[i] - '0')) % kModulus;
  return static_cast<uint32_t>(negative ? (kModulus - value) % kModulus : value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A command-line argument ends at its first NUL byte.
  const void* nul = std::memchr(data, 0, size);
  size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  // Exactly as long as the text and its terminator, so any read past the
  // end is caught.
  char* text = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(text, data, length);
  text[length] = '\0';
  uint32_t got = tarvelo::parse_count_arg(text);
  uint32_t expected = model_of_rule(std::string(text, length));
  std::free(text);
  if (got != expected) std::abort();
  return 0;
}
