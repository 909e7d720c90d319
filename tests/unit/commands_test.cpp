/*
 * Checks the gates a page's call to a command passes, all driven by the command's table entry. The
 * table turns a name into an entry, the access policy turns the entry's caller rule into
 * permissions per window and page, the decoder holds the arguments against the declared kinds, and
 * the caller check looks at the window label and its current URL. The tests share only the origin
 * list and a stub handler, and most walk a table of literal rows, so a new rule usually needs just
 * another row.
 */
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "shell/commands.h"
#include "shell/policy.h"

namespace talven::shell {
namespace {

const std::vector<std::string> kOrigins = {"https://www.talven.app", "https://talven.app"};

// Fills the handler slot of each entry; the tests stop short of running a command.
CommandResult ok(const Invocation&, const DecodedArgs&) { return CommandResult::success(); }

TEST(CommandTable, PermissionIdentifiersAndLookup) {
  EXPECT_EQ(allow_permission("capture_hidden_get"), "allow-capture-hidden-get");
  EXPECT_EQ(deny_permission("capture_hidden_get"), "deny-capture-hidden-get");
  CommandTable table;
  table.add({"a_b", {}, CallerRule::None, Pool::Worker, ok});
  EXPECT_EQ(table.find("a_b")->name, "a_b");
  // Only the permission identifier swaps underscores for hyphens. Lookup takes the name exactly as
  // registered, so the hyphenated form finds nothing.
  EXPECT_EQ(table.find("a-b"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
  // The second add runs in the death test's child process, so the abort it expects does not end
  // this test.
  EXPECT_DEATH(table.add({"a_b", {}, CallerRule::None, Pool::Worker, ok}),
               "command registered twice: a_b");
}

TEST(AccessPolicy, FollowsTheCommandsCallerRules) {
  // The grants come from the table: a command tied to a local window is granted there only,
  // every other command to the service windows only.
  CommandTable table;
  table.add({"service_thing", {}, CallerRule::CheckCaller, Pool::Worker, ok});
  table.add({"anyone_thing", {}, CallerRule::None, Pool::Worker, ok});
  // The grant alone does not keep the sign-in window out: the rows expect signin.html to hold
  // allow-prompt-thing as well. Telling those two windows apart is left to a later check, at the
  // call itself.
  table.add({"prompt_thing", {}, CallerRule::PromptWindow, Pool::Worker, ok});
  table.add({"signin_thing", {}, CallerRule::SigninWindow, Pool::Blocking, ok});
  const AccessPolicy policy(table, kOrigins);
  struct Case {
    const char* label;
    const char* url;
    std::string permission;
    // Label and URL must both fit: the prompt window showing a service page gets nothing, nor does
    // an unknown label on a service page.
    bool granted;
  } cases[] = {
      {"main", "https://www.talven.app/", "allow-service-thing", true},
      {"overlay", "https://talven.app/?overlay=1", "allow-anyone-thing", true},
      {"main", "talven-local://app/x.html", "allow-anyone-thing", true},
      {"main", "https://www.talven.app/a%20b/page?x=1%202", "allow-service-thing", true},
      {"main", "https://www.talven.app/", kPermListen, true},
      {"main", "https://www.talven.app/", kPermStartDragging, true},
      {"main", "https://www.talven.app/", "allow-prompt-thing", false},
      {"main", "https://www.talven.app/", "allow-signin-thing", false},
      {"main", "https://example.com/", "allow-anyone-thing", false},
      {"main", "https://www.talven.app.example.com/", "allow-anyone-thing", false},
      {"main", "about:blank", "allow-service-thing", false},
      {"main", "https://www.talven.app/", "deny-service-thing", false},
      {"main", "https://www.talven.app/", "core:fs:allow-read", false},
      {"prompt", "talven-local://app/prompt.html", "allow-prompt-thing", true},
      {"signin", "talven-local://app/signin.html", "allow-signin-thing", true},
      {"signin", "talven-local://app/signin.html", "allow-prompt-thing", true},
      {"signin", "talven-local://app/signin.html", kPermStartDragging, true},
      {"prompt", "talven-local://app/prompt.html", "allow-service-thing", false},
      {"prompt", "talven-local://app/prompt.html", kPermListen, false},
      {"prompt", "talven-local://app/prompt.html", kPermClose, false},
      {"prompt", "https://www.talven.app/", "allow-prompt-thing", false},
      {"other", "https://www.talven.app/", "allow-anyone-thing", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy.is_granted(c.label, c.url, c.permission), c.granted)
        << c.label << " " << c.url << " " << c.permission;
}

TEST(DecodeArgs, RefusesMissingAndMistypedArgumentsNamingThem) {
  Invocation inv;
  auto channel = std::make_shared<fakes::FakeChannel>();
  CommandTable table;
  table.add({"set_title_bar_theme", {{"dark", ArgKind::Boolean}}, CallerRule::CheckCaller, Pool::Worker, ok});
  table.add({"ui_lang", {{"lang", ArgKind::Text}}, CallerRule::CheckCaller, Pool::Worker, ok});
  table.add({"capture_start", {{"onFrame", ArgKind::Channel}}, CallerRule::CheckCaller, Pool::Worker, ok});
  table.add({"app_version", {}, CallerRule::None, Pool::Worker, ok});
  table.add({"session_active", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller, Pool::Worker, ok});
  // Stands in for the page bridge: only the value {"__channel": 7} opens, and the null returned
  // for "x" has to surface as "must be a channel".
  inv.open_channel = [&](const Json& v) -> std::shared_ptr<PageChannel> {
    return v == Json{{"__channel", 7}} ? channel : nullptr;
  };
  struct Case {
    const char* command;
    // Kinds are strict, with no conversion: 1 is not a boolean, and null counts as present but
    // mistyped, not as missing. Unknown keys are ignored, and an array in place of the object
    // reads as having no arguments.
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
    // The lookup is dereferenced unchecked, so a row may only name a command added above.
    const auto error = decode_args(*table.find(c.command), c.args, inv, out);
    EXPECT_EQ(error.value_or(""), c.error) << c.command << " " << c.args.dump();
  }
  DecodedArgs out;
  ASSERT_FALSE(decode_args(*table.find("capture_start"), {{"onFrame", {{"__channel", 7}}}}, inv, out));
  // Compares pointers: the decoder must hand on the very channel that open_channel returned.
  EXPECT_EQ(out.channel("onFrame"), channel);
}

TEST(CheckCaller, ServicePageInAServiceWindowAtThisMoment) {
  struct Case {
    const char* label;
    std::optional<std::string> url;
    bool ok;
  } cases[] = {
      {"main", "https://www.talven.app/", true},
      {"main", "https://www.talven.app/a%20b/page?x=1%202", true},
      {"overlay", "https://talven.app/?overlay=1", true},
      {"prompt", "https://www.talven.app/", false},
      {"signin", "https://www.talven.app/", false},
      {"main", "https://example.com/", false},
      {"main", "talven-local://app/prompt.html", false},
      {"main", "about:blank", false},
      {"main", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The URL is a callback, so the check reads the page shown at that moment; nullopt stands for
    // a window that has no URL to give, and is refused.
    Invocation inv{c.label, [&] { return c.url; }, {}};
    const auto error = check_caller(inv, kOrigins);
    EXPECT_EQ(!error, c.ok) << c.label << " " << c.url.value_or("-");
    if (error) {
      // The text is the same for a wrong window and a wrong page, so the caller does not learn
      // which one failed.
      EXPECT_EQ(*error, "not allowed");
    }
  }
}

}  // namespace
}  // namespace talven::shell
