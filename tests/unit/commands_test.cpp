#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "shell/commands.h"
#include "shell/policy.h"

namespace talven::shell {
namespace {

const std::vector<std::string> kOrigins = {"https://www.talven.app", "https://talven.app"};

TEST(CommandTable, NineteenCommandsWithTheirPermissionIdentifiers) {
  std::vector<std::string> names;
  for (const auto& c : command_table()) names.emplace_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "app_version", "main_show", "set_title_bar_theme", "ui_lang",
                       "capture_start", "capture_stop", "capture_permit", "capture_screen",
                       "capture_hidden_get", "capture_hidden_set", "overlay_open", "overlay_hide",
                       "overlay_visible_get", "session_active", "detect_calls_get",
                       "detect_calls_set", "check_updates", "prompt_choose", "signin_link"}));
  EXPECT_EQ(allow_permission("capture_hidden_get"), "allow-capture-hidden-get");
  EXPECT_EQ(deny_permission("capture_hidden_get"), "deny-capture-hidden-get");
  EXPECT_EQ(find_command("nope"), nullptr);
}

TEST(AccessPolicy, Decisions) {
  struct Case {
    const char* label;
    const char* url;
    std::string permission;
    bool granted;
  } cases[] = {
      {"main", "https://www.talven.app/", "allow-main-show", true},
      {"overlay", "https://talven.app/?overlay=1", "allow-capture-start", true},
      {"main", "talven-local://app/x.html", "allow-app-version", true},
      {"main", "https://www.talven.app/", kPermListen, true},
      {"main", "https://www.talven.app/", kPermStartDragging, true},
      {"main", "https://www.talven.app/", "allow-prompt-choose", false},
      {"main", "https://www.talven.app/", "allow-signin-link", false},
      {"main", "https://example.com/", "allow-app-version", false},
      {"main", "about:blank", "allow-main-show", false},
      {"main", "https://www.talven.app/", "deny-main-show", false},
      {"main", "https://www.talven.app/", "core:fs:allow-read", false},
      {"prompt", "talven-local://app/prompt.html", "allow-prompt-choose", true},
      {"signin", "talven-local://app/signin.html", "allow-signin-link", true},
      {"signin", "talven-local://app/signin.html", kPermStartDragging, true},
      {"prompt", "talven-local://app/prompt.html", "allow-overlay-open", false},
      {"prompt", "talven-local://app/prompt.html", kPermListen, false},
      {"prompt", "talven-local://app/prompt.html", kPermClose, false},
      {"prompt", "https://www.talven.app/", "allow-prompt-choose", false},
      {"other", "https://www.talven.app/", "allow-app-version", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_granted(c.label, c.url, c.permission, kOrigins), c.granted)
        << c.label << " " << c.url << " " << c.permission;
}

TEST(DecodeArgs, RefusesMissingAndMistypedArgumentsNamingThem) {
  Invocation inv;
  auto channel = std::make_shared<fakes::FakeChannel>();
  inv.open_channel = [&](const Json& v) -> std::shared_ptr<PageChannel> {
    return v == Json{{"__channel", 7}} ? channel : nullptr;
  };
  struct Case {
    const char* command;
    Json args;
    std::string error;  // empty: accepted
  } cases[] = {
      {"set_title_bar_theme", {{"dark", true}}, ""},
      {"set_title_bar_theme", Json::object(),
       "invalid arguments for command set_title_bar_theme: \"dark\" is missing"},
      {"set_title_bar_theme", {{"dark", 1}},
       "invalid arguments for command set_title_bar_theme: \"dark\" must be a boolean"},
      {"ui_lang", {{"lang", nullptr}},
       "invalid arguments for command ui_lang: \"lang\" must be a string"},
      {"ui_lang", {{"lang", "de"}, {"extra", 1}}, ""},
      {"capture_start", {{"onFrame", {{"__channel", 7}}}}, ""},
      {"capture_start", {{"onFrame", "x"}},
       "invalid arguments for command capture_start: \"onFrame\" must be a channel"},
      {"app_version", Json::object(), ""},
      {"session_active", Json::array(),
       "invalid arguments for command session_active: \"on\" is missing"},
  };
  for (const auto& c : cases) {
    DecodedArgs out;
    const auto error = decode_args(*find_command(c.command), c.args, inv, out);
    EXPECT_EQ(error.value_or(""), c.error) << c.command << " " << c.args.dump();
  }
  DecodedArgs out;
  ASSERT_FALSE(decode_args(*find_command("capture_start"), {{"onFrame", {{"__channel", 7}}}}, inv, out));
  EXPECT_EQ(out.channel("onFrame"), channel);
}

TEST(CheckCaller, ServicePageInAServiceWindowAtThisMoment) {
  struct Case {
    const char* label;
    std::optional<std::string> url;
    bool ok;
  } cases[] = {
      {"main", "https://www.talven.app/", true},
      {"overlay", "https://talven.app/?overlay=1", true},
      {"prompt", "https://www.talven.app/", false},
      {"signin", "https://www.talven.app/", false},
      {"main", "https://example.com/", false},
      {"main", "talven-local://app/prompt.html", false},
      {"main", "about:blank", false},
      {"main", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Invocation inv{c.label, [&] { return c.url; }, {}};
    const auto error = check_caller(inv, kOrigins);
    EXPECT_EQ(!error, c.ok) << c.label << " " << c.url.value_or("-");
    if (error) {
      EXPECT_EQ(*error, "not allowed");
    }
  }
}

}  // namespace
}  // namespace talven::shell
