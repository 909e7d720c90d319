/*
 * Pins down the text and URL helpers with literal inputs and expected results. Each test stands
 * alone and shares no state; the table-driven ones print the failing input so a broken case can be
 * identified.
 */
#include <gtest/gtest.h>

#include "util/text.h"
#include "util/url.h"

namespace talven {
namespace {

TEST(Utf8Prefix, CutsAtCodePointsNeverInsideACharacter) {
  struct Case {
    std::string text;
    // Counts code points, not bytes: with n = 2, "été" keeps three bytes, since é takes two.
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},            // é t é
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},     // one emoji of four bytes
      {"\xD8\xB9\xD8\xB1\xD8\xA8", 2, "\xD8\xB9\xD8\xB1"},  // Arabic
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.n), c.expected) << c.text;
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: a lead byte without its continuation, an overlong slash, a surrogate, a value above
  // U+10FFFF, and a byte UTF-8 never uses.
  for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
}

TEST(SplitLines, FeedsCarriageReturnsAndTheLastPiece) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines(""), V{});
  // Only the one carriage return next to the newline belongs to the line ending.
  EXPECT_EQ(split_lines("a\r\r\n"), (V{"a\r"}));
}

TEST(FormDecode, PairsKeysAndValues) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_decode("a=1&overlay&b=x%20y+z"), (P{{"a", "1"}, {"overlay", ""}, {"b", "x y z"}}));
  // The first "=" splits the pair, the empty piece between "&&" yields nothing, and keys are
  // percent-decoded too.
  EXPECT_EQ(form_decode("k=v=w&&%6Fverlay=1"), (P{{"k", "v=w"}, {"overlay", "1"}}));
  // Malformed escapes stay as literal text.
  EXPECT_EQ(form_decode("bad=%zz%4"), (P{{"bad", "%zz%4"}}));
}

TEST(ParseUrl, OriginsAndRefusals) {
  const auto url = parse_url("HTTPS://WWW.Example.com:443/a?b=1#c");
  ASSERT_TRUE(url);
  // Scheme and host are lowercased, and 443 is dropped as the https default.
  EXPECT_EQ(origin_of(*url), "https://www.example.com");
  EXPECT_EQ(url->query, "b=1");
  EXPECT_EQ(url->fragment, "c");
  EXPECT_EQ(origin_of(*parse_url("http://www.talven.localhost:8765/x")),
            "http://www.talven.localhost:8765");
  // What precedes "@" is user info, so it must not become the host.
  EXPECT_EQ(origin_of(*parse_url("https://evil.test@www.example.com/")), "https://www.example.com");
  for (const char* text : {"about:blank", "/relative", "", "mailto:a@b.c", "https://"})
    EXPECT_FALSE(parse_url(text)) << text;
  EXPECT_EQ(url_scheme("about:blank"), "about");
  EXPECT_FALSE(url_scheme("no scheme here"));
}

}  // namespace
}  // namespace talven
