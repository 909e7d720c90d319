#pragma once
#include "platform/launcher.h"

namespace talven::windows {

// Checks and starts one open file: the program is opened with a share mode that lets others
// read it but neither write nor delete it, hashed through that handle, and started while the
// handle is still open, so the bytes that were checked are the bytes that run.
class WinLauncher final : public VerifiedLauncher {
 public:
  std::optional<std::string> start_verified(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::function<std::optional<std::string>(const ByteReader& read)>& check) override;
};

// One command line for CreateProcessW: the program and each argument quoted so that the
// standard command-line parser (CommandLineToArgvW, the C runtime) gives them back unchanged.
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments);

}  // namespace talven::windows
