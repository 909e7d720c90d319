// The fuzz targets' seed corpus (inputs from the tables of the other tests) and every input a
// fuzzing run found a fault with, replayed through the same checks on every test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_checks.h"

namespace talven::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  Failure (*check)(std::string_view);
};

constexpr Target kTargets[] = {
    {"prefs", check_prefs},         {"manifest", check_manifest},
    {"signature", check_signature}, {"links", check_links},
    {"service_url", check_service_url}, {"lang", check_lang},
    {"window", check_window},       {"query", check_query},
    {"hand_over", check_hand_over}, {"page_message", check_page_message},
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FuzzReplay, EverySeedAndRegressionInputPassesItsCheck) {
  const fs::path root = fs::path(TALVEN_SOURCE_DIR) / "fuzz";
  for (const Target& target : kTargets) {
    std::size_t inputs = 0;
    for (const char* folder : {"corpus", "regressions"}) {
      const fs::path dir = root / folder / target.name;
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        ++inputs;
        const auto failure = target.check(read_all(entry.path()));
        EXPECT_FALSE(failure) << entry.path() << ": " << failure.value_or("");
      }
    }
    EXPECT_GT(inputs, 0u) << "no seed inputs for " << target.name;
  }
}

}  // namespace
}  // namespace talven::fuzz
