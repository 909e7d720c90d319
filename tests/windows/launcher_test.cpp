// The installer start: the checked bytes are the bytes that run, with the arguments intact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h: it needs its types.
#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/windows/wide.h"
#include "platform/windows/win_launcher.h"
#include "test_support.h"

namespace talven::windows {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for_file(const fs::path& file, const std::string& ending) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_all(file).ends_with(ending)) return true;
    Sleep(20);
  }
  return false;
}

// Every byte through the reader, as the update's hash check reads them.
std::string read_through(const ByteReader& read) {
  std::string bytes;
  unsigned char buffer[4096];
  for (;;) {
    const auto got = read(buffer);
    if (const auto* error = std::get_if<std::string>(&got)) return "error: " + *error;
    const std::size_t count = std::get<std::size_t>(got);
    if (count == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer), count);
  }
}

TEST(CommandLine, TheStandardParserGivesEveryArgumentBack) {
  const std::vector<std::string> arguments = {
      "/S",
      "--force-run",
      "with space",
      "quote\"d",
      "trailing\\",
      "back\\\\\"slash",
      "",
      "\t tab",
      "a\\b\\c",
      "\\\\server\\share\\",
      "caf\xC3\xA9 \xE2\x9C\x93",
  };
  const fs::path program = L"C:\\Program Files\\TALVEN\\talven setup.exe";
  const std::wstring line = command_line(program, arguments);
  int count = 0;
  wchar_t** words = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(words, nullptr);
  std::vector<std::string> parsed;
  for (int i = 0; i < count; ++i) parsed.push_back(to_utf8(words[i]));
  LocalFree(words);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.front(), to_utf8(program.wstring()));
  EXPECT_THAT(std::vector<std::string>(parsed.begin() + 1, parsed.end()),
              ElementsAreArray(arguments));
}

class LauncherTest : public testing::Test {
 protected:
  wintest::ScratchFolder scratch{L"launcher"};
  // A copy, so the test may hold it open and try to change it without touching the build.
  fs::path installer = scratch.path() / L"TALVEN setup \u2713.exe";
  fs::path output = scratch.path() / L"arguments.txt";
  void SetUp() override {
    fs::copy_file(std::filesystem::path(wintest::program_folder()) / L"args_echo.exe", installer);
  }
};

TEST_F(LauncherTest, StartsTheCheckedBytesWithSilentInstallArguments) {
  WinLauncher launcher;
  std::string checked;
  bool writable_during_check = true, deletable_during_check = true;
  const auto error = launcher.start_verified(
      installer, {to_utf8(output.wstring()), "/S", "--force-run", "two words"},
      [&](const ByteReader& read) -> std::optional<std::string> {
        checked = read_through(read);
        // While the check runs, nobody may change or remove what is being checked.
        HANDLE writer = CreateFileW(installer.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        writable_during_check = writer != INVALID_HANDLE_VALUE;
        if (writable_during_check) CloseHandle(writer);
        deletable_during_check = DeleteFileW(installer.c_str()) != 0;
        return std::nullopt;
      });
  ASSERT_EQ(error, std::nullopt) << *error;
  EXPECT_EQ(checked, read_all(installer));
  EXPECT_FALSE(writable_during_check);
  EXPECT_FALSE(deletable_during_check);
  ASSERT_TRUE(wait_for_file(output, "end\n")) << read_all(output);
  EXPECT_EQ(read_all(output), "/S\n--force-run\ntwo words\nend\n");
}

TEST_F(LauncherTest, ARefusedCheckStartsNothing) {
  WinLauncher launcher;
  const auto error = launcher.start_verified(
      installer, {to_utf8(output.wstring()), "/S"},
      [](const ByteReader&) -> std::optional<std::string> { return "signature mismatch"; });
  EXPECT_EQ(error, "signature mismatch");
  // Nothing was started: a started helper would write its file at once; the check below runs
  // one more launch with an accepting check to show the file appears when something does start.
  const auto accepted = launcher.start_verified(
      installer, {to_utf8((scratch.path() / L"second.txt").wstring()), "/S"},
      [](const ByteReader&) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_EQ(accepted, std::nullopt);
  ASSERT_TRUE(wait_for_file(scratch.path() / L"second.txt", "end\n"));
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(LauncherTest, MissingAndUnstartableFilesGiveTheirReason) {
  WinLauncher launcher;
  bool checked = false;
  const auto check = [&](const ByteReader&) -> std::optional<std::string> {
    checked = true;
    return std::nullopt;
  };
  const auto missing = launcher.start_verified(scratch.path() / L"gone.exe", {"/S"}, check);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->starts_with("cannot read ")) << *missing;
  EXPECT_FALSE(checked);

  const fs::path text = scratch.path() / L"not a program.exe";
  std::ofstream(text) << "MZ but not really";
  const auto bad = launcher.start_verified(text, {"/S"}, check);
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->starts_with("cannot start ")) << *bad;
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace talven::windows
