// What the ports themselves promise: format names, and the fakes keeping the audio contract.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fakes.h"

namespace talven {
namespace {

TEST(SampleFormats, ShortNamesAndTypedPackets) {
  struct Case {
    SampleFormat format;
    const char* name;
  } cases[] = {
      {SampleFormat::I8, "I8"},   {SampleFormat::I16, "I16"}, {SampleFormat::I32, "I32"},
      {SampleFormat::I64, "I64"}, {SampleFormat::U8, "U8"},   {SampleFormat::U16, "U16"},
      {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"}, {SampleFormat::F32, "F32"},
      {SampleFormat::F64, "F64"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_name(c.format), c.name);
  const float f[] = {0.5F};
  const std::int32_t i[] = {7};
  EXPECT_EQ(format_of(Samples(std::span<const float>(f))), SampleFormat::F32);
  EXPECT_EQ(format_of(Samples(std::span<const std::int32_t>(i))), SampleFormat::I32);
}

TEST(FakeAudioStreams, DeliversToTheOpenStreamOnlyAndFailsToOpenAsScripted) {
  fakes::FakeAudio audio;
  audio.failing["hdmi"] = AudioError{AudioFailure::DeviceGone, ""};
  std::vector<float> got;
  std::vector<AudioError> errors;
  auto opened = audio.open_loopback("speakers", StreamFormat{2, 48000, SampleFormat::F32},
                                    {[&](const Samples& s) {
                                       const auto span = std::get<std::span<const float>>(s);
                                       got.insert(got.end(), span.begin(), span.end());
                                     },
                                     [&](const AudioError& e) { errors.push_back(e); },
                                     {},
                                     {}});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackStream>>(opened));
  EXPECT_EQ(std::get<AudioError>(audio.open_loopback("hdmi", {}, {})).kind,
            AudioFailure::DeviceGone);

  const float packet[] = {0.25F, -0.25F};
  EXPECT_TRUE(audio.deliver("speakers", std::span<const float>(packet)));
  EXPECT_FALSE(audio.deliver("hdmi", std::span<const float>(packet)));
  EXPECT_TRUE(audio.fail("speakers", AudioError{AudioFailure::Backend, "gone"}));
  EXPECT_EQ(got, (std::vector<float>{0.25F, -0.25F}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].detail, "gone");

  std::get<std::unique_ptr<LoopbackStream>>(opened).reset();
  EXPECT_FALSE(audio.deliver("speakers", std::span<const float>(packet)));
  EXPECT_EQ(audio.closed_streams(), std::vector<std::string>{"speakers"});
}

// Destroying a stream waits for a handler call in progress, and no call starts afterwards, while
// another thread keeps delivering.
TEST(FakeAudioStreams, NoHandlerCallAfterTheStreamIsGone) {
  fakes::FakeAudio audio;
  std::atomic<bool> destroyed{false};
  std::atomic<int> in_handler{0};
  std::atomic<int> late_calls{0};
  std::atomic<int> overlapping{0};
  std::atomic<int> calls{0};
  auto opened = audio.open_loopback("speakers", {},
                                    {[&](const Samples&) {
                                       if (in_handler.fetch_add(1) != 0) ++overlapping;
                                       if (destroyed) ++late_calls;
                                       ++calls;
                                       std::this_thread::yield();
                                       in_handler.fetch_sub(1);
                                     },
                                     {},
                                     {},
                                     {}});
  const std::int16_t packet[] = {1};
  std::vector<std::jthread> deliverers;
  for (int t = 0; t < 2; ++t)
    deliverers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested())
        audio.deliver("speakers", std::span<const std::int16_t>(packet));
    });
  while (calls < 1000) std::this_thread::yield();
  std::get<std::unique_ptr<LoopbackStream>>(opened).reset();
  destroyed = true;
  for (auto& d : deliverers) d.request_stop();
  deliverers.clear();
  EXPECT_EQ(late_calls, 0);
  EXPECT_EQ(overlapping, 0);
}

TEST(FakeTrayMenu, FindsItemsInSubmenusById) {
  fakes::FakeTray tray;
  const std::vector<MenuItem> menu = {
      {"open", MenuItemKind::Normal, "Open", false, true, "", {}},
      {"", MenuItemKind::Separator, "", false, true, "", {}},
      {"",
       MenuItemKind::Submenu,
       "See-through",
       false,
       true,
       "",
       {{"opacity-75", MenuItemKind::Check, "75%", true, true, "", {}}}},
      {"overlay", MenuItemKind::Normal, "Show overlay", false, true, "Ctrl+Shift+O", {}},
  };
  ASSERT_FALSE(tray.create("talven", "TALVEN", menu, {}, {}));
  const MenuItem* opacity = tray.item("opacity-75");
  const MenuItem* overlay = tray.item("overlay");
  ASSERT_TRUE(opacity != nullptr && overlay != nullptr);
  EXPECT_TRUE(opacity->checked);
  EXPECT_EQ(overlay->accelerator, "Ctrl+Shift+O");
  EXPECT_EQ(tray.item(""), nullptr);
  EXPECT_EQ(tray.item("missing"), nullptr);
}

}  // namespace
}  // namespace talven
