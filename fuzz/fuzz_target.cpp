// One libFuzzer target: the check named by TALVEN_FUZZ_CHECK, aborting with its reason when the
// check fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto failure = talven::fuzz::TALVEN_FUZZ_CHECK(input)) {
    std::fprintf(stderr, "check failed: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
