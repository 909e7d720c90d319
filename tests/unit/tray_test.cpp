// The tray menu, its items, the global shortcuts' handler and sign-in by pasted link.
#include "shell/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "fakes/fakes.h"
#include "i18n/i18n.h"
#include "prefs/preferences.h"
#include "shell/app.h"
#include "shell/deep_link.h"
#include "unit/app_fixture.h"

namespace talven::shell {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_app::AppTest;

// One menu line: "id|kind|text|checked|enabled|accelerator", submenu entries indented.
void describe(const std::vector<MenuItem>& items, const std::string& indent,
              std::vector<std::string>& out) {
  // An item's own line comes first and its submenu lines follow directly, two spaces deeper.
  // Positions in the flattened result therefore count the submenu entries too, unlike positions in
  // the menu itself.
  for (const MenuItem& i : items) {
    const char* kind = i.kind == MenuItemKind::Normal    ? "normal"
                       : i.kind == MenuItemKind::Check   ? "check"
                       : i.kind == MenuItemKind::Submenu ? "submenu"
                                                         : "separator";
    // Fields without a value stay empty but keep their bars, so a separator reads
    // "|separator||-|on|" and the version line, which has no id, begins with a bar.
    out.push_back(indent + i.id + "|" + kind + "|" + i.text + "|" + (i.checked ? "x" : "-") + "|" +
                  (i.enabled ? "on" : "off") + "|" + i.accelerator);
    describe(i.submenu, indent + "  ", out);
  }
}
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  describe(items, "", out);
  return out;
}

// The language's enum value is the index into the table, so the table has to keep the order of the
// enum.
const i18n::UiTexts& texts_of(i18n::Lang lang) { return i18n::kUiTexts[static_cast<int>(lang)]; }

TEST(TrayMenu, FirstStartInEnglish) {
  TrayView view;  // the defaults of a first start: no overlay yet
  view.version = "0.4.6";
  EXPECT_THAT(
      lines(tray_menu_items(view, texts_of(i18n::Lang::En))),
      ElementsAre("open|normal|Open TALVEN|-|on|", "signin|normal|Sign in with a link...|-|on|",
                  "|separator||-|on|", "overlay|normal|Show overlay|-|on|Ctrl+Shift+O",
                  "click-through|check|Click through overlay|-|off|Ctrl+Shift+T",
                  "|submenu|Overlay see-through|-|on|", "  opacity-100|check|Solid|-|on|",
                  "  opacity-85|check|85%|-|on|", "  opacity-75|check|75%|x|on|",
                  "  opacity-60|check|60%|-|on|",
                  "hide|check|Hide TALVEN from screen sharing|x|on|",
                  "capture|check|Allow call audio and screen|-|on|",
                  "call-sound|check|Only the call's sound|x|on|",
                  "autostart|check|Start at sign-in|-|on|", "|separator||-|on|",
                  "updates|normal|Check for updates...|-|on|", "|normal|Version 0.4.6|-|off|",
                  "|separator||-|on|", "quit|normal|Quit|-|on|"));
}

TEST(TrayMenu, VisibleOverlayInGerman) {
  TrayView view{.overlay_exists = true,
                .overlay_visible = true,
                .click_through = true,
                .overlay_opacity = 1.0,
                .hide_from_capture = false,
                .capture_allowed = true,
                .call_sound_only = false,
                .start_at_sign_in = true,
                .version = "0.4.6"};
  EXPECT_THAT(
      lines(tray_menu_items(view, texts_of(i18n::Lang::De))),
      ElementsAre("open|normal|TALVEN öffnen|-|on|",
                  "signin|normal|Mit einem Link anmelden...|-|on|", "|separator||-|on|",
                  "overlay|normal|Overlay ausblenden|-|on|Ctrl+Shift+O",
                  "click-through|check|Klicks durch das Overlay lassen|x|on|Ctrl+Shift+T",
                  "|submenu|Transparenz des Overlays|-|on|", "  opacity-100|check|Deckend|x|on|",
                  "  opacity-85|check|85%|-|on|", "  opacity-75|check|75%|-|on|",
                  "  opacity-60|check|60%|-|on|",
                  "hide|check|TALVEN beim Bildschirmteilen ausblenden|-|on|",
                  "capture|check|Gesprächs-Audio und Bildschirm erlauben|x|on|",
                  "call-sound|check|Nur den Ton des Anrufs|-|on|",
                  "autostart|check|Beim Anmelden am Computer starten|x|on|", "|separator||-|on|",
                  "updates|normal|Nach Updates suchen...|-|on|", "|normal|Version 0.4.6|-|off|",
                  "|separator||-|on|", "quit|normal|Beenden|-|on|"));
}

