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
            "Terminal=false\nMimeType=x-scheme-handler/talven;\n");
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

// Launchers and docks show the entry's actions on right-click: a desktop without a tray reaches
// the program's main items there.
TEST(LinkDesktopEntry, OffersTheActionsWithTheirNamesInEveryLanguage) {
  const std::vector<DesktopAction> actions = {
      {"open", "--open", {{"", "Open TALVEN"}, {"de", "TALVEN öffnen"}}},
      {"quit", "--quit", {{"", "Quit"}, {"sr@latin", "Izađi"}}},
  };
  EXPECT_EQ(link_desktop_entry("/home/a b/talven", "TALVEN", "talven", actions),
            "[Desktop Entry]\nType=Application\nName=TALVEN\nExec=\"/home/a b/talven\" %u\n"
            "Terminal=false\nMimeType=x-scheme-handler/talven;\nActions=open;quit;\n"
            "\n[Desktop Action open]\nName=Open TALVEN\nName[de]=TALVEN öffnen\n"
            "Exec=\"/home/a b/talven\" --open\n"
            "\n[Desktop Action quit]\nName=Quit\nName[sr@latin]=Izađi\n"
            "Exec=\"/home/a b/talven\" --quit\n");
  // Whatever would break the entry's lines or its Exec is refused, not written.
  const std::vector<DesktopAction> malformed[] = {
      {{"op en", "--open", {{"", "Open"}}}},
      {{"open]\n[x", "--open", {{"", "Open"}}}},
      {{"open", "--open; rm -rf ~", {{"", "Open"}}}},
      {{"open", "-o", {{"", "Open"}}}},
      {{"open", "--open", {}}},
      {{"open", "--open", {{"de", "Öffnen"}}}},  // no default name
      {{"open", "--open", {{"", "Open\nExec=evil"}}}},
      {{"open", "--open", {{"", "Open"}, {"de]=x\nExec", "Öffnen"}}}},
  };
  for (const auto& bad : malformed)
    EXPECT_FALSE(link_desktop_entry("/x/t", "TALVEN", "talven", bad)) << bad.front().id;
  // The icon is a name from the icon theme, never a path.
  EXPECT_THAT(*link_desktop_entry("/x/t", "TALVEN", "talven", {}, "app.talven.desktop"),
              HasSubstr("\nIcon=app.talven.desktop\n"));
  for (const char* icon : {"../../x", "/tmp/x.png", "a b", "a\nExec=x"})
    EXPECT_FALSE(link_desktop_entry("/x/t", "TALVEN", "talven", {}, icon)) << icon;
  // A backslash in a name is escaped as the entry rules say.
  const auto escaped =
      link_desktop_entry("/x/t", "TALVEN", "talven", {{"open", "--open", {{"", "a\\b"}}}});
  ASSERT_TRUE(escaped);
  EXPECT_THAT(*escaped, HasSubstr("\nName=a\\\\b\n"));
}

}  // namespace
}  // namespace talven::linux_platform
