// The page API protocol over a recording transport: what any page may send, and what reaches
// which document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "shell/page_api.h"
#include "util/thread_pool.h"

namespace talven::shell {
namespace {

using testing::ElementsAre;

const std::vector<std::string> kOrigins = {"https://www.talven.app", "https://talven.app"};
const std::string kService = "https://www.talven.app/";

class PageApiTest : public testing::Test {
 protected:
  fakes::FakeUiThread ui;
  fakes::FakeDesktop desktop{&ui};
  fakes::FakeTransport transport{&ui};
  ThreadPool workers{2, "test-worker"};
  ThreadPool blocking{1, "test-blocking"};
  CommandTable commands;
  std::unique_ptr<PageApi> api;
  std::shared_ptr<PageChannel> opened_channel;

  void SetUp() override {
    commands.add({"app_version", {}, CallerRule::None, Pool::Worker,
                  [](const Invocation&, const DecodedArgs&) { return CommandResult::success("0.4.6"); }});
    commands.add({"session_active", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller, Pool::Worker,
                  [](const Invocation&, const DecodedArgs& a) { return CommandResult::success(a.flag("on")); }});
    commands.add({"capture_start", {{"onFrame", ArgKind::Channel}}, CallerRule::CheckCaller, Pool::Blocking,
                  [this](const Invocation&, const DecodedArgs& a) {
                    opened_channel = a.channel("onFrame");
                    return CommandResult::success();
                  }});
    api = std::make_unique<PageApi>(PageApiPorts{ui, desktop, transport, workers, blocking},
                                    commands, kOrigins);
    open_window("main", kService, 1);
  }

  void open_window(const std::string& label, const std::string& url, std::uint64_t document) {
    desktop.windows[label].url = url;
    transport.set_document(label, document);
    api->on_new_document(label, document);
  }

  // A message from the page in `label`, handled on the (test) UI thread.
  void send(const std::string& text, const std::string& label = "main", std::uint64_t document = 1) {
    api->on_page_message({label, document, desktop.windows[label].url}, text);
  }

  // Runs the UI queue until `n` messages were delivered (commands answer from worker threads).
  bool delivered(std::size_t n) {
    return fakes::eventually([&] {
      ui.run_all();
      return transport.deliveries().size() >= n;
    });
  }
  Json last() { return transport.deliveries().back().message; }
};

TEST_F(PageApiTest, HostileMessagesGetAnErrorReplyOrNothingAndNeverThrow) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  struct Case {
    std::string text;
    std::string error;  // empty: dropped without a reply
  } cases[] = {
      {"", ""},
      {"not json", ""},
      {"[]", ""},
      {"null", ""},
      {"1", ""},
      {deep, ""},
      {R"({"op":"invoke","command":"app_version"})", ""},  // no id to answer
      {R"({"id":1.5,"op":"invoke"})", ""},
      {R"({"id":{},"op":"invoke"})", ""},
      {R"({"id":")" + std::string(100, 'x') + R"(","op":"invoke"})", ""},
      {R"({"op":"invoke","command":")" + std::string(kMaxPageMessageBytes, 'x') + R"(","id":1})",
       "invalid message: too large"},
      {R"({"op":"invoke","args":{"id":1,"x":")" + std::string(kMaxPageMessageBytes, 'x') + R"("}})", ""},
      {"{\"id\":1,\"op\":\"invoke\",\"command\":\"\xff\"}", ""},  // not UTF-8
      {R"({"id":1})", "invalid message: no operation"},
      {R"({"id":1,"op":5})", "invalid message: no operation"},
      {R"({"id":1,"op":"format_disk"})", "invalid message: unknown operation"},
      {R"({"id":1,"op":"window","action":5})", "not allowed: window.? is not permitted for this page"},
      {R"({"id":1,"op":"window"})", "not allowed: window.? is not permitted for this page"},
      {R"({"id":1,"op":"window","action":"maximize"})", "not allowed: window.maximize is not permitted for this page"},
      {R"({"id":1,"op":"invoke"})", "invalid message: no command"},
      {R"({"id":1,"op":"invoke","command":["app_version"]})", "invalid message: no command"},
      {R"({"id":1,"op":"invoke","command":"nope"})", "unknown command: nope"},
      {R"({"id":1,"op":"invoke","command":"app_version","args":[1]})",
       "invalid arguments for command app_version: the arguments must be an object"},
      {R"({"id":1,"op":"invoke","command":"session_active","args":{"on":"yes"}})",
       "invalid arguments for command session_active: \"on\" must be a boolean"},
      {R"({"id":1,"op":"invoke","command":"capture_start","args":{"onFrame":{"__channel":-1}}})",
       "invalid arguments for command capture_start: \"onFrame\" must be a channel"},
      {R"({"id":1,"op":"listen","event":7})", "invalid message: no event"},
      {R"({"id":1,"op":"listen"})", "invalid message: no event"},
  };
  for (const auto& c : cases) {
    transport.delivered.clear();
    ASSERT_NO_THROW(send(c.text)) << c.text.substr(0, 80);
    ui.run_all();
    if (c.error.empty()) {
      EXPECT_TRUE(transport.deliveries().empty()) << c.text.substr(0, 80);
      continue;
    }
    ASSERT_EQ(transport.deliveries().size(), 1u) << c.text.substr(0, 80);
    const Json reply = last();
    EXPECT_EQ(reply["kind"], "reply");
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.error) << c.text.substr(0, 80);
  }
}