// Where windows cannot be kept out of screen sharing, the item never claims they are: greyed,
// unchecked whatever is stored, with the reason in the person's language.
TEST(TrayMenu, HidingThatCannotWorkIsGreyedWithItsReason) {
  struct Case {
    i18n::Lang lang;
    bool stored;
    const char* line;
  } cases[] = {
      {i18n::Lang::En, true, "hide|check|Hide TALVEN from screen sharing (not possible on this desktop)|-|off|"},
      {i18n::Lang::En, false, "hide|check|Hide TALVEN from screen sharing (not possible on this desktop)|-|off|"},
      {i18n::Lang::Fr, true, "hide|check|Masquer TALVEN du partage d'écran (impossible sur ce bureau)|-|off|"},
  };
  for (const auto& c : cases) {
    TrayView view;
    view.hide_from_capture = c.stored;
    view.can_hide_from_capture = false;
    const auto menu = lines(tray_menu_items(view, texts_of(c.lang)));
    EXPECT_EQ(menu.at(10), c.line);
    EXPECT_EQ(menu.size(), 19u);
  }
}

// The opacity is turned into whole percent before it is compared with the levels: 0.604 becomes
// 60, 0.846 becomes 85 and 0.7549 becomes 75. A value between the levels, such as 0.7, checks
// nothing. Values out of range are not pulled to the nearest level here, so 3.0 does not check
// "Solid".
TEST(TrayMenu, SeeThroughCheckFollowsTheRoundedOpacity) {
  struct Case {
    double opacity;
    const char* checked;  // empty: none
  } cases[] = {{0.6, "opacity-60"}, {0.604, "opacity-60"}, {0.846, "opacity-85"},  {0.4, ""},
               {0.7, ""},           {1.0, "opacity-100"},  {0.7549, "opacity-75"}, {3.0, ""},
               {-1.0, ""}};
  for (const auto& c : cases) {
    TrayView view;
    view.overlay_opacity = c.opacity;
    std::string checked;
    const auto menu = tray_menu_items(view, texts_of(i18n::Lang::En));
    // Here the index refers to the menu itself, where the submenu is the sixth top-level entry.
    // The ids of all checked levels are joined, so two checks at once would fail the comparison as
    // well.
    for (const auto& item : menu[5].submenu)
      if (item.checked) checked += item.id;
    EXPECT_EQ(checked, c.checked) << c.opacity;
  }
}

// The number after the prefix may have one plus sign and leading zeros, up to three digits, and
// must lie between 0 and 255. So "opacity-007" gives 7, while "opacity-0060" and "opacity-256"
// give nothing. Spaces, a minus sign, trailing letters and digits of other scripts are refused,
// and the prefix must match in case. Whether a level is sensible is not decided here: 0 and 255
// pass.
TEST(TrayMenu, OpacityIds) {
  struct Case {
    const char* id;
    std::optional<int> level;
  } cases[] = {{"opacity-60", 60},   {"opacity-+60", 60},  {"opacity-0", 0},
               {"opacity-255", 255}, {"opacity-007", 7},   {"opacity-256", {}},
               {"opacity--1", {}},   {"opacity-", {}},     {"opacity-6x", {}},
               {"opacity-+", {}},    {"opacity-++6", {}},  {"opacity- 6", {}},
               {"opacity-6 ", {}},   {"opacity-0060", {}}, {"opacity-99999999999", {}},
               {"Opacity-60", {}},   {"opacity60", {}},    {"", {}},
               {"opacity-٦٠", {}}};
  for (const auto& c : cases) EXPECT_EQ(opacity_level_of(c.id), c.level) << c.id;
}

// ---------------------------------------------------------------------------------------------
// The tray and the shortcuts in the whole program, on fakes.

