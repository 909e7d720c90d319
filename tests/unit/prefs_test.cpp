#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "fakes/fakes.h"
#include "prefs/preferences.h"

namespace talven::prefs {
namespace {

namespace fs = std::filesystem;

using fakes::read_file;
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

constexpr const char* kDefaultsText =
    "{\n"
    "  \"hideFromCapture\": true,\n"
    "  \"detectCalls\": true,\n"
    "  \"captureAllowed\": false,\n"
    "  \"overlayBounds\": null,\n"
    "  \"overlayOpacity\": 0.75,\n"
    "  \"uiLang\": null,\n"
    "  \"callSoundOnly\": true\n"
    "}";

TEST(PrefsWrittenForm, DefaultsByteForByte) { EXPECT_EQ(serialize(Prefs{}), kDefaultsText); }

TEST(PrefsWrittenForm, BoundsAndTextByteForByte) {
  Prefs p;
  p.hide_from_capture = false;
  p.capture_allowed = true;
  p.overlay_bounds = Bounds{-1920, 40, 4294967295u, 300};
  p.overlay_opacity = 1;
  p.ui_lang = "d\"e\\\n\xC3\xA9";
  p.call_sound_only = false;
  EXPECT_EQ(serialize(p),
            "{\n"
            "  \"hideFromCapture\": false,\n"
            "  \"detectCalls\": true,\n"
            "  \"captureAllowed\": true,\n"
            "  \"overlayBounds\": {\n"
            "    \"x\": -1920,\n"
            "    \"y\": 40,\n"
            "    \"width\": 4294967295,\n"
            "    \"height\": 300\n"
            "  },\n"
            "  \"overlayOpacity\": 1.0,\n"
            "  \"uiLang\": \"d\\\"e\\\\\\n\xC3\xA9\",\n"
            "  \"callSoundOnly\": false\n"
            "}");
  EXPECT_EQ(parse(serialize(p)), p);
}

TEST(PrefsWrittenForm, OpacityIsTheShortestRoundTripWithAFraction) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.75, "0.75"}, {1.0, "1.0"}, {0.4, "0.4"}, {0.1 + 0.2, "0.30000000000000004"},
      {-2.0, "-2.0"}, {1e21, "1000000000000000000000.0"}, {1e-7, "0.0000001"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_opacity(c.value), c.text) << c.value;
}

// Extreme values are written out in full and still read back to the very same double.
TEST(PrefsWrittenForm, ExtremeOpacitiesArePlainDecimalsThatRoundTrip) {
  const double cases[] = {1e-300, 1e300, 5e-324, -5e-324, std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(), 123456789.123};
  for (const double value : cases) {
    const std::string text = format_opacity(value);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_NE(text.find('.'), std::string::npos) << text;
    Prefs p;
    p.overlay_opacity = value;
    const auto back = parse(serialize(p));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::memcmp(&back->overlay_opacity, &value, sizeof value), 0) << text;
  }
  // No more digits than needed: the fraction stops at the first digit that tells the value
  // apart, and a whole number has just its 301 integer digits.
  EXPECT_EQ(format_opacity(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_opacity(1e300).size(), 301u + 2u);
}

TEST(PrefsReading, AcceptedFiles) {
  EXPECT_EQ(parse("{}"), Prefs{});
  EXPECT_EQ(parse(" \n{\"future\": [1, {\"a\": null}], \"overlayOpacity\": 1}\n "),
            (Prefs{true, true, false, std::nullopt, 1.0, std::nullopt}));
  const auto p = parse(R"({"overlayBounds": {"x": -5, "y": 2147483647, "width": 0,
                         "height": 4294967295, "extra": "skipped"}, "uiLang": "xx"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->overlay_bounds, (Bounds{-5, 2147483647, 0, 4294967295u}));
  EXPECT_EQ(p->ui_lang, "xx");
  EXPECT_EQ(parse(R"({"uiLang": null, "overlayBounds": null})"), Prefs{});
  // Files written before the switch existed leave it on.
  EXPECT_TRUE(parse(R"({"captureAllowed": true})")->call_sound_only);
  EXPECT_FALSE(parse(R"({"callSoundOnly": false})")->call_sound_only);
}

// Unknown keys are skipped whatever they hold, so repeated keys inside them do not matter.
TEST(PrefsReading, DuplicatesInsideUnknownValuesAreSkipped) {
  const Prefs expected{true, false, false, Bounds{1, 2, 3, 4}, 0.75, std::nullopt};
  const char* cases[] = {
      R"({"future": {"a": 1, "a": 2}, "detectCalls": false, "overlayBounds": {"x": 1, "y": 2,
          "width": 3, "height": 4}})",
      R"({"future": [{"a": 1, "a": 2}, {"b": {"c": 1, "c": 1}}], "detectCalls": false,
          "overlayBounds": {"x": 1, "y": 2, "width": 3, "height": 4}})",
      R"({"detectCalls": false, "overlayBounds": {"x": 1, "y": 2, "width": 3, "height": 4,
          "extra": {"x": 0, "x": 0}}})",
      R"({"overlayBounds": {"x": 1, "y": 2, "width": 3, "height": 4}, "detectCalls": false,
          "later": {"overlayBounds": 1, "overlayBounds": 2, "detectCalls": true}})",
  };
  for (const char* text : cases) EXPECT_EQ(parse(text), expected) << text;
}

