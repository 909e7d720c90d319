#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/linux/linux_system.h"

namespace talven::linux_platform {
namespace {

TEST(LocaleLanguages, LinuxVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> ui, locale;
  } cases[] = {
      {{{"LANGUAGE", "de_DE:en"}, {"LANG", "fr_FR.UTF-8"}}, "de_DE", "fr_FR.UTF-8"},
      {{{"LC_ALL", "uk_UA.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}},
       "uk_UA.UTF-8", "uk_UA.UTF-8"},
      {{{"LC_MESSAGES", "pt_BR"}, {"LANG", "C"}}, "pt_BR", std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt, std::nullopt},
      {{{"LANGUAGE", ""}, {"LANG", "hr_HR"}}, "hr_HR", "hr_HR"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto env = [&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    linux_platform::LocaleLanguages langs(env);
    EXPECT_EQ(langs.ui_language(), c.ui);
    EXPECT_EQ(langs.locale(), c.locale);
  }
}

}  // namespace
}  // namespace talven::linux_platform