class TrayTest : public AppTest {
 protected:
  std::vector<std::string> acted;
  // Owners that record what they are asked, in place of the overlay, hiding, consent and updates.
  void record_owners() {
    TrayOwners& o = app->tray().owners();
    o.toggle_overlay = [this] { acted.push_back("toggle_overlay"); };
    o.set_click_through = [this](bool on) {
      acted.push_back("click_through " + std::to_string(on));
    };
    o.set_overlay_opacity = [this](int v) { acted.push_back("opacity " + std::to_string(v)); };
    o.set_hidden_from_capture = [this](bool on) { acted.push_back("hide " + std::to_string(on)); };
    o.set_capture_allowed = [this](bool on) { acted.push_back("capture " + std::to_string(on)); };
    o.set_call_sound_only = [this](bool on) { acted.push_back("call_sound " + std::to_string(on)); };
    o.check_updates = [this] { acted.push_back("check_updates"); };
  }
  void start() {
    ASSERT_FALSE(app->start_up());
    main_page_committed();
    ui.run_all();
    desktop.calls();
  }
  // Chooses a menu item the way the tray reports it: on the UI thread.
  void choose(const std::string& id) {
    ASSERT_TRUE(tray.item_handler);
    tray.item_handler(id);
    ui.run_all();
  }
  // The main page listens to `event`.
  void listen(const std::string& event) {
    page_sends("main", "https://www.talven.app/",
               {{"id", 900}, {"op", "listen"}, {"event", event}});
  }
  bool checked(const std::string& id) {
    const MenuItem* item = tray.item(id);
    EXPECT_TRUE(item) << id;
    return item && item->checked;
  }
  bool enabled(const std::string& id) {
    const MenuItem* item = tray.item(id);
    EXPECT_TRUE(item) << id;
    return item && item->enabled;
  }
  std::string item_text(const std::string& id) { return tray.item(id) ? tray.item(id)->text : ""; }
  std::size_t calls_of(const std::string& call) {
    const auto calls = desktop.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

TEST_F(TrayTest, StartUpShowsTheIconWithTheMenuOfTheState) {
  start();
  const auto logged = log_lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "system tray: XEmbed"), 1);
  EXPECT_EQ(tray.id, "talven");
  EXPECT_EQ(tray.tooltip, "TALVEN");
  EXPECT_EQ(tray.menu.size(), 19u - 4u);  // 15 entries, the 4 levels inside the submenu
  EXPECT_FALSE(enabled("click-through"));
  EXPECT_TRUE(checked("opacity-75"));

  // The overlay exists and is visible: the menu built next says so.
  WindowOptions overlay;
  overlay.label = "overlay";
  desktop.create_window(overlay);
  app->refresh_tray_menu();
  ui.run_all();
  EXPECT_EQ(item_text("overlay"), "Hide overlay");
  EXPECT_TRUE(enabled("click-through"));
  desktop.hide("overlay");
  app->refresh_tray_menu();
  ui.run_all();
  EXPECT_EQ(item_text("overlay"), "Show overlay");
  EXPECT_TRUE(enabled("click-through"));
}

TEST_F(TrayTest, ShortcutsAreRegisteredInOrderAndARefusalIsOneLine) {
  // The refused key is the middle one of the order O, T, S. The check on S below therefore shows
  // that a refusal does not end the registration of those that follow.
  shortcuts.taken = {'T'};
  std::ostringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  start();
  // The old buffer goes back before err is destroyed, as std::cerr would otherwise write into a
  // buffer that no longer exists.
  std::cerr.rdbuf(old);
  ASSERT_EQ(shortcuts.handlers.size(), 2u);
  EXPECT_EQ(shortcuts.handlers[0].first, (Shortcut{true, true, false, 'O'}));
  EXPECT_EQ(shortcuts.handlers[1].first, (Shortcut{true, true, false, 'S'}));
  // The start-up's update check may write its own line meanwhile; only the shortcut lines count.
  std::istringstream lines(err.str());
  std::vector<std::string> shortcut_lines;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("shortcut")) shortcut_lines.push_back(line);
  EXPECT_THAT(shortcut_lines, testing::ElementsAre("shortcut not available: already taken"));
}

