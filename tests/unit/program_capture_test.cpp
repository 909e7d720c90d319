// Call audio of the call's program alone: the capture thread's choice between every output
// device, the program's own streams and nothing, on the fake audio system.
#include "audio/program_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "audio/loopback.h"
#include "diag/diag.h"
#include "fakes/fakes.h"
#include "util/json.h"

namespace talven::audio {
namespace {

using fakes::FakeAudio;
using fakes::FakeChannel;
using fakes::FakeClock;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

constexpr StreamFormat kAtOutputRate{2, kOutputRate, SampleFormat::F32};

class LogCapture {
 public:
  LogCapture() {
    diag::install(std::make_shared<diag::Diagnostics>(clock_, folders_.root, "0.4.6"));
  }
  ~LogCapture() { diag::install(nullptr); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : diag::recent_lines()) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

 private:
  fakes::FakeFolders folders_;
  FakeClock clock_;
};

SoundProgram program(std::string name, std::uint32_t root) { return {{root}, {}, std::move(name), {}}; }

ProgramSound playing(std::vector<std::string> ids) {
  ProgramSound sound{true, {}, {}};
  for (auto& id : ids) sound.streams.push_back({id, "Meeting (" + id + ")", kAtOutputRate});
  return sound;
}

class ProgramCaptureTest : public testing::Test {
 protected:
  ProgramCaptureTest() {
    audio.endpoints = {{"speakers", "Speakers", kAtOutputRate}, {"music", "Music", kAtOutputRate}};
    audio.default_name = "Speakers";
  }
  ~ProgramCaptureTest() override { stop(); }

  StartReport start() {
    std::promise<StartReport> report;
    auto future = report.get_future();
    thread_ = std::jthread([this, r = std::move(report)](std::stop_token stop) mutable {
      run_capture(clock, audio, std::move(r), stop, channel, target);
    });
    return future.get();
  }
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  std::vector<std::string> open_ids() {
    std::vector<std::string> out;
    for (const char* id : {"speakers", "music", "in-1", "in-2", "in-3"})
      if (audio.is_open(id)) out.push_back(id);
    return out;
  }
  bool open_becomes(std::vector<std::string> wanted) {
    return fakes::eventually([&] { return open_ids() == wanted; });
  }
  bool play(const std::string& id, float level) {
    const std::vector<float> samples(kBlockSamples * 2, level);
    return audio.deliver(id, std::span<const float>(samples));
  }

