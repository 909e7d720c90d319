#pragma once
#include <functional>
#include <optional>
#include <string>

#include "platform/system.h"

namespace talven::linux_platform {

// Reads an environment variable; none when unset. Tests pass a table.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// XDG base directories: logs under the state home (~/.local/state), preferences under the config
// home (~/.config). Relative values are ignored, as the XDG rules say.
class XdgFolders final : public Folders {
 public:
  explicit XdgFolders(EnvLookup env = process_env()) : env_(std::move(env)) {}
  std::optional<std::filesystem::path> local_data() const override;
  std::optional<std::filesystem::path> roaming_data() const override;
  std::optional<std::filesystem::path> temp() const override;
  std::optional<std::filesystem::path> app_data() const override;

 private:
  std::optional<std::filesystem::path> base(const char* variable, const char* fallback) const;
  EnvLookup env_;
};

// The language names of the locale variables: the interface language is LANGUAGE's first entry,
// else LC_ALL, LC_MESSAGES, LANG; the regional format is LC_ALL, else LANG. "C" and "POSIX" (and
// empty values) name no language.
class LocaleLanguages final : public SystemLanguages {
 public:
  explicit LocaleLanguages(EnvLookup env = process_env()) : env_(std::move(env)) {}
  std::optional<std::string> ui_language() const override;
  std::optional<std::string> locale() const override;

 private:
  EnvLookup env_;
};

}  // namespace talven::linux_platform