TEST_F(TrayTest, OnlyAPressOfTheProgramsCombinationsActs) {
  // With recorders as owners nothing changes the program's state, so each case starts from the
  // same click-through flag and the cases do not influence each other.
  record_owners();
  start();
  listen("read-screen");
  auto& shell = app->tray();
  struct Case {
    Shortcut shortcut;
    KeyState state;
    const char* acted;  // empty: nothing
    bool read_screen;
  } cases[] = {
      {{true, true, false, 'O'}, KeyState::Pressed, "toggle_overlay", false},
      {{true, true, false, 'O'}, KeyState::Released, "", false},
      {{true, true, false, 'T'}, KeyState::Pressed, "click_through 1", false},
      {{true, true, false, 'T'}, KeyState::Released, "", false},
      {{true, true, false, 'S'}, KeyState::Pressed, "", true},
      {{true, true, false, 'S'}, KeyState::Released, "", false},
      {{true, false, false, 'O'}, KeyState::Pressed, "", false},
      {{true, true, true, 'O'}, KeyState::Pressed, "", false},
      {{false, true, false, 'S'}, KeyState::Pressed, "", false},
      {{true, true, false, 'X'}, KeyState::Pressed, "", false},
  };
  for (const auto& c : cases) {
    acted.clear();
    // Delivered events pile up over the loop, so each case looks only at the growth since this
    // point.
    const std::size_t before = delivered_events().size();
    shell.on_shortcut(c.shortcut, c.state);
    ui.run_all();
    EXPECT_EQ(acted.empty() ? "" : acted.front(), std::string(c.acted)) << c.shortcut.key;
    // The first character of an empty text is the terminating zero, so a case without an action
    // expects no entry. The count also catches an action that ran twice.
    EXPECT_EQ(acted.size(), c.acted[0] ? 1u : 0u);
    const auto events = delivered_events();
    EXPECT_EQ(events.size() - before, c.read_screen ? 1u : 0u) << c.shortcut.key;
    if (c.read_screen) {
      EXPECT_EQ(events.back(), "read-screen");
    }
  }
  // The flag decides the direction of click-through.
  app->state().click_through = true;
  acted.clear();
  // There is no run_all in between: the owner is called within on_shortcut itself. The flag is
  // set, so the press asks for the opposite, click-through off.
  shell.on_shortcut({true, true, false, 'T'}, KeyState::Pressed);
  EXPECT_THAT(acted, ElementsAre("click_through 0"));
}

TEST_F(TrayTest, MenuItemsGoToTheirOwners) {
  record_owners();
  start();
  desktop.windows["main"].visible = false;
  struct Case {
    const char* id;
    std::vector<std::string> acted;
  } cases[] = {
      {"overlay", {"toggle_overlay"}},
      {"click-through", {"click_through 1"}},
      {"opacity-+60", {"opacity 60"}},
      {"opacity-30", {"opacity 30"}},
      {"opacity-256", {}},
      {"opacity-", {}},
      {"hide", {"hide 0"}},
      {"capture", {"capture 1"}},
      {"call-sound", {"call_sound 0"}},
      {"updates", {"check_updates"}},
      {"", {}},
      {"OPEN", {}},
      {"quit ", {}},
  };
  for (const auto& c : cases) {
    acted.clear();
    choose(c.id);
    EXPECT_EQ(acted, c.acted) << c.id;
  }
  EXPECT_TRUE(loop.codes().empty());

  choose("open");
  EXPECT_TRUE(desktop.windows["main"].visible);
  choose("quit");
  EXPECT_THAT(loop.codes(), ElementsAre(0));
}

TEST_F(TrayTest, LeftClickReleaseShowsTheMainWindowOtherClicksDoNothing) {
  start();
  // The clicks without effect come first, so the count of zero after them and the count of one
  // after the left click each speak for their own clicks.
  for (const TrayClick click : {TrayClick::Right, TrayClick::Double}) {
    tray.click_handler(click);
    ui.run_all();
  }
  EXPECT_EQ(calls_of("unminimize main"), 0u);
  tray.click_handler(TrayClick::Left);
  ui.run_all();
  EXPECT_EQ(calls_of("unminimize main"), 1u);
  EXPECT_EQ(calls_of("focus main"), 1u);
}

TEST_F(TrayTest, SeeThroughStoresTheClampedLevelAndMovesTheCheck) {
  start();
  choose("opacity-60");
  EXPECT_DOUBLE_EQ(prefs::load_prefs(folders).overlay_opacity, 0.6);
  EXPECT_TRUE(checked("opacity-60"));
  EXPECT_FALSE(checked("opacity-75"));

  // The stored opacity is kept between 0.4 and 1.0: 30 percent becomes 0.4. No menu level stands
  // for 40 percent, so all four checks go away instead of the nearest one staying.
  choose("opacity-30");  // not in the menu: the lower bound, no item checked
  EXPECT_DOUBLE_EQ(prefs::load_prefs(folders).overlay_opacity, 0.4);
  for (const char* id : {"opacity-100", "opacity-85", "opacity-75", "opacity-60"})
    EXPECT_FALSE(checked(id)) << id;

  // The id is valid up to 255, but the stored value is limited to 1.0, and the check follows the
  // stored value, not the number in the id.
  choose("opacity-255");
  EXPECT_DOUBLE_EQ(prefs::load_prefs(folders).overlay_opacity, 1.0);
  EXPECT_TRUE(checked("opacity-100"));
}