  LogCapture log;
  FakeClock clock;
  FakeAudio audio;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<FixedTarget> target = std::make_shared<FixedTarget>(std::nullopt);
  std::jthread thread_;
};

TEST_F(ProgramCaptureTest, WhatTheFirstScanOpens) {
  struct Case {
    const char* what;
    bool with_target;
    std::optional<SoundProgram> named;
    bool supported;
    std::optional<ProgramSound> sound;
    std::vector<std::string> open;
    std::vector<std::string> log;
  } cases[] = {
      {"no target: every device",
       false,
       std::nullopt,
       true,
       std::nullopt,
       {"speakers", "music"},
       {"call audio device: Speakers (default)", "call audio device: Music"}},
      {"no call program known: every device",
       true,
       std::nullopt,
       true,
       std::nullopt,
       {"speakers", "music"},
       {"call audio device: Speakers (default)", "call audio device: Music"}},
      {"the program's own streams only",
       true,
       program("zoom", 40),
       true,
       playing({"in-1", "in-2"}),
       {"in-1", "in-2"},
       {"call audio: only the sound of zoom", "call audio stream: Meeting (in-1)",
        "call audio stream: Meeting (in-2)"}},
      {"a program that plays nothing yet: nothing, and the capture runs",
       true,
       program("zoom", 40),
       true,
       playing({}),
       {},
       {"call audio: only the sound of zoom"}},
      {"a program that has ended: nothing, never every device",
       true,
       program("zoom", 40),
       true,
       std::nullopt,
       {},
       {"call audio: zoom has ended; the track stays quiet"}},
      {"a system that cannot capture one program: every device",
       true,
       program("zoom", 40),
       false,
       std::nullopt,
       {"speakers", "music"},
       {"call audio: the sound of zoom cannot be captured alone here; every output device is "
        "captured",
        "call audio device: Speakers (default)", "call audio device: Music"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture fresh_log;
    {
      auto lock = audio.lock();
      audio.programs_supported = c.supported;
      audio.programs.clear();
      if (c.sound) audio.programs["zoom"] = *c.sound;
    }
    target = c.with_target ? std::make_shared<FixedTarget>(c.named) : nullptr;
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_THAT(open_ids(), ElementsAreArray(c.open));
    EXPECT_THAT(fresh_log.lines(), ElementsAreArray(c.log));
    stop();
    EXPECT_THAT(open_ids(), IsEmpty());
  }
}

TEST_F(ProgramCaptureTest, StreamsFollowTheProgramAndTheSwitch) {
  {
    auto lock = audio.lock();
    audio.programs["zoom"] = playing({"in-1"});
  }
  target->set(program("zoom", 40));
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_THAT(open_ids(), ElementsAre("in-1"));
  // Its sound reaches the page like a device's.
  ASSERT_TRUE(play("in-1", 0.5F));
  ASSERT_TRUE(fakes::eventually([&] {
    std::lock_guard lock(channel->mutex);
    return channel->sent.size() == 1;
  }));

  // A second stream starts, as the server announces it.
  {
    auto lock = audio.lock();
    audio.programs["zoom"] = playing({"in-1", "in-2"});
  }
  audio.devices_changed();
  ASSERT_TRUE(open_becomes({"in-1", "in-2"}));

  // The first ends: its capture fails, and the listing no longer has it.
  {
    auto lock = audio.lock();
    audio.programs["zoom"] = playing({"in-2"});
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(audio.fail("in-1", {AudioFailure::DeviceGone, {}}));
  ASSERT_TRUE(open_becomes({"in-2"}));
  testing::internal::GetCapturedStderr();

  // Moved to another sink: the failed capture is opened again where the listing finds it.
  const auto opened_before = audio.opened_streams().size();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(audio.fail("in-2", {AudioFailure::DeviceGone, {}}));
  ASSERT_TRUE(
      fakes::eventually([&] { return audio.opened_streams().size() == opened_before + 1; }));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(open_becomes({"in-2"}));

  // The person switches to every device: the program's streams close, the devices open.
  target->set(std::nullopt);
  ASSERT_TRUE(open_becomes({"speakers", "music"}));
  // And back.
  target->set(program("zoom", 40));
  ASSERT_TRUE(open_becomes({"in-2"}));

  // The program ends: nothing is captured, and the log says why the track is quiet.
  {
    auto lock = audio.lock();
    audio.programs.clear();
  }
  audio.devices_changed();
  ASSERT_TRUE(open_becomes({}));
  const auto lines = log.lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "call audio: zoom has ended; the track stays quiet"),
      1);

  // Started again under a new process: its new tree is captured.
  {
    auto lock = audio.lock();
    audio.programs["zoom"] = playing({"in-3"});
  }
  target->set(program("zoom", 77));
  ASSERT_TRUE(open_becomes({"in-3"}));
  EXPECT_EQ(audio.asked_programs.back().roots, std::vector<std::uint32_t>{77});
}

// A device that renders ahead is recorded too, to keep it from doing so; what it plays goes
// nowhere, and the recording goes with the program's capture.
TEST_F(ProgramCaptureTest, PacingRecordingsDeliverNothing) {
  ProgramSound sound = playing({"in-1"});
  sound.pacing = {{"speakers", "Speakers", kAtOutputRate}};
  {
    auto lock = audio.lock();
    audio.programs["zoom"] = sound;
  }
  target->set(program("zoom", 40));
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_THAT(open_ids(), ElementsAre("speakers", "in-1"));
  ASSERT_TRUE(play("speakers", 0.5F));
  ASSERT_TRUE(play("in-1", 0.25F));
  ASSERT_TRUE(fakes::eventually([&] {
    std::lock_guard lock(channel->mutex);
    return channel->sent.size() == 1;
  }));
  {
    std::lock_guard lock(channel->mutex);
    const auto frame = Json::parse(channel->sent[0]).get<std::vector<int>>();
    EXPECT_EQ(frame.at(0), static_cast<int>(0.25F * kFloatToI16));  // the program's alone
  }
  // Failed, it is opened again; switched to every device, it goes like the program's streams.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(audio.fail("speakers", {AudioFailure::DeviceGone, {}}));
  ASSERT_TRUE(fakes::eventually([&] { return audio.opened_streams().size() == 3; }));
  testing::internal::GetCapturedStderr();
  target->set(std::nullopt);
  ASSERT_TRUE(open_becomes({"speakers", "music"}));
}

TEST_F(ProgramCaptureTest, ASilentCaptureFallsBackToEveryDeviceForThatCall) {
  {
    auto lock = audio.lock();
    audio.programs["zoom"] = playing({"in-1"});
    audio.programs["teams"] = playing({"in-2"});
  }
  target->set(program("zoom", 40));
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_THAT(open_ids(), ElementsAre("in-1"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(audio.fail("in-1", {AudioFailure::SilentCapture, {}}));
  ASSERT_TRUE(open_becomes({"speakers", "music"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "loopback Meeting (in-1): the program's capture gave only silence while the program "
            "played\n");
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "call audio: the capture of zoom stayed silent while it played; every "
                       "output device is captured for this call"),
            1);
  // Later scans keep every device while the call's program is the same.
  const auto asked = audio.asked_programs.size();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kRescanPeriod);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_THAT(open_ids(), ElementsAre("speakers", "music"));
  EXPECT_EQ(audio.asked_programs.size(), asked);
  // Another call's program is tried on its own again.
  target->set(program("teams", 90));
  ASSERT_TRUE(open_becomes({"in-2"}));
}

// A server that is away or slow for one scan is no system that cannot capture one program: the
// program's streams stay (or nothing opens), never every device, and the next scan asks again.
TEST_F(ProgramCaptureTest, AnUnansweredScanNeverCapturesEveryDevice) {
  struct Case {
    const char* what;
    bool open_first;  // the program's streams were open before the failed scan
    std::vector<std::string> during;
  } cases[] = {
      {"its streams open: they stay", true, {"in-1"}},
      {"the first scan unanswered: nothing opens", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto lock = audio.lock();
      audio.programs["zoom"] = playing({"in-1"});
      audio.programs_unanswered = !c.open_first;
    }
    target = std::make_shared<FixedTarget>(program("zoom", 40));
    ASSERT_EQ(start(), std::nullopt);
    if (c.open_first) {
      ASSERT_THAT(open_ids(), ElementsAre("in-1"));
      {
        auto lock = audio.lock();
        audio.programs_unanswered = true;
      }
      audio.devices_changed();
      ASSERT_TRUE(fakes::eventually([&] {
        auto lock = audio.lock();
        return audio.asked_programs.size() >= 2;
      }));
    }
    // Scans while the server does not answer: never a device.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      EXPECT_THAT(open_ids(), ElementsAreArray(c.during));
      clock.advance(kRescanPeriod);
    }
    // It answers again: the program's own streams, as before.
    {
      auto lock = audio.lock();
      audio.programs_unanswered = false;
    }
    audio.devices_changed();
    ASSERT_TRUE(open_becomes({"in-1"}));
    stop();
    audio.asked_programs.clear();
  }
}

// A call's program that fell back to every device is forgotten once no program is named, so a
// later call of the same program is tried on its own again.
TEST_F(ProgramCaptureTest, AFallbackEndsWhenNoProgramIsNamed) {
  {
    auto lock = audio.lock();
    audio.programs["zoom"] = playing({"in-1"});
  }
  target->set(program("zoom", 40));
  ASSERT_EQ(start(), std::nullopt);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(audio.fail("in-1", {AudioFailure::SilentCapture, {}}));
  ASSERT_TRUE(open_becomes({"speakers", "music"}));
  testing::internal::GetCapturedStderr();
  // No call program for a scan: every device, as before.
  const auto asked = audio.asked_programs.size();
  target->set(std::nullopt);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kRescanPeriod);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_THAT(open_ids(), ElementsAre("speakers", "music"));
  EXPECT_EQ(audio.asked_programs.size(), asked);
  target->set(program("zoom", 40));
  ASSERT_TRUE(open_becomes({"in-1"}));
}

// A stream id listed for the program but given to another program's stream before it is opened
// is refused at the open: that sound is never captured, the program's others are.
TEST_F(ProgramCaptureTest, AStreamIdGivenToAnotherProgramIsNotCaptured) {
  {
    auto lock = audio.lock();
    audio.programs["zoom"] = playing({"in-1", "in-2"});
    audio.owners["in-1"] = "music player";
  }
  target->set(program("zoom", 40));
  start();
  EXPECT_THAT(open_ids(), ElementsAre("in-2"));
  // Asked again at every scan, and refused while it is the other program's.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kRescanPeriod);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_THAT(open_ids(), ElementsAre("in-2"));
  {
    auto lock = audio.lock();
    audio.owners.clear();
  }
  audio.devices_changed();
  ASSERT_TRUE(open_becomes({"in-1", "in-2"}));
}

}  // namespace
}  // namespace talven::audio