TEST_F(PageApiTest, CommandsAnswerWithTheCallersIdFromAWorker) {
  send(R"({"id":"a-1","op":"invoke","command":"session_active","args":{"on":true}})");
  send(R"({"id":-7,"op":"invoke","command":"app_version"})");
  ASSERT_TRUE(delivered(2));
  std::map<Json, Json> values;
  for (const auto& d : transport.deliveries()) values[d.message["id"]] = d.message["value"];
  EXPECT_EQ(values[Json("a-1")], true);
  EXPECT_EQ(values[Json(-7)], "0.4.6");
  // A page that is not the service's is refused before the command runs.
  open_window("main", "https://example.com/", 1);
  send(R"({"id":3,"op":"invoke","command":"session_active","args":{"on":true}})");
  ASSERT_TRUE(delivered(3));
  EXPECT_EQ(last()["error"], "not allowed: session_active is not permitted for this page");
}

TEST_F(PageApiTest, EventsReachTheListenersOfTheCurrentDocumentOnly) {
  send(R"({"id":1,"op":"listen","event":"overlay-visible"})");
  send(R"({"id":2,"op":"listen","event":"read-screen"})");
  ASSERT_TRUE(delivered(2));
  const auto first = transport.deliveries()[0].message["value"];
  api->emit("overlay-visible", true);
  ASSERT_TRUE(delivered(3));
  EXPECT_EQ(last(), Json({{"kind", "event"}, {"event", "overlay-visible"}, {"payload", true},
                          {"listeners", {first}}}));
  // Unlistened: the next emit reaches nobody; the other listener still hears its own event.
  send(R"({"id":3,"op":"unlisten","listener":)" + first.dump() + "}");
  ASSERT_TRUE(delivered(4));
  api->emit("overlay-visible", false);
  api->emit("read-screen", nullptr);
  ASSERT_TRUE(delivered(5));
  EXPECT_EQ(last()["event"], "read-screen");
  // A new document: the old one's listeners end with it.
  open_window("main", kService, 2);
  api->emit("read-screen", nullptr);
  ui.run_all();
  EXPECT_EQ(transport.deliveries().size(), 5u);
}

TEST_F(PageApiTest, AReplyForADocumentThatHasGoneIsDropped) {
  // The command runs on a worker; the page navigates before its answer arrives.
  send(R"({"id":9,"op":"invoke","command":"app_version"})");
  transport.set_document("main", 2);
  ASSERT_TRUE(fakes::eventually([&] {
    ui.run_all();
    return transport.refused == 1;
  }));
  EXPECT_TRUE(transport.deliveries().empty());
}

TEST_F(PageApiTest, WindowOperationsAnswerFirstAndFollowThePolicy) {
  send(R"({"id":1,"op":"window","action":"close"})");
  EXPECT_EQ(last()["ok"], true);
  EXPECT_THAT(desktop.calls(), ElementsAre("close main"));
  open_window("prompt", "talven-local://app/prompt.html", 1);
  send(R"({"id":2,"op":"window","action":"minimize"})", "prompt");
  EXPECT_EQ(last()["error"], "not allowed: window.minimize is not permitted for this page");
  send(R"({"id":3,"op":"window","action":"startDragging"})", "prompt");
  EXPECT_EQ(last()["ok"], true);
  EXPECT_THAT(desktop.calls(), ElementsAre("close main", "start_dragging prompt"));
}

TEST_F(PageApiTest, ChannelsCarryReadyTextBoundedWhileTheUiThreadStalls) {
  send(R"({"id":1,"op":"invoke","command":"capture_start","args":{"onFrame":{"__channel":5}}})");
  ASSERT_TRUE(delivered(1));
  ASSERT_TRUE(opened_channel);
  transport.delivered.clear();
  // The UI thread does not run while 100 frames are sent: only the newest wait for it.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(opened_channel->send("[" + std::to_string(i) + "]"));
  EXPECT_EQ(ui.pending(), 1u);  // one posted task carries them all
  ui.run_all();
  const auto sent = transport.deliveries();
  ASSERT_EQ(sent.size(), kChannelBacklog);
  EXPECT_EQ(sent.front().message, Json({{"kind", "channel"}, {"channel", 5}, {"data", {36}}}));
  EXPECT_EQ(sent.back().message["data"], Json({99}));
  // The page goes: the next delivery fails, and from then on sends report false.
  transport.set_document("main", 2);
  EXPECT_TRUE(opened_channel->send("[100]"));
  ui.run_all();
  EXPECT_FALSE(opened_channel->send("[101]"));
  ui.gone = true;
  EXPECT_FALSE(opened_channel->send("[102]"));
}

}  // namespace
}  // namespace talven::shell
