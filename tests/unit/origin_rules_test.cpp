#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/deep_link.h"
#include "shell/origin.h"
#include "shell/page_rules.h"

namespace talven::shell {
namespace {

using Origins = std::vector<std::string>;
const Origins kOrigins = {"https://www.talven.app", "https://talven.app"};

TEST(ServiceOrigins, Derivation) {
  struct Case {
    const char* origin;
    Origins expected;
  } cases[] = {
      {"https://www.talven.app", {"https://www.talven.app", "https://talven.app"}},
      {"https://talven.app", {"https://talven.app", "https://www.talven.app"}},
      {"http://www.talven.localhost:8765",
       {"http://www.talven.localhost:8765", "http://talven.localhost:8765"}},
      {"https://192.168.1.20", {"https://192.168.1.20"}},
      {"https://127.0.0.1:9000", {"https://127.0.0.1:9000"}},
      {"https://localhost", {"https://localhost"}},
      {"https://www.", {"https://www."}},  // the sister host would be empty
  };
  for (const auto& c : cases) EXPECT_EQ(derive_service_origins(c.origin), c.expected) << c.origin;
}

TEST(IsServiceUrl, ExactOriginMatch) {
  struct Case {
    const char* url;
    bool service;
  } cases[] = {
      {"https://www.talven.app/", true},
      {"https://talven.app/any/path?q=1#f", true},
      {"https://WWW.TALVEN.APP:443/x", true},
      {"http://www.talven.app/", false},
      {"https://www.talven.app:8443/", false},
      {"https://app.talven.app/", false},
      {"https://www.talven.app.evil.test/", false},
      {"https://evil.test/?https://www.talven.app", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_service_url(c.url, kOrigins), c.service) << c.url;
}

TEST(ServiceNavigation, StaysOnTheServiceAndHandsHttpsOut) {
  struct Case {
    const char* target;
    NavigationDecision decision;
  } cases[] = {
      {"https://www.talven.app/deep/path", {true, false}},
      {"https://www.talven.app/a%20b/page?x=1%202", {true, false}},  // as the adapter hands it over
      {"https://www.talven.app/a b/page", {false, true}},            // decoded, it no longer parses
      {"https://talven.app/", {true, false}},
      {"about:blank", {true, false}},
      {"https://example.com/", {false, true}},
      {"http://example.com/", {false, false}},
      {"mailto:someone@example.com", {false, false}},
      {"about:blank#x", {false, false}},
      {"talven-local://app/prompt.html", {false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(on_service_navigation(c.target, kOrigins), c.decision) << c.target;
}

TEST(ServiceNewWindow, OverlayKeyAnywhereInTheQuery) {
  using enum NewWindowDecision;
  struct Case {
    const char* target;
    NewWindowDecision decision;
  } cases[] = {
      {"https://www.talven.app/?overlay=1", ShowOverlay},
      {"https://talven.app/x?a=1&overlay", ShowOverlay},
      {"https://talven.app/a%20b/?x=1%202&overlay=%20", ShowOverlay},
      {"https://talven.app/?a=1&overlay=&b=2", ShowOverlay},
      {"https://talven.app/?%6Fverlay=1", ShowOverlay},
      {"https://talven.app/?Overlay=1", OpenExternally},
      {"https://talven.app/?overlayx=1", OpenExternally},
      {"https://talven.app/#overlay=1", OpenExternally},
      {"https://example.com/?overlay=1", OpenExternally},
  };
  for (const auto& c : cases)
    EXPECT_EQ(on_service_new_window(c.target, kOrigins), c.decision) << c.target;
}

TEST(LocalNavigation, OnlyTheLocalOrigin) {
  EXPECT_TRUE(on_local_navigation("talven-local://app/signin.html?lang=de"));
  for (const char* target : {"http://app/", "https://app/signin.html", "talven-local://other/",
                             "https://www.talven.app/", "about:blank"})
    EXPECT_FALSE(on_local_navigation(target)) << target;
}

TEST(Permissions, MicrophoneAndClipboardReadForServicePagesOnly) {
  using enum PagePermission;
  struct Case {
    const char* url;
    PagePermission kind;
    bool granted;
  } cases[] = {
      {"https://www.talven.app/", Microphone, true},
      {"https://talven.app/x", ClipboardRead, true},
      {"https://talven.app/a%20b/page?x=1%202", ClipboardRead, true},
      {"about:blank", ClipboardRead, false},
      {"https://www.talven.app/", Camera, false},
      {"https://www.talven.app/", Location, false},
      {"https://www.talven.app/", Notifications, false},
      {"https://www.talven.app/", Other, false},
      {"https://example.com/", Microphone, false},
      {"garbage", Microphone, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(on_permission_request(c.url, c.kind, kOrigins), c.granted) << c.url;
}

TEST(DeepLinks, TokenOfAProgramLink) {
  const std::string token(24, 'a');
  struct Case {
    std::string link;
    std::optional<std::string> token;
  } cases[] = {
      {"talven://signin?token=" + token, token},
      {"talven://signin/any/path?x=1&token=" + token + "&y=2", token},
      {"talven://signin?token=&token=" + token, token},  // the empty pair is passed over
      {"talven://signin?token=short&token=" + token, std::nullopt},  // the first decides
      {"talven://signin?token=" + token + "!", std::nullopt},
      {"talven://other?token=" + token, std::nullopt},
      {"https://signin?token=" + token, std::nullopt},
      {"talven://signin", std::nullopt},
      {"talven:signin?token=" + token, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_token_of_link(c.link), c.token) << c.link;
}

TEST(DeepLinks, LinkInSecondStartArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(deep_link_in_arguments(V{"/usr/bin/talven", "talven://signin?token=x"}),
            "talven://signin?token=x");
  EXPECT_FALSE(deep_link_in_arguments(V{"/usr/bin/talven"}));
  EXPECT_FALSE(deep_link_in_arguments(V{"/usr/bin/talven", "a", "talven://signin"}));
  EXPECT_FALSE(deep_link_in_arguments(V{"/usr/bin/talven", "https://x/"}));
}

TEST(ArgumentDeepLinks, TheStartLinkAndLaterStartsLinksThroughTheLinkFinder) {
  ArgumentDeepLinks links({"/usr/bin/talven", "talven://signin?token=abcdefghijklmnopqrstu"},
                          deep_link_in_arguments);
  EXPECT_THAT(links.start_links(),
              testing::ElementsAre("talven://signin?token=abcdefghijklmnopqrstu"));
  std::vector<std::string> first;
  std::vector<std::string> second;
  links.subscribe([&](const std::string& payload) { first.push_back(payload); });
  links.subscribe([&](const std::string& payload) { second.push_back(payload); });
  links.offer_arguments({"talven.exe", "talven://open"});
  links.offer_arguments({"talven.exe", "--open"});
  links.offer_arguments({"talven.exe", "https://evil.example/"});
  // A link first is the whole start: what follows it is not read.
  links.offer_arguments({"talven.exe", "talven://a", "talven://b"});
  links.offer_arguments({"talven.exe", "--open", "talven://b"});
  links.offer_arguments({});
  EXPECT_THAT(first, testing::ElementsAre(R"(["talven://open"])", R"(["talven://a"])"));
  EXPECT_EQ(second, first);

  ArgumentDeepLinks none({"talven.exe"}, deep_link_in_arguments);
  EXPECT_THAT(none.start_links(), testing::IsEmpty());
}

}  // namespace
}  // namespace talven::shell
