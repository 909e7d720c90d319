#include <cstdlib>

#include "platform/linux/linux_system.h"

namespace talven::linux_platform {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> XdgFolders::base(const char* variable,
                                                      const char* fallback) const {
  if (const auto value = env_(variable); value && !value->empty() && value->front() == '/')
    return std::filesystem::path(*value);
  if (const auto home = env_("HOME"); home && !home->empty() && home->front() == '/')
    return std::filesystem::path(*home) / fallback;
  return std::nullopt;
}

std::optional<std::filesystem::path> XdgFolders::local_data() const {
  return base("XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> XdgFolders::roaming_data() const {
  return base("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> XdgFolders::app_data() const {
  return base("XDG_DATA_HOME", ".local/share");
}

// The user's own cache folder rather than /tmp: the temporary folder of a Windows user is
// private to that user, while /tmp is shared by everyone on the machine, so another account could
// plant a link at the path where an installer is about to be written.
std::optional<std::filesystem::path> XdgFolders::temp() const {
  return base("XDG_CACHE_HOME", ".cache");
}

}  // namespace talven::linux_platform