TEST_F(TrayTest, HideAndConsentSwitchTheStoredSettings) {
  start();
  listen("capture-hidden");
  choose("hide");
  EXPECT_FALSE(prefs::load_prefs(folders).hide_from_capture);
  EXPECT_FALSE(checked("hide"));
  EXPECT_EQ(calls_of("set_capture_excluded main off"), 1u);
  EXPECT_THAT(delivered_events(), ElementsAre("capture-hidden"));
  EXPECT_EQ(transport.deliveries().back().message["payload"], false);

  choose("capture");
  EXPECT_TRUE(prefs::load_prefs(folders).capture_allowed);
  EXPECT_TRUE(checked("capture"));
  choose("capture");
  EXPECT_FALSE(prefs::load_prefs(folders).capture_allowed);
  EXPECT_FALSE(checked("capture"));

  EXPECT_TRUE(checked("call-sound"));  // on at a first start
  choose("call-sound");
  EXPECT_FALSE(prefs::load_prefs(folders).call_sound_only);
  EXPECT_FALSE(checked("call-sound"));
  choose("call-sound");
  EXPECT_TRUE(prefs::load_prefs(folders).call_sound_only);
  EXPECT_TRUE(checked("call-sound"));
}

// The item is the system's own record: read whenever the menu opens, so a change made in the
// system's settings shows, and switched by writing that record.
TEST_F(TrayTest, StartAtSignInShowsAndSwitchesTheSystemsRecord) {
  autostart.set_by_the_system(true);
  start();
  EXPECT_TRUE(checked("autostart"));
  autostart.set_by_the_system(false);  // switched off in the system's settings
  tray.open_menu();
  EXPECT_FALSE(checked("autostart"));
  choose("autostart");
  EXPECT_TRUE(checked("autostart"));
  choose("autostart");
  EXPECT_FALSE(checked("autostart"));
  EXPECT_THAT(autostart.written(), ElementsAre(true, false));
}

TEST_F(TrayTest, AStartAtSignInTheSystemRefusesStaysAsTheSystemHasIt) {
  start();
  autostart.refusal =
      "cannot write /home/a/.config/autostart/app.talven.desktop.desktop: "
      "Read-only file system";
  const std::string line = "start at sign-in not changed: " + autostart.refusal;
  for (const bool on : {false, true}) {
    autostart.set_by_the_system(on);
    tray.open_menu();
    const auto before = log_lines();
    choose("autostart");
    EXPECT_EQ(checked("autostart"), on);
    EXPECT_EQ(autostart.enabled(), on);
    const auto after = log_lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), line) -
                  std::count(before.begin(), before.end(), line),
              1);
  }
  EXPECT_THAT(autostart.written(), ElementsAre(true, false));
}

TEST_F(TrayTest, HidingThatCannotWorkIsGreyedOut) {
  // This has to be set before start(), because the menu checked below is the one built during the
  // start.
  desktop.capture_exclusion = false;
  start();
  EXPECT_FALSE(enabled("hide"));
  EXPECT_FALSE(checked("hide"));
  EXPECT_EQ(item_text("hide"), "Hide TALVEN from screen sharing (not possible on this desktop)");
}

TEST_F(TrayTest, OverlayItemsActOnTheRealOverlay) {
  start();
  // The id reaches the handler even though the item is greyed, so the action itself must also do
  // nothing while there is no overlay.
  choose("click-through");  // no overlay yet: nothing to click through
  EXPECT_FALSE(app->state().click_through.load());
  // The first text is kept for comparison, so the test holds in whatever language the menu is
  // built.
  const std::string show_text = item_text("overlay");
  choose("overlay");
  ASSERT_TRUE(desktop.has_window("overlay"));
  EXPECT_TRUE(desktop.is_visible("overlay"));
  EXPECT_NE(item_text("overlay"), show_text);  // now it offers to hide
  // With the overlay present the same choice now takes effect, and the check mark shows that the
  // menu was rebuilt after the flag changed.
  choose("click-through");
  EXPECT_TRUE(app->state().click_through.load());
  EXPECT_TRUE(checked("click-through"));
  choose("overlay");
  EXPECT_FALSE(desktop.is_visible("overlay"));
  EXPECT_EQ(item_text("overlay"), show_text);
}

