// The call-audio commands: the permission step with its one consent question, starting,
// replacing and stopping captures, and the mute watch, on the fake audio system and clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app_fixture.h"
#include "audio/audio_module.h"
#include "audio/loopback.h"
#include "prefs/preferences.h"
#include "shell/page_api.h"

namespace talven::audio {
namespace {

using testing::ElementsAre;

const std::string kService = "https://www.talven.app/";

class CallAudioTest : public shell::testing_app::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    diag::install(std::make_shared<diag::Diagnostics>(clock, folders.root / "logs", "0.4.6"));
    desktop.windows["main"] = {};
    // At the output rate, so a block is exactly what was played (the conversion holds nothing
    // back); rates that convert are tested with the capture itself.
    audio.endpoints = {{"spk", "Speakers", StreamFormat{2, 16000, SampleFormat::F32}},
                       {"hs", "Headset", StreamFormat{2, 16000, SampleFormat::F32}}};
    audio.default_name = "Speakers";
    ui.serve_in_background();
  }

  AudioModule& module() { return *app->find_module<AudioModule>(); }
  shell::CommandResult start(int channel) {
    return call("main", kService, "capture_start", {{"onFrame", {{"__channel", channel}}}});
  }
  shell::CommandResult run(const std::string& command) { return call("main", kService, command); }
  // 100 ms of sound on a 16 kHz stereo float device: exactly one frame once mixed.
  bool play(const std::string& id, float level = 0.25F) {
    const std::vector<float> samples(1600 * 2, level);
    return audio.deliver(id, std::span<const float>(samples));
  }
  // The frames each page channel received, by channel number.
  std::map<int, int> frames() {
    std::map<int, int> out;
    for (const auto& d : transport.deliveries())
      if (d.message.value("kind", "") == "channel") ++out[d.message["channel"].get<int>()];
    return out;
  }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& line : diag::recent_lines()) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  bool capturing() { return app->state().call_audio.lock()->has_value(); }
  bool stored_consent() {
    std::ifstream in(*prefs::prefs_path(folders));
    std::stringstream text;
    text << in.rdbuf();
    const Json prefs = Json::parse(text.str(), nullptr, false);
    return prefs.is_object() && prefs.value("captureAllowed", false);
  }
};

TEST_F(CallAudioTest, RefusalsAskNothingAndStartNothing) {
  struct Case {
    const char* what;
    std::string label, url;
    bool session;
    bool answer;
    const char* error;
    // Questions expected per command. Each row runs two commands, so the check below doubles it: a
    // refusal is not remembered, and the "consent refused" row asks twice.
    std::size_t questions;
  } cases[] = {
      {"not the service", "main", "https://evil.example/", true, true, "not allowed", 0},
      {"not a service window", "prompt", kService, true, true, "not allowed", 0},
      {"no session", "main", kService, false, true, kStartSessionFirst, 0},
      {"consent refused", "main", kService, true, false, kCallAudioNotAllowed, 1},
  };
  for (const auto& c : cases) {
    dialogs.asked.clear();
    dialogs.answer = c.answer;
    // Set for each row, because the session check must fail before any question is put: the "no
    // session" row would accept consent, yet expects 0 questions.
    app->state().session_active = c.session;
    for (const char* command : {"capture_start", "capture_permit"}) {
      const Json args = std::string(command) == "capture_start"
                            ? Json{{"onFrame", {{"__channel", 1}}}}
                            : Json::object();
      const auto result = call(c.label, c.url, command, args);
      EXPECT_FALSE(result.ok) << c.what << " " << command;
      // The access policy refuses strangers before the command's own caller check does.
      const std::string expected =
          std::string(c.error) == "not allowed"
              ? "not allowed: " + std::string(command) + " is not permitted for this page"
              : c.error;
      EXPECT_EQ(result.error, expected) << c.what << " " << command;
    }
    EXPECT_EQ(dialogs.questions(), 2 * c.questions) << c.what;
    EXPECT_FALSE(capturing()) << c.what;
    EXPECT_TRUE(audio.opened_streams().empty()) << c.what;
  }
  EXPECT_FALSE(stored_consent());
  // Every run of the permission step says so; the caller checks come first and say nothing.
  const auto lines = log();
  // Two commands in each of the last two rows make 4. The first two rows are turned away before
  // the permission step and add none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "capture asked"), 4);
}

