#pragma once
#include <optional>
#include <string>

#include "platform/system.h"

namespace talven::windows {

// The shell's known folders: logs and the web profile under the local application data,
// preferences under the roaming one, downloads in the user's temporary folder.
class KnownFolders final : public Folders {
 public:
  std::optional<std::filesystem::path> local_data() const override;
  std::optional<std::filesystem::path> roaming_data() const override;
  std::optional<std::filesystem::path> temp() const override;
  std::optional<std::filesystem::path> app_data() const override;
};

// The user's interface language (GetUserDefaultUILanguage as a locale name) and regional format
// (GetUserDefaultLocaleName).
class WinLanguages final : public SystemLanguages {
 public:
  std::optional<std::string> ui_language() const override;
  std::optional<std::string> locale() const override;
};

// The locale name of a language identifier (LCIDToLocaleName); none for an unknown one.
std::optional<std::string> locale_name_of(unsigned long lcid);

}  // namespace talven::windows
