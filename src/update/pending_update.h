#pragma once
#include <filesystem>
#include <string>

namespace talven::update {

// A downloaded installer whose signature has been verified, waiting to be run.
struct PendingUpdate {
  std::string version;
  std::filesystem::path installer;
  // SHA-256 of the installer as verified, 64 lowercase hexadecimal digits: what the file must
  // still hash to when it is started.
  std::string digest;
};

}  // namespace talven::update
