// The autostart entry that starts the program at sign-in on freedesktop desktops: what it says,
// when the session counts it as on, and what a switch that fails leaves behind.
#include "platform/linux/xdg_autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "shell/program_entry.h"

namespace talven::linux_platform {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class XdgAutostartTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("talven-autostart-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    write(program_, "");  // a program of this path exists, for TryExec
  }
  void TearDown() override { fs::remove_all(root_); }

  XdgAutostart autostart(std::optional<fs::path> home = std::nullopt) const {
    return XdgAutostart(home ? home : std::optional(root_ / "config"),
                        {root_ / "etc-local", root_ / "etc"}, shell::program_entry(), program_,
                        {"--background"});
  }
  fs::path user_entry() const { return root_ / "config" / "autostart" / kFile; }
  fs::path system_entry(const char* dir = "etc") const { return root_ / dir / "autostart" / kFile; }

  static constexpr const char* kFile = "app.talven.desktop.desktop";
  fs::path root_;
  const fs::path program_ = fs::temp_directory_path() /
                            ("talven-autostart-" + std::to_string(::getpid())) / "bin" / "talven";
};

TEST_F(XdgAutostartTest, OnWritesTheEntryForThisProgramAndOffRemovesIt) {
  auto entry = autostart();
  EXPECT_FALSE(entry.enabled());
  ASSERT_EQ(entry.set_enabled(true), std::nullopt);
  EXPECT_TRUE(entry.enabled());
  EXPECT_EQ(fakes::read_file(user_entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=TALVEN\n"
            "TryExec=" +
                program_.string() +
                "\n"
                "Exec=" +
                program_.string() +
                " --background\n"
                "Icon=app.talven.desktop\n"
                "Terminal=false\n");
  // On again changes nothing a session reads.
  ASSERT_EQ(entry.set_enabled(true), std::nullopt);
  EXPECT_TRUE(entry.enabled());
  ASSERT_EQ(entry.set_enabled(false), std::nullopt);
  EXPECT_FALSE(fs::exists(user_entry()));
  EXPECT_FALSE(entry.enabled());
  EXPECT_EQ(entry.set_enabled(false), std::nullopt);  // nothing to remove is no failure
}

// The Exec line is read by the session, which undoes the entry's escapes and quotes.
TEST(AutostartEntryText, QuotesAPathThatNeedsIt) {
  struct Case {
    const char* program;
    std::optional<std::string> exec;  // none: no entry can be written
  } cases[] = {
      {"/usr/bin/talven", "Exec=/usr/bin/talven --background\n"},
      {"/opt/my apps/talven", "Exec=\"/opt/my apps/talven\" --background\n"},
      {"/opt/$HOME/100%/talven", "Exec=\"/opt/\\\\$HOME/100%%/talven\" --background\n"},
      {"/opt/a\nb/talven", std::nullopt},
      {"/home/zo\xc3\xab/\xd0\x9f\xd1\x80\xd0\xbe/talven",
       "Exec=\"/home/zo\xc3\xab/\xd0\x9f\xd1\x80\xd0\xbe/talven\" --background\n"},
      {"talven", std::nullopt},  // the session's PATH is not this program's
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = autostart_entry_text(c.program, {"--background"}, shell::program_entry());
    ASSERT_EQ(text.has_value(), c.exec.has_value()) << c.program;
    if (text) {
      EXPECT_THAT(*text, HasSubstr("\n" + *c.exec)) << c.program;
    }
  }
  EXPECT_EQ(autostart_entry_text("/usr/bin/talven", {"--x\"y"}, shell::program_entry()),
            std::nullopt);
}

// Entries the person or another tool wrote: whether a session would start them.
// A path in bytes that are not UTF-8 (a folder named in a legacy encoding) cannot go into an
// entry: GLib would not read its Exec back, so the entry would never count as on. The switch is
// refused and nothing is written.
TEST_F(XdgAutostartTest, APathThatIsNotUtf8IsRefused) {
  const char* names[] = {
      "zo\xeb",            // Latin-1
      "\xff\xfe",          // never in UTF-8
      "\xc3",              // a sequence cut short
      "a\x80z",            // a lone continuation byte
      "\xc0\xaf",          // an overlong slash
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
  };
  for (const char* name : names) {
    const fs::path program = root_ / "bin" / name / "talven";
    EXPECT_EQ(autostart_entry_text(program, {"--background"}, shell::program_entry()), std::nullopt)
        << name;
    XdgAutostart entry(root_ / "config", {}, shell::program_entry(), program, {"--background"});
    EXPECT_EQ(entry.set_enabled(true),
              std::string("this program's path cannot be written in a desktop entry"))
        << name;
    EXPECT_FALSE(fs::exists(user_entry())) << name;
    EXPECT_FALSE(entry.enabled()) << name;
  }
}

// Off when the autostart folder's place is taken by a file: no entry can be there, so off has
// nothing to remove. Only when the system's entry must be hidden does the file stop the switch.
TEST_F(XdgAutostartTest, OffWithAFileWhereTheFolderWouldBe) {
  write(root_ / "config" / "autostart", "not a folder");
  auto entry = autostart();
  EXPECT_FALSE(entry.enabled());
  EXPECT_EQ(entry.set_enabled(false), std::nullopt);
  EXPECT_EQ(fakes::read_file(root_ / "config" / "autostart"), "not a folder");

  write(system_entry(), "[Desktop Entry]\nExec=/usr/bin/talven\n");
  EXPECT_TRUE(entry.enabled());
  const auto refused = entry.set_enabled(false);
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, HasSubstr("cannot make " + (root_ / "config" / "autostart").string()));
  EXPECT_TRUE(entry.enabled());
}

