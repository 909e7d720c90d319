/*
 * Picks the interface language and the regional format out of the locale environment variables,
 * passing the name on as it is written there, so "de_DE.UTF-8" keeps its encoding suffix.
 */
#include "platform/linux/linux_system.h"

namespace talven::linux_platform {

namespace {
std::optional<std::string> language_name(std::optional<std::string> value) {
  if (!value || value->empty() || *value == "C" || *value == "POSIX") return std::nullopt;
  if (value->starts_with("C.") || value->starts_with("POSIX.")) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::string> LocaleLanguages::ui_language() const {
  if (const auto list = env_("LANGUAGE"); list && !list->empty()) {
    // A colon-separated preference list; its first entry is the interface language.
    if (auto first = language_name(list->substr(0, list->find(':')))) return first;
  }
  // The first variable with a value decides, even when it names no language: LC_ALL=C with
  // LANG=de_DE gives none.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const auto value = env_(name); value && !value->empty()) return language_name(value);
  return std::nullopt;
}

std::optional<std::string> LocaleLanguages::locale() const {
  for (const char* name : {"LC_ALL", "LANG"})
    if (const auto value = env_(name); value && !value->empty()) return language_name(value);
  return std::nullopt;
}

}  // namespace talven::linux_platform