TEST(PrefsReading, InvalidFilesAreRefusedAsAWhole) {
  const char* cases[] = {
      R"({"detectCalls": "true"})",
      R"({"detectCalls": null})",
      R"({"overlayOpacity": null})",
      R"({"overlayOpacity": "0.5"})",
      R"({"uiLang": 3})",
      R"({"callSoundOnly": 0})",
      R"({"callSoundOnly": null})",
      R"({"hideFromCapture": true, "hideFromCapture": false})",
      R"({"overlayBounds": {"x": 1, "x": 1, "y": 1, "width": 1, "height": 1}})",
      R"({"overlayBounds": {"x": 1, "y": 1, "width": 1, "height": 1, "z": 1, "z": 1}})",
      R"({"future": 1, "future": 1})",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF{\"detectCalls\": false}",
      "{}\xEF\xBB\xBF",
      R"({"overlayBounds": {"x": 1, "y": 1, "width": 1}})",
      R"({"overlayBounds": {"x": 1, "y": 1, "width": -1, "height": 1}})",
      R"({"overlayBounds": {"x": 2147483648, "y": 1, "width": 1, "height": 1}})",
      R"({"overlayBounds": {"x": 1.5, "y": 1, "width": 1, "height": 1}})",
      R"({"overlayBounds": {"x": 1, "y": 1, "width": 4294967296, "height": 1}})",
      R"({"overlayBounds": true})",
      R"({} {})",
      R"({}x)",
      R"({"detectCalls": tru})",
      R"([true])",
      "",
      "{\"uiLang\": \"\xC3\"}",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
}

class LoadTest : public testing::Test {
 protected:
  fakes::FakeFolders folders;
  fs::path current() { return *prefs_path(folders); }
  fs::path old() { return *old_prefs_path(folders); }
};

TEST_F(LoadTest, NoFilesGiveDefaultsAndWriteNothing) {
  EXPECT_EQ(load_prefs(folders), Prefs{});
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(LoadTest, CurrentFileWins) {
  write(current(), R"({"detectCalls": false})");
  write(old(), R"({"captureAllowed": true})");
  EXPECT_FALSE(load_prefs(folders).detect_calls);
  EXPECT_EQ(read_file(old()), R"({"captureAllowed": true})");
}

TEST_F(LoadTest, InvalidCurrentFileFallsBackToTheOldFileAndWritesItOver) {
  write(current(), R"({"detectCalls": "true"})");
  write(old(), R"({"captureAllowed": true, "overlayOpacity": 1})");
  const Prefs loaded = load_prefs(folders);
  EXPECT_TRUE(loaded.capture_allowed);
  EXPECT_EQ(read_file(current()), serialize(loaded));
  EXPECT_EQ(read_file(old()), R"({"captureAllowed": true, "overlayOpacity": 1})");  // left alone
}

TEST_F(LoadTest, BothInvalidGiveDefaults) {
  write(current(), "{");
  write(old(), R"({"overlayBounds": {"x": 1}})");
  EXPECT_EQ(load_prefs(folders), Prefs{});
}

TEST_F(LoadTest, UnknownRoamingFolderMeansDefaultsAndNoWrites) {
  folders.has_roaming = false;
  EXPECT_EQ(load_prefs(folders), Prefs{});
  save_prefs(folders, Prefs{});
  EXPECT_TRUE(fs::is_empty(folders.root));
}

TEST_F(LoadTest, SaveDropsUnknownKeysAndRoundTrips) {
  write(current(), R"({"unknown": 1, "overlayOpacity": 1})");
  Prefs p = load_prefs(folders);
  p.ui_lang = "de";
  save_prefs(folders, p);
  EXPECT_EQ(read_file(current()).find("unknown"), std::string::npos);
  EXPECT_EQ(load_prefs(folders), p);
}

TEST_F(LoadTest, FailedWriteLeavesThePreviousFileIntact) {
  Prefs first;
  first.detect_calls = false;
  save_prefs(folders, first);
  const std::string before = read_file(current());
  // The temporary file cannot be created: a directory stands in its place.
  fs::create_directories(current().parent_path() / ".preferences.json.tmp");
  Prefs second;
  second.ui_lang = "fr";
  EXPECT_FALSE(write_file(current(), second));
  EXPECT_EQ(read_file(current()), before);
  EXPECT_EQ(load_prefs(folders), first);
}

}  // namespace
}  // namespace talven::prefs