TEST_F(TrayTest, ALanguageChangeRebuildsTheMenu) {
  start();
  ui.serve_in_background();
  EXPECT_TRUE(call("main", "https://www.talven.app/", "ui_lang", {{"lang", "de"}}).ok);
  // The rebuild runs on the UI thread, served in the background here. The text is therefore read
  // through run_on_ui, so that the menu is not read while it is being replaced, and the read is
  // repeated until the new text is there.
  EXPECT_TRUE(fakes::eventually([&] {
    return run_on_ui(
               ui, [&] { return item_text("quit"); }, std::string()) == "Beenden";
  }));
}

TEST_F(TrayTest, NoNotificationAreaIsNoReasonToStop) {
  tray.has_tray = false;
  std::ostringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  EXPECT_FALSE(app->start_up());
  main_page_committed();
  std::cerr.rdbuf(old);
  // The reason is written both to the error stream and to the log, and the start goes on
  // regardless.
  EXPECT_THAT(err.str(), HasSubstr("system tray: none (no system tray"));
  EXPECT_THAT(log_lines(), testing::Contains(testing::StartsWith("system tray: none")));
  // The icon is still created without a notification area, and all three shortcuts are registered,
  // so the program can be used without a visible tray.
  EXPECT_EQ(tray.id, "talven");
  EXPECT_EQ(shortcuts.handlers.size(), 3u);
}

TEST_F(TrayTest, AnIconThatCannotBeBuiltEndsTheStart) {
  // The program's threads run by now: the child starts afresh rather than from a fork of them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tray.fail_create = true;
  // The start itself succeeds even though the icon cannot be built, because the tray is built only
  // with the first page. The failure has to show up there.
  ASSERT_FALSE(app->start_up());
  clock.auto_advance = true;  // the panic path waits 1.5 s before it ends the process
  // The statement runs in the child process only. The child ends with the message, while in this
  // process the first page is never reported.
  EXPECT_DEATH(main_page_committed(), "TALVEN failed to start: tray icon: no tray");
}

// The tray, the shortcuts, the link registration and the subsystems wait for the main window's
// first page, so that nothing competes with it; at most 3 s, and never once the exit began.
TEST_F(TrayTest, TheRestOfTheStartWaitsForTheFirstPage) {
  // The tray's id is set only when the icon is created, so it serves as the sign that the
  // held-back part of the start has run.
  const auto started = [&] { return tray.id == "talven"; };
  ASSERT_FALSE(app->start_up());
  ui.run_all();
  EXPECT_FALSE(started());
  EXPECT_TRUE(shortcuts.handlers.empty());
  main_page_committed("about:blank");  // the empty document the window is built with
  ui.run_all();
  EXPECT_FALSE(started());
  main_page_committed();
  // No run_all is needed here: the tray and the shortcuts are set up within the report of the page
  // itself.
  EXPECT_TRUE(started());
  EXPECT_EQ(shortcuts.handlers.size(), 3u);
  // The link scheme is registered apart from the rest and may come a little later, so the test
  // waits for it and takes the mutex to read the list.
  EXPECT_TRUE(fakes::eventually([&] {
    std::lock_guard lock(link_registration.mutex);
    return link_registration.schemes.size() == 1;
  }));
  // Once: a later page (a reload, a sign-in) starts nothing again, nor does the time limit.
  main_page_committed();
  // This is the full time limit counted from the start. It runs out after the page has already
  // released the rest, so a second release would show as six shortcuts or two schemes.
  clock.advance(std::chrono::seconds(3));
  ui.run_all();
  EXPECT_EQ(shortcuts.handlers.size(), 3u);
  std::lock_guard lock(link_registration.mutex);
  EXPECT_EQ(link_registration.schemes.size(), 1u);
}

TEST_F(TrayTest, AFirstPageThatNeverComesHoldsTheRestBackThreeSeconds) {
  ASSERT_FALSE(app->start_up());
  // Both waits must have begun before the fake clock is moved. If the time limit began its wait
  // after the advance, its three seconds would count from a later moment and the check at the
  // exact limit would fail.
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the watchdog and the time limit
  // One millisecond short of the limit nothing may have started. The next step adds just that
  // millisecond, which pins the limit at 3000 ms.
  clock.advance(std::chrono::milliseconds(2999));
  ui.run_all();
  EXPECT_NE(tray.id, "talven");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(fakes::eventually([&] {
    // The waiting thread wakes on its own and then hands the work to the UI queue, so the queue is
    // run again on each try until the work has arrived.
    ui.run_all();
    return tray.id == "talven";
  }));
  EXPECT_EQ(shortcuts.handlers.size(), 3u);
}