TEST_F(CallAudioTest, ConsentIsAskedOnceAndStored) {
  app->state().session_active = true;
  const auto result = start(1);
  ASSERT_TRUE(result.ok) << result.error;
  // Without an earlier capture in this test the id is 1. The rate is that of the frames sent to
  // the page, not the 48000 of the devices.
  EXPECT_EQ(result.value, Json({{"rate", 16000}, {"muted", false}, {"capture", 1}}));
  ASSERT_EQ(dialogs.questions(), 1U);
  EXPECT_THAT(dialogs.asked.front(),
              ElementsAre("Let TALVEN hear your computer's sound and see your screen during calls?",
                          "It is used for the transcript and for screen reading, only while a call "
                          "is running. You can withdraw this from the TALVEN menu.",
                          "Allow", "Cancel"));
  EXPECT_TRUE(stored_consent());
  // Runs the permission step again with consent already given. It still writes "capture asked",
  // which is why that line closes the expected log, but opens no dialog.
  EXPECT_TRUE(run("capture_permit").ok);
  EXPECT_EQ(dialogs.questions(), 1U);  // never asked again
  EXPECT_THAT(log(), ElementsAre("capture asked", "call audio device: Speakers (default)",
                                 "call audio device: Headset",
                                 "call audio on (speakers muted: false)", "capture asked"));
}

TEST_F(CallAudioTest, ConcurrentRequestsShareOneQuestion) {
  app->state().session_active = true;
  std::promise<bool> person;
  // Shared, because the lambda stored in on_ask must be copyable and a plain future is not.
  std::shared_future<bool> answer = person.get_future().share();
  dialogs.on_ask = [answer] { return answer.get(); };
  auto first = std::async(std::launch::async, [&] { return run("capture_permit"); });
  // The first request must have its question open before the second is sent; otherwise the two
  // could arrive in either order and the test would not cover the waiting case.
  ASSERT_TRUE(fakes::eventually([&] { return dialogs.questions() == 1; }));
  auto second = std::async(std::launch::async, [&] { return run("capture_permit"); });
  // The second waits behind the open question: it has written its log line and holds no answer.
  ASSERT_TRUE(fakes::eventually([&] {
    const auto lines = log();
    return std::count(lines.begin(), lines.end(), "capture asked") == 2;
  }));
  person.set_value(true);
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  EXPECT_EQ(dialogs.questions(), 1U);
}

TEST_F(CallAudioTest, ANewCaptureReplacesTheOldOneAndAFailedOneLeavesItRunning) {
  app->state().session_active = true;
  // Sets consent in memory only: no dialog appears and the preferences file is not written.
  app->state().preferences.lock()->capture_allowed = true;
  ASSERT_TRUE(start(1).ok);
  ASSERT_TRUE(play("spk"));
  ASSERT_TRUE(fakes::eventually([&] { return frames()[1] == 1; }));

  ASSERT_TRUE(start(2).ok);
  // The first capture's streams are closed by the time the second one answers.
  EXPECT_THAT(audio.closed_streams(), ElementsAre("spk", "hs"));
  // The same device now feeds the second capture alone: channel 2 gets its first frame while
  // channel 1 stays at the 1 it had before.
  ASSERT_TRUE(play("spk"));
  ASSERT_TRUE(fakes::eventually([&] { return frames()[2] == 1; }));
  EXPECT_EQ(frames()[1], 1);

  // No device any more: the start fails, and the running capture is untouched.
  {
    // The running capture rescans the devices from another thread, so the list is changed only
    // under the fake's lock. The scope ends before start(3), which has to list them itself.
    auto held = audio.lock();
    audio.endpoints.clear();
  }
  const auto failed = start(3);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "no output device");
  EXPECT_EQ(log().back(), "call audio failed: no output device");
  // The speakers have been quiet long enough not to be waited for.
  clock.advance(kPlayingFor + std::chrono::milliseconds(1));
  ASSERT_TRUE(play("hs"));
  ASSERT_TRUE(fakes::eventually([&] { return frames()[2] == 2; }));
  EXPECT_TRUE(capturing());
}

