#include "fakes/fakes.h"

#include <unistd.h>

#include <random>

namespace talven::fakes {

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
