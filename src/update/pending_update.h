#pragma once
#include <filesystem>
#include <string>

namespace talven::update {

// A downloaded installer whose signature has been verified, waiting to be run.
struct PendingUpdate {
  std::string version;
  std::filesystem::path installer;
};

}  // namespace talven::update
