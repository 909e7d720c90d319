// The Linux adapters' pure parts: language names from the locale variables, the desktop entry
// that registers the link scheme, and when a start writes it.
#include "platform/linux/linux_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "i18n/i18n.h"
#include "platform/linux/xdg_link_registration.h"
#include "shell/program_entry.h"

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

ProgramEntry named(std::vector<LauncherAction> actions = {}, std::string icon = {}) {
  ProgramEntry entry;
  entry.file_name = "app.talven.desktop.desktop";
  entry.product_name = "TALVEN";
  entry.actions = std::move(actions);
  entry.icon = std::move(icon);
  return entry;
}

TEST(LinkDesktopEntry, StartsThisProgramWithTheLink) {
  EXPECT_EQ(link_desktop_entry("/opt/talven/talven", "talven", named()),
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
    const auto entry = link_desktop_entry(c.path, "talven", named());
    if (!c.exec) {
      EXPECT_FALSE(entry) << c.path;
      continue;
    }
    ASSERT_TRUE(entry) << c.path;
    EXPECT_THAT(*entry, HasSubstr(std::string("\n") + c.exec + "\n")) << c.path;
  }
  EXPECT_FALSE(link_desktop_entry("/x/t", "tal ven;x", named()));
}

// Launchers and docks show the entry's actions on right-click: a desktop without a tray reaches
// the program's main items there.
TEST(LinkDesktopEntry, OffersTheActionsWithTheirNamesInEveryLanguage) {
  const std::vector<LauncherAction> actions = {
      {"open", "--open", {{"", "Open TALVEN"}, {"de", "TALVEN öffnen"}}},
      {"quit", "--quit", {{"", "Quit"}, {"sr", "Izađi"}}},
  };
  EXPECT_EQ(link_desktop_entry("/home/a b/talven", "talven", named(actions)),
            "[Desktop Entry]\nType=Application\nName=TALVEN\nExec=\"/home/a b/talven\" %u\n"
            "Terminal=false\nMimeType=x-scheme-handler/talven;\nActions=open;quit;\n"
            "\n[Desktop Action open]\nName=Open TALVEN\nName[de]=TALVEN öffnen\n"
            "Exec=\"/home/a b/talven\" --open\n"
            "\n[Desktop Action quit]\nName=Quit\nName[sr@latin]=Izađi\n"
            "Exec=\"/home/a b/talven\" --quit\n");
  // Whatever would break the entry's lines or its Exec is refused, not written.
  const std::vector<LauncherAction> malformed[] = {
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
    EXPECT_FALSE(link_desktop_entry("/x/t", "talven", named(bad))) << bad.front().id;
  // The icon is a name from the icon theme, never a path.
  EXPECT_THAT(*link_desktop_entry("/x/t", "talven", named({}, "app.talven.desktop")),
              HasSubstr("\nIcon=app.talven.desktop\n"));
  for (const char* icon : {"../../x", "/tmp/x.png", "a b", "a\nExec=x"})
    EXPECT_FALSE(link_desktop_entry("/x/t", "talven", named({}, icon))) << icon;
  // A backslash in a name is escaped as the entry rules say.
  const auto escaped =
      link_desktop_entry("/x/t", "talven", named({{"open", "--open", {{"", "a\\b"}}}}));
  ASSERT_TRUE(escaped);
  EXPECT_THAT(*escaped, HasSubstr("\nName=a\\\\b\n"));
}

// Docks match the program's windows to its entry by their class, and menus file it by category.
TEST(LinkDesktopEntry, NamesTheWindowClassAndTheMenuCategories) {
  ProgramEntry entry = named({}, "app.talven.desktop");
  entry.wm_class = "TALVEN";
  entry.categories = {"Network", "Chat"};
  EXPECT_EQ(link_desktop_entry("/usr/bin/talven", "talven", entry),
            "[Desktop Entry]\nType=Application\nName=TALVEN\nExec=/usr/bin/talven %u\n"
            "Terminal=false\nMimeType=x-scheme-handler/talven;\nIcon=app.talven.desktop\n"
            "StartupWMClass=TALVEN\nCategories=Network;Chat;\n");
  struct Case {
    const char* wm_class;
    std::vector<std::string> categories;
  } malformed[] = {
      {"TALVEN\nExec=evil", {}}, {"", {"Network;Exec=evil"}}, {"", {"Net work"}}, {"", {""}}};
  for (const auto& c : malformed) {
    entry.wm_class = c.wm_class;
    entry.categories = c.categories;
    EXPECT_FALSE(link_desktop_entry("/usr/bin/talven", "talven", entry)) << c.wm_class;
  }
}

// What both the program and the package's build write: the launcher actions named in every
// interface language, and the window class Qt gives TALVEN's windows (xprop WM_CLASS on the
// running program shows "talven", "TALVEN").
TEST(TalvenProgramEntry, ActionsInEveryLanguageAndTheWindowClass) {
  const ProgramEntry entry = shell::program_entry();
  EXPECT_EQ(entry.file_name, "app.talven.desktop.desktop");
  EXPECT_EQ(entry.icon, "app.talven.desktop");
  EXPECT_EQ(entry.wm_class, "TALVEN");
  std::vector<std::string> actions;
  for (const LauncherAction& action : entry.actions) {
    actions.push_back(action.id + " " + action.argument);
    ASSERT_EQ(action.names.size(), i18n::kLangCount) << action.id;
    std::map<std::string, std::string> by_code(action.names.begin(), action.names.end());
    EXPECT_EQ(action.names.front().first, "") << action.id;
    EXPECT_EQ(by_code.count("sr"), 1u) << action.id;
  }
  EXPECT_THAT(actions, testing::ElementsAre("open --open", "signin --sign-in",
                                            "overlay --toggle-overlay", "quit --quit"));
  const std::map<std::string, std::string> open_names(entry.actions[0].names.begin(),
                                                      entry.actions[0].names.end());
  EXPECT_EQ(open_names.at("de"), "TALVEN öffnen");
  // Nothing in it is refused: the build's entry tool and the program both write it, with
  // Serbian under the desktop's own tag for its Latin script.
  const auto written = link_desktop_entry("/usr/bin/talven", "talven", entry);
  ASSERT_TRUE(written);
  EXPECT_THAT(*written, HasSubstr("\nName[sr@latin]="));
  EXPECT_THAT(*written, testing::Not(HasSubstr("\nName[sr]=")));
}

TEST(XdgDataDirs, SystemFoldersMostImportantFirst) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::filesystem::path> dirs;
  } cases[] = {
      {std::nullopt, {"/usr/local/share/", "/usr/share/"}},
      {"", {"/usr/local/share/", "/usr/share/"}},
      {"/opt/x/share:/usr/share", {"/opt/x/share", "/usr/share"}},
      {"share::/usr/share", {"/usr/share"}},  // relative and empty parts are ignored
  };
  for (const auto& c : cases) {
    const auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "XDG_DATA_DIRS") return c.value;
      return std::nullopt;
    };
    EXPECT_EQ(xdg_data_dirs(env), c.dirs) << c.value.value_or("(unset)");
  }
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// An installed program relies on the system's entry; one run from elsewhere writes its own. Either
// takes the scheme's links only when nobody has them or they are its own already. The program is
// this test binary, whose path the system entries below name ("{self}").
TEST(XdgLinkRegistration, InstalledOrNotAndWhoseHandler) {
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string ours =
      "[Desktop Entry]\nType=Application\nName=TALVEN\nExec={self} %u\n"
      "MimeType=x-scheme-handler/talven;\n";
  const std::string other_program =
      "[Desktop Entry]\nExec=/opt/old/talven %u\nMimeType=x-scheme-handler/talven;\n";
  const std::string own = "app.talven.desktop.desktop\n";
  enum Runs { kNothing, kQuery, kQueryAndDefault };  // what is asked of xdg-mime
  struct Case {
    const char* what;
    std::vector<std::string> system;   // our entry in the first and second system folder, if any
    bool has_home;                     // the user's data folder is known
    std::optional<std::string> query;  // `xdg-mime query default`'s answer; none: it fails
    bool default_works;                // `xdg-mime default` succeeds
    bool user_entry;                   // a per-user entry and icon are written
    Runs runs;
    const char* error;  // part of the error; none when null
  } cases[] = {
      {"build folder, no handler", {"", ""}, true, "", true, true, kQueryAndDefault, nullptr},
      {"build folder, its entry has the links", {"", ""}, true, own, true, true, kQuery, nullptr},
      {"build folder, another's handler",
       {"", ""},
       true,
       "other.desktop\n",
       true,
       true,
       kQuery,
       "other.desktop"},
      {"build folder, xdg-mime missing",
       {"", ""},
       true,
       std::nullopt,
       false,
       true,
       kQueryAndDefault,
       "xdg-mime default failed"},
      {"build folder, no data folder",
       {"", ""},
       false,
       "",
       true,
       false,
       kNothing,
       "no data folder"},
      {"installed, no handler", {ours, ""}, true, "", true, false, kQueryAndDefault, nullptr},
      {"installed, no data folder", {ours, ""}, false, "", true, false, kQueryAndDefault, nullptr},
      {"installed, its entry has the links", {ours, ""}, true, own, true, false, kQuery, nullptr},
      {"installed in the second folder, another's handler",
       {"", ours},
       true,
       "other.desktop",
       true,
       false,
       kQuery,
       "other.desktop"},
      {"installed at a path with a space, through a link",
       {"{written}", ""},
       true,
       own,
       true,
       false,
       kQuery,
       nullptr},
      {"the first folder's entry is another program's",
       {other_program, ours},
       true,
       own,
       true,
       true,
       kQuery,
       nullptr},
      {"the system entry is hidden",
       {ours + "Hidden=true\n", ""},
       true,
       own,
       true,
       true,
       kQuery,
       nullptr},
      {"the system entry does not take the scheme",
       {"[Desktop Entry]\nExec={self} %u\nMimeType=text/plain;\n", ""},
       true,
       own,
       true,
       true,
       kQuery,
       nullptr},
      {"the system entry names the program without a folder",
       {"[Desktop Entry]\nExec={name} %u\nMimeType=x-scheme-handler/talven;\n", ""},
       true,
       own,
       true,
       true,
       kQuery,
       nullptr},
      {"only an action's Exec names this program",
       {other_program + "Actions=open;\n\n[Desktop Action open]\nExec={self} --open\n", ""},
       true,
       own,
       true,
       true,
       kQuery,
       nullptr},
  };
  const std::string png = "\x89PNG icon";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeFolders folders;
    const fs::path data = folders.root / "data";
    const std::vector<fs::path> data_dirs = {folders.root / "sys0", folders.root / "sys1"};
    // A program reached through a link in a folder with a space, its entry written as the
    // program writes entries.
    const fs::path link = folders.root / "a b" / "talven";
    fs::create_directories(link.parent_path());
    fs::create_symlink(self, link);
    for (std::size_t i = 0; i < c.system.size(); ++i) {
      if (c.system[i].empty()) continue;
      std::string text = c.system[i] == "{written}"
                             ? *link_desktop_entry(link, "talven", shell::program_entry())
                             : c.system[i];
      replace_all(text, "{self}", self.string());
      replace_all(text, "{name}", self.filename().string());
      fs::create_directories(data_dirs[i] / "applications");
      std::ofstream(data_dirs[i] / "applications" / "app.talven.desktop.desktop") << text;
    }
    std::vector<std::vector<std::string>> calls;
    const RunHelper fake_xdg_mime = [&](const std::vector<std::string>& arguments) {
      calls.push_back(arguments);
      if (arguments.at(1) == "query") return c.query;
      return c.default_works ? std::optional<std::string>("") : std::nullopt;
    };
    XdgLinkRegistration registration(c.has_home ? std::optional(data) : std::nullopt, data_dirs,
                                     shell::program_entry(), png, fake_xdg_mime);

    const auto error = registration.register_scheme("talven");

    if (c.error) {
      EXPECT_THAT(error.value_or("(none)"), HasSubstr(c.error));
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
    const fs::path icon =
        data / "icons" / "hicolor" / "256x256" / "apps" / "app.talven.desktop.png";
    if (c.user_entry) {
      EXPECT_EQ(read_file(data / "applications" / "app.talven.desktop.desktop"),
                link_desktop_entry(self, "talven", shell::program_entry()));
      EXPECT_EQ(read_file(icon), png);
    } else {
      EXPECT_FALSE(fs::exists(data)) << "nothing is written per user";
    }
    std::vector<std::vector<std::string>> expected_calls;
    if (c.runs != kNothing)
      expected_calls.push_back({"xdg-mime", "query", "default", "x-scheme-handler/talven"});
    if (c.runs == kQueryAndDefault)
      expected_calls.push_back(
          {"xdg-mime", "default", "app.talven.desktop.desktop", "x-scheme-handler/talven"});
    EXPECT_EQ(calls, expected_calls);
  }
}

}  // namespace
}  // namespace talven::linux_platform
