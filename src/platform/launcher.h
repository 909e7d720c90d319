#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace talven {

// Reads the next bytes into `buffer`: the count read, 0 at the end, or an error text.
using ByteReader = std::function<std::variant<std::size_t, std::string>(std::span<unsigned char>)>;

// Starts a downloaded program only after a check of its bytes, and then exactly the bytes that
// were checked: the file is opened once, the check reads that open file and the new process is
// started from it, so replacing the file at its path in between changes nothing.
// Thread: any; blocks while `check` runs, never waits for the started program.
class VerifiedLauncher {
 public:
  virtual ~VerifiedLauncher() = default;
  // Opens `program`, hands `check` a reader over its bytes from the first, and when `check`
  // returns no error text starts those bytes as a new, detached process with `arguments`.
  // Returns none when the program was started; else the check's error text or why opening or
  // starting failed.
  virtual std::optional<std::string> start_verified(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::function<std::optional<std::string>(const ByteReader& read)>& check) = 0;
};

}  // namespace talven
