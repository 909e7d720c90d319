// The program's resources: the local pages and icon compiled into this test program from the
// same resource script as into talven.exe, and the built talven.exe's version information,
// icon sizes and manifest read back from its file.
#include "platform/windows/win_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app_info.h"
#include "test_support.h"

namespace talven::windows {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pages the Qt program serves from its resources: every one must be there, byte for byte.
TEST(WinResources, EveryLocalPageIsCompiledInWithItsBytes) {
  const fs::path pages(TALVEN_PAGES_DIR);
  for (const wchar_t* name : {L"shell.js", L"i18n.js", L"icon.png", L"prompt.html", L"prompt.js",
                              L"signin.html", L"signin.js"}) {
    SCOPED_TRACE(fs::path(name).string());
    const std::string expected = read_all(pages / name);
    ASSERT_FALSE(expected.empty());
    const auto bytes = resource_bytes(name);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expected);
  }
  // Names are looked up without regard to case, as Windows does.
  EXPECT_TRUE(resource_bytes(L"SHELL.JS"));
}

TEST(WinResources, NamesThatAreNoPageFindNothing) {
  const std::wstring hostile[] = {
      L"",
      L"missing.js",
      L"bridge.js",
      L"#1",
      L"#10",
      std::wstring(L"shell.js\0x", 10),
      L"shell.js ",
      L"../pages/shell.js",
      L"pages\\shell.js",
      std::wstring(300, L'a'),
      std::wstring(70000, L's'),
  };
  for (const std::wstring& name : hostile)
    EXPECT_EQ(resource_bytes(name), std::nullopt) << name.size();
}

TEST(WinResources, TheProgramIconAtTheAskedSize) {
  // Sizes it has and sizes the system scales, each asked twice: the second answer is the same.
  for (const int size : {16, 24, 32, 48, 20, 256, 16, 32}) {
    HICON icon = program_icon(size);
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info)) << size;
    BITMAP bitmap{};
    ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) << size;
    EXPECT_EQ(bitmap.bmWidth, size);
    EXPECT_EQ(bitmap.bmHeight, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
  }
  EXPECT_EQ(program_icon(0), nullptr);
  EXPECT_EQ(program_icon(-16), nullptr);
}

// talven.exe, built next to the tests' folder, loaded as data only.
class ProgramFile : public testing::Test {
 protected:
  // The tests are in <build>\tests\windows, the program in <build>.
  const fs::path program =
      (fs::path(wintest::program_folder()) / L"..\\..\\talven.exe").lexically_normal();
};

TEST_F(ProgramFile, VersionInformationIsTheProjectsVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0u) << program;
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const std::string file_version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                   std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                   std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(file_version, kVersion);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const auto text = [&](const wchar_t* name) -> std::wstring {
    wchar_t* value = nullptr;
    UINT chars = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &chars) ||
        value == nullptr)
      return L"(none)";
    return std::wstring(value);
  };
  const std::string narrow(kVersion);
  const std::wstring version(narrow.begin(), narrow.end());
  EXPECT_EQ(text(L"ProductVersion"), version);
  EXPECT_EQ(text(L"FileVersion"), version);
  EXPECT_EQ(text(L"ProductName"), L"TALVEN");
  EXPECT_EQ(text(L"OriginalFilename"), L"talven.exe");
}

TEST_F(ProgramFile, ManifestAndIconSizes) {
  HMODULE module = LoadLibraryExW(program.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << program;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr);
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(module, found))),
                             SizeofResource(module, found));
  EXPECT_THAT(manifest, HasSubstr(">PerMonitorV2, PerMonitor</dpiAwareness>"));
  EXPECT_THAT(manifest, HasSubstr(">true/pm</dpiAware>"));
  EXPECT_THAT(manifest,
              HasSubstr("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""));
  EXPECT_THAT(manifest, HasSubstr("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"));
  EXPECT_THAT(manifest, HasSubstr("<requestedExecutionLevel level=\"asInvoker\""));

  // The icon group: one entry per size made at build time (a width of 0 means 256).
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(module, group)));
  const DWORD group_size = SizeofResource(module, group);
  ASSERT_GE(group_size, 6u);
  const int count = bytes[4] | (bytes[5] << 8);
  ASSERT_EQ(group_size, 6u + 14u * static_cast<DWORD>(count));
  std::set<int> widths;
  for (int i = 0; i < count; ++i) {
    const int width = bytes[6 + 14 * i];
    widths.insert(width == 0 ? 256 : width);
  }
  EXPECT_EQ(widths, (std::set<int>{16, 32, 48, 256}));
  // The pages are the program's too.
  EXPECT_NE(FindResourceW(module, L"shell.js", RT_RCDATA), nullptr);
  FreeLibrary(module);
}

}  // namespace
}  // namespace talven::windows
