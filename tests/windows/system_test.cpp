// Known folders, languages, the atomic file replace, thread names and the wall clock on Windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "diag/diag.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/windows/os_windows.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_system.h"
#include "test_support.h"
#include "util/json.h"

namespace talven::windows {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(KnownFolders, LocalRoamingAndTempAreTheUsersOwn) {
  const KnownFolders folders;
  const auto local = folders.local_data(), roaming = folders.roaming_data(), temp = folders.temp(),
             app = folders.app_data();
  ASSERT_TRUE(local && roaming && temp && app);
  for (const fs::path& folder : {*local, *roaming, *temp}) {
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  // The two application-data folders of the profile, not one folder twice.
  EXPECT_EQ(local->filename(), L"Local");
  EXPECT_EQ(roaming->filename(), L"Roaming");
  EXPECT_EQ(local->parent_path(), roaming->parent_path());
  EXPECT_EQ(*app, *local);
  // The temporary folder is the one of the process's own environment.
  wchar_t expected[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, expected), 0u);
  EXPECT_EQ(*temp, fs::path(expected));
}

TEST(Languages, LocaleNamesOfLanguageIdentifiers) {
  const struct {
    unsigned long lcid;
    std::optional<std::string> name;
  } cases[] = {
      {0x0409, "en-US"}, {0x0407, "de-DE"}, {0x0C07, "de-AT"},      {0x041A, "hr-HR"},
      {0x0419, "ru-RU"}, {0x0401, "ar-SA"}, {0x241A, "sr-Latn-RS"}, {0xFFFF, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_name_of(c.lcid), c.name) << std::hex << c.lcid;
}

TEST(Languages, TheUsersLanguagesAreLocaleNames) {
  const WinLanguages languages;
  const std::regex name("[a-z]{2,3}(-[A-Za-z0-9]+)*");
  const auto ui = languages.ui_language(), locale = languages.locale();
  ASSERT_TRUE(ui && locale);
  EXPECT_TRUE(std::regex_match(*ui, name)) << *ui;
  EXPECT_TRUE(std::regex_match(*locale, name)) << *locale;
  wchar_t expected[LOCALE_NAME_MAX_LENGTH];
  ASSERT_GT(GetUserDefaultLocaleName(expected, LOCALE_NAME_MAX_LENGTH), 1);
  EXPECT_EQ(*locale, to_utf8(expected));
}

TEST(ReplaceFile, WidePathsAndReplacingAnExistingFile) {
  wintest::ScratchFolder scratch(L"replace");
  // Names outside any code page: only the wide calls can reach them.
  const fs::path file =
      scratch.path() / L"Pr\u00FCfung \u2713 \u4E2D" / L"pr\u00E9f\u00E9rences.json";
  ASSERT_TRUE(os::replace_file(file, "{\"a\":1}"));
  EXPECT_EQ(read_all(file), "{\"a\":1}");
  const std::string longer(200'000, 'x');
  ASSERT_TRUE(os::replace_file(file, longer));
  EXPECT_EQ(read_all(file), longer);
  ASSERT_TRUE(os::replace_file(file, ""));
  EXPECT_EQ(read_all(file), "");
  EXPECT_FALSE(fs::exists(os::windows_detail::temporary_for(file)));
  EXPECT_THAT(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

TEST(ReplaceFile, AFailedReplaceLeavesNoTemporaryBehind) {
  wintest::ScratchFolder scratch(L"replace-fail");
  const fs::path folder = scratch.path() / L"a folder";
  fs::create_directories(folder / L"inside");
  EXPECT_FALSE(os::replace_file(folder, "text"));  // a folder cannot be replaced by a file
  EXPECT_TRUE(fs::is_directory(folder / L"inside"));
  EXPECT_FALSE(fs::exists(os::windows_detail::temporary_for(folder)));
}

// A save whose process ends between writing the temporary file and the rename leaves the earlier
// preferences whole, and the next save goes through.
TEST(ReplaceFile, SurvivesAKillBetweenWriteAndRename) {
  wintest::ScratchFolder scratch(L"killed-save");
  const fs::path file = scratch.path() / L"preferences.json";
  const std::string before = R"({"language":"de","overlayOpacity":0.8})";
  ASSERT_TRUE(os::replace_file(file, before));

  std::wstring line =
      L"\"" + (std::filesystem::path(wintest::program_folder()) / L"prefs_saver.exe").wstring() +
      L"\" \"" + file.wstring() + L"\" \"{\\\"language\\\":\\\"fr\\\"}\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  CloseHandle(process.hThread);
  fs::path marker = file;
  marker += L".written";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) Sleep(20);
  const bool paused = fs::exists(marker);
  TerminateProcess(process.hProcess, 9);
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hProcess);
  ASSERT_TRUE(paused) << "the saver never reached the rename";

  EXPECT_EQ(read_all(file), before);
  EXPECT_EQ(read_all(os::windows_detail::temporary_for(file)), R"({"language":"fr"})");
  // What the program reads at its next start.
  EXPECT_EQ(Json::parse(read_all(file))["language"], "de");

  ASSERT_TRUE(os::replace_file(file, R"({"language":"hr"})"));
  EXPECT_EQ(read_all(file), R"({"language":"hr"})");
  EXPECT_FALSE(fs::exists(os::windows_detail::temporary_for(file)));
}

TEST(PlainFile, OnlyAnOrdinaryFileByItsOwnName) {
  wintest::ScratchFolder scratch(L"plain");
  const fs::path file = scratch.path() / L"TALVEN Setup \u00E9.exe";
  std::ofstream(file, std::ios::binary) << "MZ";
  fs::create_directories(scratch.path() / L"folder");
  EXPECT_TRUE(os::is_plain_file(file));
  EXPECT_FALSE(os::is_plain_file(scratch.path() / L"folder"));
  EXPECT_FALSE(os::is_plain_file(scratch.path() / L"missing.exe"));
  // A symbolic link to the file is a reparse point of its own, never the file.
  const fs::path link = scratch.path() / L"link.exe";
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const bool made = CreateSymbolicLinkW(link.c_str(), file.c_str(), kUnprivileged) ||
                    CreateSymbolicLinkW(link.c_str(), file.c_str(), 0);
  // wine answers success and makes nothing: only a link that is there is tried.
  if (made && GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES)
    EXPECT_FALSE(os::is_plain_file(link));
  else
    std::cout << "[ SKIPPED  ] no symbolic links here\n";
}

TEST(ThreadName, LongAndNonAsciiNamesAreKeptWhole) {
  const std::string name = "talven-capture \xC3\xA9l\xC3\xA8ve long name";
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
  std::thread([&] {
    os::set_current_thread_name(name);
    PWSTR read = nullptr;
    const HRESULT result = get_description(GetCurrentThread(), &read);
    if (FAILED(result)) {
      ADD_FAILURE() << "GetThreadDescription failed: " << std::hex << result;
      return;
    }
    EXPECT_EQ(to_utf8(read), name);
    LocalFree(read);
  }).join();
}

TEST(WallClock, PreciseTimeInMillisecondsSince1970) {
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  const std::int64_t now = system_clock().wall_ms();
  const std::int64_t after = (static_cast<std::int64_t>(std::time(nullptr)) + 1) * 1000;
  EXPECT_GE(now, before);
  EXPECT_LT(now, after);
  EXPECT_EQ(std::string(diag::os_name()) + " " + std::string(diag::arch_name()), "windows x86_64");
}

}  // namespace
}  // namespace talven::windows
