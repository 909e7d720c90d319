#include "fakes/fakes.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace talven::fakes {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

FakeFolders::FakeFolders() {
  std::random_device rd;
  root = std::filesystem::temp_directory_path() /
         ("talven-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(root);
}

FakeFolders::~FakeFolders() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace talven::fakes
