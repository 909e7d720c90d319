// Start at sign-in through the user's Run key, read back from the registry: the value the
// program and the installer write, the system's own switch beside it, and a refused write.
#include "platform/windows/win_autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/wide.h"

namespace talven::windows {
namespace {

using testing::HasSubstr;

std::optional<std::wstring> string_value(const std::wstring& key, const std::wstring& name) {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_ANY, &type, buffer,
                   &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  return std::wstring(buffer);
}

bool value_exists(const std::wstring& key, const std::wstring& name) {
  return RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_ANY, nullptr, nullptr,
                      nullptr) == ERROR_SUCCESS;
}

void set_value(const std::wstring& key, const std::wstring& name, DWORD type,
               const std::vector<BYTE>& data) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), type, data.data(),
                            static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
}

std::vector<BYTE> bytes_of(const std::wstring& text) {
  const auto* begin = reinterpret_cast<const BYTE*>(text.c_str());
  return {begin, begin + (text.size() + 1) * sizeof(wchar_t)};
}

class WinAutostartTest : public testing::Test {
 protected:
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, test_name_.c_str());
  }
  WinAutostart autostart() const {
    return WinAutostart(L"TALVEN", {"--background"}, program_, HKEY_CURRENT_USER, run_, approved_);
  }

  const std::wstring root_ = L"Software\\TalvenTest-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring run_ = root_ + L"\\Run";
  const std::wstring approved_ = root_ + L"\\StartupApproved\\Run";
  const std::wstring test_name_ = L"TALVEN-test-" + std::to_wstring(GetCurrentProcessId());
  const std::filesystem::path program_ =
      L"C:\\Users\\a\\AppData\\Local\\Programs\\TALVEN\\talven.exe";
  const std::wstring command_ =
      L"\"C:\\Users\\a\\AppData\\Local\\Programs\\TALVEN\\talven.exe\" --background";
};

TEST_F(WinAutostartTest, TheRunValueIsWrittenReadBackAndRemoved) {
  auto entry = autostart();
  EXPECT_FALSE(entry.enabled());
  ASSERT_EQ(entry.set_enabled(true), std::nullopt);
  EXPECT_EQ(string_value(run_, L"TALVEN"), command_);
  EXPECT_TRUE(entry.enabled());
  ASSERT_EQ(entry.set_enabled(false), std::nullopt);
  EXPECT_FALSE(value_exists(run_, L"TALVEN"));
  EXPECT_FALSE(entry.enabled());
  EXPECT_EQ(entry.set_enabled(false), std::nullopt);  // nothing to remove is no failure
}

// The user's own Run key, as sign-in reads it, under a name of the test's own.
TEST_F(WinAutostartTest, TheUsersRunKeyByDefault) {
  WinAutostart entry(test_name_, {"--background"}, program_);
  ASSERT_EQ(entry.set_enabled(true), std::nullopt);
  EXPECT_EQ(string_value(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", test_name_),
            command_);
  EXPECT_TRUE(entry.enabled());
  ASSERT_EQ(entry.set_enabled(false), std::nullopt);
  EXPECT_FALSE(value_exists(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", test_name_));
}

// What Settings or Task Manager leave beside the value, and values another tool wrote.
TEST_F(WinAutostartTest, TheSystemsSwitchDecides) {
  struct Case {
    const char* what;
    std::optional<std::vector<BYTE>> approval;
    bool on;
  } cases[] = {
      {"no switch", std::nullopt, true},
      {"switched on", std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"switched off", std::vector<BYTE>{3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4}, false},
      {"switched off, short", std::vector<BYTE>{3}, false},
      {"an empty switch", std::vector<BYTE>{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
    set_value(run_, L"TALVEN", REG_SZ, bytes_of(command_));
    if (c.approval) set_value(approved_, L"TALVEN", REG_BINARY, *c.approval);
    EXPECT_EQ(autostart().enabled(), c.on);
  }
  // Switched off in Settings, on again from the tray: the switch no longer holds it back.
  RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
  set_value(run_, L"TALVEN", REG_SZ, bytes_of(L"\"C:\\old\\talven.exe\" --background"));
  set_value(approved_, L"TALVEN", REG_BINARY, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto entry = autostart();
  ASSERT_EQ(entry.set_enabled(true), std::nullopt);
  EXPECT_TRUE(entry.enabled());
  EXPECT_EQ(string_value(run_, L"TALVEN"), command_);
  EXPECT_FALSE(value_exists(approved_, L"TALVEN"));

  const struct {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
  } others[] = {
      {"an empty command", REG_SZ, bytes_of(L"")},
      {"a number", REG_DWORD, {1, 0, 0, 0}},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
    set_value(run_, L"TALVEN", other.type, other.data);
    EXPECT_FALSE(autostart().enabled());
  }
}

TEST_F(WinAutostartTest, ARegistryThatRefusesIsReportedAndNothingChanges) {
  // A key that lives in memory only may have no lasting keys under it: the registry refuses
  // the Run key there.
  HKEY volatile_key = nullptr;
  const std::wstring in_memory = root_ + L"\\InMemory";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, in_memory.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &volatile_key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(volatile_key);
  WinAutostart entry(L"TALVEN", {"--background"}, program_, HKEY_CURRENT_USER, in_memory + L"\\Run",
                     in_memory + L"\\Approved");
  const auto answer = entry.set_enabled(true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer, HasSubstr("the registry refused " + to_utf8(in_memory) + "\\Run: "));
  EXPECT_FALSE(entry.enabled());

  WinAutostart nameless(L"TALVEN", {"--background"}, std::filesystem::path(), HKEY_CURRENT_USER,
                        run_, approved_);
  EXPECT_EQ(nameless.set_enabled(true), std::string("cannot name this program"));
  EXPECT_FALSE(value_exists(run_, L"TALVEN"));
}

TEST(RunCommand, TheQuotedPathThenTheArguments) {
  EXPECT_EQ(run_command(L"C:\\Program Files\\TALVEN\\talven.exe", {"--background"}),
            L"\"C:\\Program Files\\TALVEN\\talven.exe\" --background");
  EXPECT_EQ(run_command(L"C:\\T\\talven.exe", {}), L"\"C:\\T\\talven.exe\"");
}

}  // namespace
}  // namespace talven::windows
