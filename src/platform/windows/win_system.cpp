#include "platform/windows/win_system.h"

#include <windows.h>
// After windows.h: the shell headers need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows/wide.h"

namespace talven::windows {

namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  // The folder may not exist yet for a new account; the callers create what they need inside.
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') out = std::filesystem::path(path);
  CoTaskMemFree(path);
  return out;
}

// LOCALE_NAME_MAX_LENGTH: the longest locale name with its terminating zero.
constexpr int kLocaleNameUnits = 85;

}  // namespace

std::optional<std::filesystem::path> KnownFolders::local_data() const {
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> KnownFolders::roaming_data() const {
  return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> KnownFolders::app_data() const {
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> KnownFolders::temp() const {
  // The per-user temporary folder: TMP, TEMP, then the profile's own (never the shared Windows
  // folder for a normal account).
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer, length));
}

std::optional<std::string> locale_name_of(unsigned long lcid) {
  wchar_t name[kLocaleNameUnits];
  // The count includes the terminating zero: 1 or less is a failure or an empty name.
  const int length = LCIDToLocaleName(lcid, name, kLocaleNameUnits, 0);
  if (length <= 1) return std::nullopt;
  return to_utf8(std::wstring_view(name, static_cast<std::size_t>(length - 1)));
}

std::optional<std::string> WinLanguages::ui_language() const {
  return locale_name_of(GetUserDefaultUILanguage());
}

std::optional<std::string> WinLanguages::locale() const {
  wchar_t name[kLocaleNameUnits];
  const int length = GetUserDefaultLocaleName(name, kLocaleNameUnits);
  if (length <= 1) return std::nullopt;
  return to_utf8(std::wstring_view(name, static_cast<std::size_t>(length - 1)));
}

}  // namespace talven::windows