TEST_F(CallAudioTest, EveryWayOfStoppingEndsTheCapture) {
  app->state().session_active = true;
  app->state().preferences.lock()->capture_allowed = true;
  const auto stops = std::vector<std::pair<const char*, std::function<void()>>>{
      {"capture_stop", [&] { EXPECT_TRUE(run("capture_stop").ok); }},
      {"session end",
       [&] {
         EXPECT_TRUE(call("main", kService, "session_active", {{"on", false}}).ok);
       }},
      {"consent withdrawn", [&] { module().set_capture_allowed(false); }},
  };
  for (const auto& [what, stop] : stops) {
    // Both are set again on every pass, since the previous stop may have ended the session or
    // withdrawn consent, and start would then be refused or ask.
    app->state().session_active = true;
    app->state().preferences.lock()->capture_allowed = true;
    ASSERT_TRUE(start(1).ok) << what;
    ASSERT_TRUE(capturing()) << what;
    // Marks where this pass begins in the log. The first pass writes "call audio off", and a
    // search from the top would find it again in the later ones.
    const auto lines_before = log().size();
    stop();
    EXPECT_FALSE(capturing()) << what;
    EXPECT_FALSE(audio.is_open("spk")) << what;
    EXPECT_FALSE(play("spk")) << what;
    const auto lines = log();
    const bool said_off = std::find(lines.begin() + static_cast<long>(lines_before), lines.end(),
                                    "call audio off") != lines.end();
    // Only the explicit command writes the line; the end of the session and the withdrawal stop
    // the capture without it.
    EXPECT_EQ(said_off, std::string(what) == "capture_stop") << what;
  }
  EXPECT_FALSE(stored_consent());
  // Stopping with nothing running is still a success, and still says so.
  EXPECT_TRUE(run("capture_stop").ok);
  EXPECT_EQ(log().back(), "call audio off");
}

TEST_F(CallAudioTest, MuteWatcherReportsChangesEveryTwoSeconds) {
  app->state().session_active = true;
  app->state().preferences.lock()->capture_allowed = true;
  {
    auto held = audio.lock();
    audio.muted = true;
  }
  // Subscribes the page and waits for the reply before the capture starts, so that no mute event
  // can be sent before anyone listens.
  page_sends("main", kService, {{"id", 900}, {"op", "listen"}, {"event", "speakers-muted"}});
  ASSERT_TRUE(reply_to(900));
  const auto result = start(1);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.value["muted"], true);
  // Asleep: the capture's 3 s rescan and the watcher's 2 s poll.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_TRUE(delivered_events().empty());  // unchanged: nothing said

  {
    auto held = audio.lock();
    // The last known state was muted, so an unreadable one, taken as false, is a change and must
    // be reported.
    audio.muted = std::nullopt;
  }  // unreadable counts as not muted
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(fakes::eventually([&] { return !delivered_events().empty(); }));
  EXPECT_THAT(delivered_events(), ElementsAre("speakers-muted"));
  EXPECT_EQ(log().back(), "speakers muted: false");
  for (const auto& d : transport.deliveries()) {
    if (d.message.value("kind", "") == "event") {
      EXPECT_EQ(d.message["payload"], false);
    }
  }
  EXPECT_TRUE(run("capture_stop").ok);  // the watcher ends with the capture
}

// The session ends, or consent is withdrawn, while the new capture is still opening its devices:
// there was nothing to stop yet, so the capture must not start afterwards.
TEST_F(CallAudioTest, EndedWhileTheDevicesOpenNothingCaptures) {
  const std::vector<std::pair<const char*, std::function<void()>>> ends = {
      {"session end", [&] { app->set_session_active(false); }},
      {"consent withdrawn", [&] { module().set_capture_allowed(false); }},
  };
  // Paired with ends by index: the start reports the same error it would have given had the
  // session or the consent been missing from the beginning.
  const char* refusals[] = {kStartSessionFirst, kCallAudioNotAllowed};
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const auto& [what, end] = ends[i];
    app->state().session_active = true;
    app->state().preferences.lock()->capture_allowed = true;
    std::promise<void> listing, release;
    auto released = release.get_future().share();
    bool held = false;
    {
      auto lock = audio.lock();
      audio.on_list = [&, released] {
        // Holds only the first listing. Later calls return at once, because a second set_value on
        // the same promise would throw.
        if (std::exchange(held, true)) return;
        listing.set_value();
        released.wait();
      };
    }
    auto started = std::async(std::launch::async, [&] { return start(1); });
    listing.get_future().wait();  // the scan is held
    // Runs while start(1) is stuck in the device listing, past its permission step. The start
    // therefore has to check session and consent again before it installs the capture.
    end();
    release.set_value();
    const auto result = started.get();
    EXPECT_FALSE(result.ok) << what;
    EXPECT_EQ(result.error, refusals[i]) << what;
    EXPECT_FALSE(capturing()) << what;
    EXPECT_FALSE(audio.is_open("spk")) << what;
    EXPECT_FALSE(audio.is_open("hs")) << what;
    EXPECT_FALSE(play("spk")) << what;
    {
      auto lock = audio.lock();
      // The callback refers to promises and a flag that live only for this pass, so it must be
      // gone before they are destroyed.
      audio.on_list = nullptr;
    }
  }
}

