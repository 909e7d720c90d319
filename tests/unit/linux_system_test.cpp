// The Linux adapters' pure parts: language names from the locale variables, and the desktop
// entry that registers the link scheme.
#include "platform/linux/linux_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/linux/xdg_link_registration.h"

namespace talven::linux_platform {
namespace {

using testing::HasSubstr;

TEST(LocaleLanguages, LinuxVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> ui, locale;
  } cases[] = {
      {{{"LANGUAGE", "de_DE:en"}, {"LANG", "fr_FR.UTF-8"}}, "de_DE", "fr_FR.UTF-8"},
      {{{"LC_ALL", "uk_UA.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}},
       "uk_UA.UTF-8",
       "uk_UA.UTF-8"},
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

// The desktop entry that registers the link scheme.

TEST(LinkDesktopEntry, StartsThisProgramWithTheLink) {
  EXPECT_EQ(link_desktop_entry("/opt/talven/talven", "TALVEN", "talven"),
            "[Desktop Entry]\nType=Application\nName=TALVEN\nExec=/opt/talven/talven %u\n"
            "NoDisplay=true\nTerminal=false\nMimeType=x-scheme-handler/talven;\n");
  struct Case {
    const char* path;
    const char* exec;  // null: refused
  } cases[] = {
      {"/opt/talven-0.4.6/bin/talven", "Exec=/opt/talven-0.4.6/bin/talven %u"},
      {"/home/a b/talven", "Exec=\"/home/a b/talven\" %u"},
      {"/x/100%/talven", "Exec=\"/x/100%%/talven\" %u"},
      {"/x/$HOME`id`/t", "Exec=\"/x/\\\\$HOME\\\\`id\\\\`/t\" %u"},
      {"/x/a\"b\\c", "Exec=\"/x/a\\\\\"b\\\\\\\\c\" %u"},
      {"/x/a\nExec=evil", nullptr},
      {"/x/a\rb", nullptr},
  };
  for (const auto& c : cases) {
    const auto entry = link_desktop_entry(c.path, "TALVEN", "talven");
    if (!c.exec) {
      EXPECT_FALSE(entry) << c.path;
      continue;
    }
    ASSERT_TRUE(entry) << c.path;
    EXPECT_THAT(*entry, HasSubstr(std::string("\n") + c.exec + "\n")) << c.path;
  }
  EXPECT_FALSE(link_desktop_entry("/x/t", "TALVEN", "tal ven;x"));
}

}  // namespace
}  // namespace talven::linux_platform