TEST_F(XdgAutostartTest, WhatTheSessionCountsAsOn) {
  const std::string exec = "Exec=" + program_.string() + " --background\n";
  struct Case {
    std::string text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nName=TALVEN\n" + exec, true},
      {"[Desktop Entry]\n" + exec + "Hidden=true\n", false},
      {"[Desktop Entry]\n" + exec + "Hidden=false\n", true},
      {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\n" + exec + "TryExec=/nowhere/talven\n", false},
      {"[Desktop Entry]\n" + exec + "TryExec=" + program_.string() + "\n", true},
      {"[Desktop Entry]\nName=TALVEN\n", false},  // nothing to start
      {"[Desktop Entry]\nExec=  \n", false},
      {"[Desktop Action open]\n" + exec, false},
      {"not an entry at all\n\x01\xff", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write(user_entry(), c.text);
    EXPECT_EQ(autostart().enabled(), c.on) << c.text;
  }
  fs::remove(user_entry());
  fs::create_directories(user_entry());  // a folder where the entry would be
  EXPECT_FALSE(autostart().enabled());
}

// An entry of the system's config folders starts the program for every user who has none;
// a user switches it off with an entry of their own that hides it.
TEST_F(XdgAutostartTest, TheSystemsEntryCountsUntilTheUserHidesIt) {
  write(system_entry(), "[Desktop Entry]\nType=Application\nName=TALVEN\nExec=/usr/bin/talven\n");
  auto entry = autostart();
  EXPECT_TRUE(entry.enabled());
  ASSERT_EQ(entry.set_enabled(false), std::nullopt);
  EXPECT_FALSE(entry.enabled());
  EXPECT_THAT(fakes::read_file(user_entry()), HasSubstr("\nHidden=true\n"));
  ASSERT_EQ(entry.set_enabled(true), std::nullopt);
  EXPECT_TRUE(entry.enabled());
  EXPECT_THAT(fakes::read_file(user_entry()), testing::Not(HasSubstr("Hidden")));

  // The more important folder's entry shadows the other's.
  fs::remove(user_entry());
  write(system_entry("etc-local"), "[Desktop Entry]\nExec=/usr/bin/talven\nHidden=true\n");
  EXPECT_FALSE(entry.enabled());
}

// A write that fails says why and leaves the record as the system had it.
TEST_F(XdgAutostartTest, AFailedSwitchLeavesTheRecordAsItWas) {
  // The autostart folder cannot be made: a file is in its place (as root, permissions would
  // not stop the write).
  write(root_ / "config" / "autostart", "");
  auto entry = autostart();
  const auto refused = entry.set_enabled(true);
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, HasSubstr("autostart"));
  EXPECT_FALSE(entry.enabled());

  // An entry that cannot be removed (here a folder with a file in it) is reported.
  fs::remove(root_ / "config" / "autostart");
  write(user_entry() / "x", "");
  const auto kept = entry.set_enabled(false);
  ASSERT_TRUE(kept);
  EXPECT_THAT(*kept, HasSubstr("cannot remove " + user_entry().string()));
  EXPECT_TRUE(fs::exists(user_entry() / "x"));

  XdgAutostart homeless(std::nullopt, {}, shell::program_entry(), program_, {});
  EXPECT_EQ(homeless.set_enabled(true), std::string("no config folder"));
  EXPECT_FALSE(homeless.enabled());
  XdgAutostart nameless(root_ / "config2", {}, shell::program_entry(), std::nullopt, {});
  EXPECT_EQ(nameless.set_enabled(true), std::string("cannot name this program"));
  EXPECT_FALSE(fs::exists(root_ / "config2"));
}

TEST(XdgConfigDirs, SystemFoldersMostImportantFirst) {
  struct Case {
    std::optional<std::string> value;
    std::vector<fs::path> dirs;
  } cases[] = {
      {std::nullopt, {"/etc/xdg"}},
      {"", {"/etc/xdg"}},
      {"/etc/xdg/xdg-ubuntu:/etc/xdg", {"/etc/xdg/xdg-ubuntu", "/etc/xdg"}},
      {"xdg::/etc/xdg", {"/etc/xdg"}},
  };
  for (const auto& c : cases) {
    const auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "XDG_CONFIG_DIRS") return c.value;
      return std::nullopt;
    };
    EXPECT_EQ(xdg_config_dirs(env), c.dirs) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace talven::linux_platform