TEST_F(TrayTest, AQuitBeforeTheFirstPageStartsNothingMore) {
  ASSERT_FALSE(app->start_up());
  // After the request to exit, both ways of releasing the rest are tried, the first page and the
  // time limit. Neither may create an icon, take a shortcut or register the scheme.
  app->on_exit_requested();
  main_page_committed();
  clock.advance(std::chrono::seconds(3));
  ui.run_all();
  EXPECT_NE(tray.id, "talven");
  EXPECT_TRUE(shortcuts.handlers.empty());
  std::lock_guard lock(link_registration.mutex);
  EXPECT_TRUE(link_registration.schemes.empty());
}

TEST_F(TrayTest, StartUpRegistersTheLinkScheme) {
  start();
  EXPECT_TRUE(fakes::eventually([&] {
    std::lock_guard lock(link_registration.mutex);
    return link_registration.schemes == std::vector<std::string>{"talven"};
  }));
}

// ---------------------------------------------------------------------------------------------
// Sign-in

TEST(SigninLink, PastedLinks) {
  const std::vector<std::string> origins{"https://www.talven.app", "https://talven.app"};
  // Twenty characters is the shortest token accepted: the case with token.substr(1) has 19 and is
  // refused. The upper end is 200, with 201 refused.
  const std::string token(20, 'a');
  const std::string good = "https://www.talven.app/auth/verify?token=" + token;
  // White space around the link is dropped, including the Unicode kinds, but not inside it.
  // Scheme, host and port must equal one of the origins, so a longer host that merely begins like
  // one fails. The path is exact in case and without a final slash, and the token must be the only
  // query parameter. A fragment is ignored but cannot supply the token. Dots and percent escapes
  // are refused in a token, and so is a link that starts with bytes that are not UTF-8.
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {
      {good, true},
      {"  " + good + " \n", true},
      {"\xC2\xA0\xE2\x80\x83" + good + "\xE3\x80\x80", true},  // no-break, em and ideographic
      {"https://talven.app/auth/verify?token=" + token, true},
      {"https://www.talven.app/auth/verify?token=" + token + "#x", true},
      {"https://www.talven.app/auth/verify?token=" + std::string(200, '_'), true},
      {"http://www.talven.app/auth/verify?token=" + token, false},
      {"https://evil.app/auth/verify?token=" + token, false},
      {"https://www.talven.app.evil.app/auth/verify?token=" + token, false},
      {"https://www.talven.app:444/auth/verify?token=" + token, false},
      {"https://www.talven.app/auth/verify/?token=" + token, false},
      {"https://www.talven.app/Auth/verify?token=" + token, false},
      {"https://www.talven.app/auth/verify?token=" + token + "&a=1", false},
      {"https://www.talven.app/auth/verify?a=1&token=" + token, false},
      {"https://www.talven.app/auth/verify?token=" + token.substr(1), false},
      {"https://www.talven.app/auth/verify?token=" + std::string(201, 'a'), false},
      {"https://www.talven.app/auth/verify?token=" + token.substr(1) + ".", false},
      {"https://www.talven.app/auth/verify?token=" + token.substr(3) + "%41%41%41", false},
      {"https://www.talven.app/auth/verify?token=", false},
      {"https://www.talven.app/auth/verify", false},
      {"https://www.talven.app/auth/verify#token=" + token, false},
      {"talven://signin?token=" + token, false},
      {"www.talven.app/auth/verify?token=" + token, false},
      {"https://www.talven.app/auth/verify?to ken=" + token, false},
      {good.substr(0, 20) + " " + good.substr(20), false},
      {"", false},
      {"   ", false},
      {"\xFF\xFE" + good, false},
      {good + std::string(1'000'000, ' ') + "x", false},
      {std::string(1'000'000, 'a'), false},
  };
  for (const auto& c : cases) {
    const auto found = token_of_pasted_link(c.value, origins);
    // Two values are a million characters or more, so only the first 120 go into the failure
    // message.
    EXPECT_EQ(found.has_value(), c.accepted) << c.value.substr(0, 120);
    if (c.accepted && found) {
      // The token taken from a link must also pass the program's separate token check, so the two
      // rules cannot drift apart unnoticed.
      EXPECT_TRUE(is_valid_token(*found));
    }
  }
}

