#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "i18n/i18n.h"

namespace talven::i18n {
namespace {

TEST(LangFromCode, Table) {
  struct Case {
    const char* code;
    std::optional<Lang> lang;
  } cases[] = {
      {"en", Lang::En}, {"EN-us", Lang::En}, {"sr-Latn-RS", Lang::Sr}, {"en_US.UTF-8", Lang::En},
      {"sr@latin", Lang::Sr}, {"sh", Lang::Sr}, {"me", Lang::Sr}, {"cnr", Lang::Sr},
      {"CNR-x", Lang::Sr}, {"hr", Lang::Hr}, {"bs", Lang::Hr}, {"DE-at", Lang::De},
      {"fr", Lang::Fr}, {"es", Lang::Es}, {"pt_BR", Lang::Pt}, {"id", Lang::Id},
      {"in", Lang::Id}, {"hi", Lang::Hi}, {"uk", Lang::Uk}, {"ar.utf8", Lang::Ar},
      {"", std::nullopt}, {"e", std::nullopt}, {"zz", std::nullopt}, {"eng", std::nullopt},
      {"english", std::nullopt}, {"-de", std::nullopt}, {"C", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lang_from_code(c.code), c.lang) << c.code;
}

TEST(PickLanguage, SavedChoiceThenFirstNonEnglishSystemName) {
  using O = std::optional<std::string>;
  struct Case {
    O saved, ui, locale;
    Lang expected;
  } cases[] = {
      {"de", "fr-FR", "uk-UA", Lang::De},
      {"xx", "en-US", "uk-UA", Lang::Uk},
      {std::nullopt, "en-US", "en-GB", Lang::En},
      {std::nullopt, "pt-BR", "en-US", Lang::Pt},
      {std::nullopt, "zz", "hr_HR.UTF-8", Lang::Hr},
      {std::nullopt, std::nullopt, std::nullopt, Lang::En},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick_language(c.saved, c.ui, c.locale), c.expected) << c.saved.value_or("-");
}

TEST(UiTexts, EveryRecordIsCompleteWithItsPlaceholders) {
  for (std::size_t lang = 0; lang < kLangCount; ++lang) {
    const UiTexts& texts = kUiTexts[lang];
    for (std::size_t row = 0; row < kTextCount; ++row) {
      SCOPED_TRACE(std::string(kLangCodes[lang]) + " row " + std::to_string(row));
      EXPECT_FALSE(texts[row].empty());
      const bool has_v = texts[row].find("{v}") != std::string_view::npos;
      EXPECT_EQ(has_v, row == 10 || row == 23 || row == 25 || row == 28 ||
                           row == static_cast<std::size_t>(Text::update_pkg_replaced_text) ||
                           row == static_cast<std::size_t>(Text::update_pkg_failed_text));
      EXPECT_EQ(texts[row].find('{'), texts[row].rfind('{'));  // no other placeholder
    }
  }
  EXPECT_EQ(kUiTexts[0][static_cast<std::size_t>(Text::permit_title)],
            "Let TALVEN hear your computer's sound and see your screen during calls?");
  EXPECT_EQ(kUiTexts[3][static_cast<std::size_t>(Text::tray_open)], "TALVEN \xC3\xB6" "ffnen");
}

// The tray's start-at-sign-in item in every language: translated, never the English left in.
TEST(UiTexts, StartAtSignInIsInEveryLanguage) {
  const auto row = static_cast<std::size_t>(Text::tray_start_at_sign_in);
  EXPECT_EQ(kUiTexts[0][row], "Start at sign-in");
  EXPECT_EQ(kUiTexts[static_cast<std::size_t>(Lang::Fr)][row],
            "Lancer \xC3\xA0 l'ouverture de session");
  for (std::size_t lang = 1; lang < kLangCount; ++lang) {
    SCOPED_TRACE(std::string(kLangCodes[lang]));
    EXPECT_FALSE(kUiTexts[lang][row].empty());
    EXPECT_NE(kUiTexts[lang][row], kUiTexts[0][row]);
  }
}

// Without PackageKit the person updates by hand: every language names the command as typed.
TEST(UiTexts, TheManualUpdateCommandIsInEveryLanguage) {
  const auto row = static_cast<std::size_t>(Text::update_pkg_no_manager_text);
  for (std::size_t lang = 0; lang < kLangCount; ++lang) {
    SCOPED_TRACE(std::string(kLangCodes[lang]));
    EXPECT_NE(kUiTexts[lang][row].find("sudo apt install --only-upgrade talven"),
              std::string_view::npos);
    for (std::size_t other = static_cast<std::size_t>(Text::update_pkg_ready_text);
         lang > 0 && other < kTextCount; ++other)
      EXPECT_NE(kUiTexts[lang][other], kUiTexts[0][other]) << "row " << other << " is English";
  }
}

// The notice of a start at sign-in without the web runtime: translated, and naming the runtime
// by its product name (what the person searches for) in every language.
TEST(UiTexts, TheMissingRuntimeNoticeNamesTheRuntimeInEveryLanguage) {
  const auto row = static_cast<std::size_t>(Text::runtime_missing_notice);
  for (std::size_t lang = 0; lang < kLangCount; ++lang) {
    SCOPED_TRACE(std::string(kLangCodes[lang]));
    EXPECT_NE(kUiTexts[lang][row].find("Microsoft Edge WebView2 Runtime"), std::string_view::npos);
    EXPECT_NE(kUiTexts[lang][row].find("TALVEN"), std::string_view::npos);
    if (lang > 0) {
      EXPECT_NE(kUiTexts[lang][row], kUiTexts[0][row]);
    }
  }
}

TEST(UiTexts, CurrentLanguageAndVersionFilling) {
  const Lang before = swap_current_lang(Lang::Ar);
  EXPECT_EQ(current_lang_code(), "ar");
  EXPECT_EQ(ui_text(Text::update_later), "\xD9\x84\xD8\xA7\xD8\xAD\xD9\x82\xD9\x8B\xD8\xA7");
  swap_current_lang(before);
  EXPECT_EQ(fill_version("Version {v} ({v}) {x}", "0.4.6"), "Version 0.4.6 (0.4.6) {x}");
}

}  // namespace
}  // namespace talven::i18n

namespace talven::i18n {
namespace {

// The local pages' table lives in pages/i18n.js; every language must carry all eleven keys.
TEST(LocalTexts, EveryLanguageHasAllElevenKeys) {
  std::ifstream in(TALVEN_SOURCE_DIR "/pages/i18n.js");
  ASSERT_TRUE(in);
  const std::regex record(R"re(^    ([a-z]{2}): \{$)re");
  const std::regex entry(R"re(^      ([A-Za-z]+): "(.*)",$)re");
  std::map<std::string, std::vector<std::string>> keys;
  std::string current, line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, record)) {
      current = m[1];
    } else if (!current.empty() && std::regex_match(line, m, entry)) {
      keys[current].push_back(m[1]);
      if (m[1] == "detectedIn") {
        EXPECT_NE(m[2].str().find("{app}"), std::string::npos) << current;
      }
    } else if (line == "    },") {
      current.clear();
    }
  }
  ASSERT_EQ(keys.size(), kLangCount);
  for (const auto code : kLangCodes) {
    SCOPED_TRACE(std::string(code));
    EXPECT_EQ(keys[std::string(code)], keys["en"]);
    EXPECT_EQ(keys[std::string(code)].size(), 11u);
  }
}

}  // namespace
}  // namespace talven::i18n
