#include "platform/windows/win_window_list.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "platform/windows/wide.h"
#include "test_support.h"

namespace talven::windows {
namespace {

using wintest::wait_until;

const WindowEntry* find_title(const std::vector<WindowEntry>& entries, const std::string& title) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const WindowEntry& e) { return e.title == title; });
  return it == entries.end() ? nullptr : &*it;
}

// Zoom.exe (built from zoom_window.cpp) beside this test program, started and ended by the test.
class ZoomProcess {
 public:
  ZoomProcess() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring line = L"\"" + wintest::program_folder() + L"Zoom.exe\"";
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process_)) {
      CloseHandle(process_.hThread);
    }
  }
  ~ZoomProcess() { end(); }
  bool started() const { return process_.hProcess != nullptr; }
  void end() {
    if (process_.hProcess == nullptr) return;
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hProcess);
    process_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION process_{};
};

TEST(WinWindowList, FindsAnotherProgramsVisibleWindowWithItsExactFileName) {
  ZoomProcess zoom;
  ASSERT_TRUE(zoom.started()) << "Zoom.exe must be built beside the test program";
  WinWindowList list;
  std::vector<WindowEntry> entries;
  ASSERT_TRUE(wait_until([&] {
    entries = list.enumerate();
    return find_title(entries, "Zoom Meeting") != nullptr;
  })) << "the Zoom Meeting window never appeared";
  const WindowEntry* meeting = find_title(entries, "Zoom Meeting");
  EXPECT_EQ(meeting->process_file, "Zoom.exe");
  EXPECT_TRUE(meeting->visible);
  // The helper's second window exists but was never shown.
  EXPECT_EQ(find_title(entries, "Zoom Meeting (hidden)"), nullptr);
  for (const WindowEntry& e : entries) {
    EXPECT_TRUE(e.visible) << e.title;
    EXPECT_FALSE(e.title.empty());
    EXPECT_EQ(e.process_file.find('\\'), std::string::npos) << e.process_file;
  }

  zoom.end();
  EXPECT_TRUE(wait_until([&] { return find_title(list.enumerate(), "Zoom Meeting") == nullptr; }))
      << "the window outlived its process";
}

TEST(WinWindowList, TitlesAreDecodedLossilyAndOwnWindowsCarryThisProgramsName) {
  struct Case {
    const wchar_t* title;
    const char* expected;
  };
  const Case cases[] = {
      {L"Zoom \xD800 Meeting", "Zoom \xEF\xBF\xBD Meeting"},        // lone high surrogate
      {L"Reuni\x00F3n \xDC00", "Reuni\xC3\xB3n \xEF\xBF\xBD"},      // lone low surrogate at the end
      {L"Meet \xD83D\xDE00 - abc", "Meet \xF0\x9F\x98\x80 - abc"},  // a proper pair stays
  };
  wchar_t own_path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, own_path, MAX_PATH);
  const std::wstring own(own_path, n);
  const std::string own_file = to_utf8(own.substr(own.find_last_of(L'\\') + 1));

  WinWindowList list;
  for (const Case& c : cases) {
    wintest::SolidWindow window(c.title, {10, 10, 60, 60}, RGB(1, 2, 3));
    ASSERT_NE(window.handle(), nullptr);
    std::vector<WindowEntry> entries;
    EXPECT_TRUE(wait_until([&] {
      entries = list.enumerate();
      return find_title(entries, c.expected) != nullptr;
    })) << "no window titled "
        << c.expected;
    if (const WindowEntry* e = find_title(entries, c.expected)) {
      EXPECT_EQ(e->process_file, own_file);
    }
  }
}

TEST(WinWindowList, LeavesOutUntitledWindows) {
  wintest::SolidWindow untitled(L"", {10, 10, 60, 60}, RGB(1, 2, 3));
  wintest::SolidWindow titled(L"talven titled marker", {70, 10, 120, 60}, RGB(1, 2, 3));
  ASSERT_NE(untitled.handle(), nullptr);
  WinWindowList list;
  std::vector<WindowEntry> entries;
  ASSERT_TRUE(wait_until([&] {
    entries = list.enumerate();
    return find_title(entries, "talven titled marker") != nullptr;
  }));
  EXPECT_EQ(find_title(entries, ""), nullptr);
}

}  // namespace
}  // namespace talven::windows