TEST_F(CallAudioTest, StoppingFromTheUiThreadNeverWaitsForTheSoundServer) {
  app->state().session_active = true;
  app->state().preferences.lock()->capture_allowed = true;
  ASSERT_TRUE(start(1).ok);
  std::promise<void> server;
  {
    auto lock = audio.lock();
    audio.close_blocker = server.get_future().share();  // closing a stream hangs for now
  }
  for (const char* stop : {"session end", "consent withdrawn"}) {
    app->state().session_active = true;
    app->state().preferences.lock()->capture_allowed = true;
    if (std::string(stop) == "consent withdrawn") {
      ASSERT_TRUE(start(2).ok) << stop;
    }
    std::promise<void> done;
    ASSERT_TRUE(ui.post([&] {
      if (std::string(stop) == "session end")
        app->set_session_active(false);
      else
        module().set_capture_allowed(false);
      done.set_value();
    }));
    // The UI thread is back at once, and the page hears nothing more from the capture.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << stop;
    EXPECT_FALSE(capturing()) << stop;
  }
  const auto before = frames();
  audio.deliver("spk", std::span<const float>(std::vector<float>(1600 * 2, 0.5F)));
  EXPECT_EQ(frames(), before);
  server.set_value();  // the server answers: the streams close on a worker
  ASSERT_TRUE(fakes::eventually([&] { return !audio.is_open("spk") && !audio.is_open("hs"); }));
}

TEST_F(CallAudioTest, AStopNamesTheCaptureItEnds) {
  app->state().session_active = true;
  app->state().preferences.lock()->capture_allowed = true;
  const auto first = start(1);
  ASSERT_TRUE(first.ok);
  const auto second = start(2);
  ASSERT_TRUE(second.ok);
  const auto first_id = first.value["capture"].get<std::uint64_t>();
  const auto second_id = second.value["capture"].get<std::uint64_t>();
  EXPECT_NE(first_id, second_id);
  const auto lines_before = log().size();

  // The first track stops: the second capture goes on, and nothing is said.
  EXPECT_TRUE(call("main", kService, "capture_stop", {{"capture", first_id}}).ok);
  EXPECT_TRUE(capturing());
  EXPECT_EQ(log().size(), lines_before);
  ASSERT_TRUE(play("spk"));
  ASSERT_TRUE(fakes::eventually([&] { return frames()[2] == 1; }));

  struct Case {
    Json args;
    std::string error;  // empty: accepted
  } malformed[] = {
      {{{"capture", -1}},
       "invalid arguments for command capture_stop: \"capture\" must be a whole number"},
      {{{"capture", 1.5}},
       "invalid arguments for command capture_stop: \"capture\" must be a whole number"},
      {{{"capture", "2"}},
       "invalid arguments for command capture_stop: \"capture\" must be a whole number"},
      {{{"capture", 1e300}},
       "invalid arguments for command capture_stop: \"capture\" must be a whole number"},
      {{{"capture", Json::array()}},
       "invalid arguments for command capture_stop: \"capture\" must be a whole number"},
      {{{"capture", 18446744073709551615ULL}},
       "invalid arguments for command capture_stop: \"capture\" must be a whole number"},
      {{{"capture", 99}}, ""},  // no such capture: nothing stops
  };
  for (const auto& c : malformed) {
    const auto result = call("main", kService, "capture_stop", c.args);
    EXPECT_EQ(result.ok, c.error.empty()) << c.args.dump();
    EXPECT_EQ(result.error, c.error) << c.args.dump();
    // A refused id must not be treated like a missing one, because capture_stop without an id ends
    // whatever is running.
    EXPECT_TRUE(capturing()) << c.args.dump();
  }

  EXPECT_TRUE(call("main", kService, "capture_stop", {{"capture", second_id}}).ok);
  EXPECT_FALSE(capturing());
  EXPECT_EQ(log().back(), "call audio off");
}

// The value is handed over as finished JSON text and must appear in the reply unchanged. Parsing
// it into an object with sorted keys would put "muted" before "rate".
TEST(CallAudioReply, KeepsTheOrderOfItsMembers) {
  EXPECT_EQ(
      shell::reply_text(7, shell::CommandResult::success_text(R"({"rate":16000,"muted":true})")),
      R"({"id":7,"kind":"reply","ok":true,"value":{"rate":16000,"muted":true}})");
}

}  // namespace
}  // namespace talven::audio