class SigninTest : public AppTest {
 protected:
  // The token has 21 characters, just above the minimum, and contains the underscore, the hyphen
  // and a digit as well as letters of both cases.
  const std::string token = "abcdefghij_KLMNOPQR-0";
  const std::string signin_page = "talven-local://app/signin.html?lang=en";
};

TEST_F(SigninTest, TheWindowIsBuiltOnceAndFocusedAfterwards) {
  ASSERT_FALSE(app->start_up());
  // The language is changed before the window is opened, because the page address and the title
  // are both taken from the current language when the window is built.
  i18n::swap_current_lang(i18n::Lang::De);
  // No first page has been reported in this test: the sign-in window does not wait for the
  // held-back part of the start.
  app->open_signin_window();
  ui.run_all();
  // Hidden until its page has loaded, then shown with the focus.
  const WindowOptions& o = desktop.windows.at("signin").options;
  EXPECT_FALSE(o.visible);
  EXPECT_FALSE(desktop.is_visible("signin"));
  ASSERT_TRUE(o.hooks.loaded);
  o.hooks.loaded(true);
  EXPECT_TRUE(desktop.is_visible("signin"));
  // A later load leaves the focus where it is.
  o.hooks.loaded(true);
  app->open_signin_window();
  ui.run_all();
  const auto calls = desktop.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "create signin talven-local://app/signin.html?lang=de"),
            1);
  // Three things could give the focus: the first load, the second load and the second open. Two
  // entries mean that the repeated load gave none, while opening again brings the existing window
  // forward.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "focus signin"), 2);
  EXPECT_EQ(o.title, "Mit einem Link anmelden");
  EXPECT_EQ(std::tie(o.width, o.height, o.resizable, o.frame),
            std::make_tuple(460, 300, false, true));
  EXPECT_TRUE(o.capture_excluded);
  ASSERT_TRUE(o.hooks.navigation);
  // The window stays on its own page: the hook refuses to navigate even to the service's address.
  EXPECT_FALSE(o.hooks.navigation("https://www.talven.app/"));
}

TEST_F(SigninTest, AnAcceptedLinkTakesTheMainWindowToTheVerifyPageAndClosesTheWindow) {
  ASSERT_FALSE(app->start_up());
  app->open_signin_window();
  ui.run_all();
  ui.serve_in_background();
  // Refused links leave everything as it was.
  for (const std::string& value :
       {"https://www.talven.app/auth/verify?token=" + token + "&x=1", std::string("nonsense")}) {
    const CommandResult r = call("signin", signin_page, "signin_link", {{"value", value}});
    // A refused link is a normal answer of false, not an error of the command.
    EXPECT_EQ(r.value, false);
  }
  // Only the sign-in window may hand a link in.
  EXPECT_EQ(call("prompt", "talven-local://app/prompt.html", "signin_link",
                 {{"value", "https://www.talven.app/auth/verify?token=" + token}})
                .value,
            false);
  // After two refused links and one valid link from the wrong window, the sign-in window must
  // still be open for another try.
  EXPECT_TRUE(run_on_ui(
      ui, [&] { return desktop.has_window("signin"); }, false));

  // This link uses the host without www and has white space around it. Both are accepted, and the
  // result below still leads to the www address.
  const CommandResult r =
      call("signin", signin_page, "signin_link",
           {{"value", " https://talven.app/auth/verify?token=" + token + "\t"}});
  EXPECT_EQ(r.value, true);
  EXPECT_TRUE(fakes::eventually([&] {
    return run_on_ui(
        ui, [&] { return !desktop.has_window("signin"); }, false);
  }));
  // The main window does not load the pasted link itself. The address is built anew with the token
  // after '#' and not after '?'. A browser does not send the fragment to the server with the
  // request, so the token stays out of the requested address.
  EXPECT_TRUE(fakes::eventually([&] {
    return run_on_ui(
               ui, [&] { return desktop.windows.at("main").url; }, std::string()) ==
           "https://www.talven.app/auth/verify#token=" + token;
  }));
  // The token is never logged.
  for (const auto& line : log_lines()) EXPECT_THAT(line, testing::Not(HasSubstr(token)));
}

}  // namespace
}  // namespace talven::shell
