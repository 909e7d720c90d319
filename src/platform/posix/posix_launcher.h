#pragma once
#include "platform/launcher.h"

namespace talven::posix {

// Hashes and executes one open descriptor (fexecve), in a grandchild of a new session so the
// program outlives this process and is never waited for.
class PosixLauncher final : public VerifiedLauncher {
 public:
  std::optional<std::string> start_verified(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::function<std::optional<std::string>(const ByteReader& read)>& check) override;
};

}  // namespace talven::posix
