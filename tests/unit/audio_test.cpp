// Loopback capture: the rate conversion and its blocks, the mixer's frames, and the capture thread
// on the fake audio system and the stepping clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <thread>

#include "audio/loopback.h"
#include "diag/diag.h"
#include "fakes/fakes.h"
#include "fakes/signal_check.h"
#include "util/json.h"

namespace talven::audio {
namespace {

using fakes::FakeAudio;
using fakes::FakeChannel;
using fakes::FakeClock;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The frames a channel received, parsed back from their JSON text.
std::vector<std::vector<int>> frames_of(FakeChannel& channel) {
  std::lock_guard lock(channel.mutex);
  std::vector<std::vector<int>> frames;
  for (const auto& text : channel.sent) frames.push_back(Json::parse(text).get<std::vector<int>>());
  return frames;
}

// The process-wide log on a fresh folder, with the time stamps cut off the lines.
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

TEST(AudioConversion, DownMixClampAndTruncation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // At the output rate nothing is converted, so every output is the channels' mean as it is.
  struct Case {
    const char* what;
    unsigned channels;
    std::vector<float> f32;         // one packet, delivered until a frame is full
    std::vector<std::int16_t> i16;  // used when f32 is empty
    std::vector<int> first;         // the first samples of the first frame
  } cases[] = {
      // Monos 0.4, -0.1, 0.5: 0.4 * 32767 = 13106.8, truncated toward zero.
      {"stereo float mean", 2, {0.5F, 0.3F, -0.2F, 0.0F, 0.9F, 0.1F}, {}, {13106, -3276, 16383}},
      {"16-bit halves truncate", 2, {}, {16384, 16384}, {16383, 16383}},
      {"16-bit extremes", 1, {}, {-16384, -32768, 32767, 0}, {-16383, -32767, 32766, 0}},
      {"float clamps; NaN and infinity are silence",
       1,
       {1.5F, -1.0F, -1.5F, 0.25F, nan, inf, -inf, 0.0F},
       {},
       {32767, -32767, -32767, 8191, 0, 0, 0, 0}},
      // Three samples of a stereo device: the short last frame still divides by two.
      {"short last frame", 2, {0.5F, 0.5F, 0.8F}, {}, {16383, 13106, 16383, 13106}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    auto channel = std::make_shared<FakeChannel>();
    auto mixer = std::make_shared<Mixer>(clock, channel);
    DeviceStream device("Speakers", mixer, mixer->add_queue(), kOutputRate, c.channels);
    while (frames_of(*channel).empty()) {
      if (c.f32.empty())
        device.on_i16(c.i16);
      else
        device.on_f32(c.f32);
    }
    const auto frames = frames_of(*channel);
    ASSERT_EQ(frames[0].size(), kBlockSamples);
    EXPECT_THAT(std::vector<int>(frames[0].begin(), frames[0].begin() + c.first.size()),
                ElementsAreArray(c.first));
  }
}

// A broken driver's packet of samples far beyond full scale, infinities or not-a-number, amid
// a tone. Beyond full scale counts as full scale, anything whose channel mean is not a number
// as silence; it must not come out as noise, nor spread into the normal packets after it (a
// filter fed 1e36 overflows and gives NaN for as long as it remembers it).
TEST(AudioConversion, HostileSamplesCountAsFullScaleOrSilenceAndSpreadNowhere) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  struct Case {
    const char* what;
    unsigned channels;
    std::vector<float> frame;  // repeated over the hostile packet
    float same_as;             // the mono value that packet counts as
  } cases[] = {
      {"1e36", 1, {1e36F}, 1.0F},
      {"-1e36", 1, {-1e36F}, -1.0F},
      {"largest float", 1, {max}, 1.0F},
      {"lowest float", 1, {-max}, -1.0F},
      {"just beyond full scale", 1, {1.5F}, 1.0F},
      {"infinity", 1, {inf}, 0.0F},
      {"minus infinity", 1, {-inf}, 0.0F},
      {"not a number", 1, {nan}, 0.0F},
      {"1e36 on one channel", 2, {1e36F, 0.25F}, 1.0F},
      {"-1e30 on both channels", 2, {-1e30F, -1e30F}, -1.0F},
      {"largest float on both channels: the sum overflows", 2, {max, max}, 0.0F},
      {"both infinities", 2, {inf, -inf}, 0.0F},
      {"not a number on one channel", 2, {nan, 0.5F}, 0.0F},
  };
  // Five packets of 10 ms of a tone, the hostile one (or, for the reference, its meaning), then
  // twenty more of the tone; everything that comes out, as 16-bit values.
  const auto track = [](unsigned rate, unsigned channels, const std::vector<float>& odd_frame) {
    FakeClock clock;
    auto channel = std::make_shared<FakeChannel>();
    auto mixer = std::make_shared<Mixer>(clock, channel);
    DeviceStream device("Broken", mixer, mixer->add_queue(), rate, channels);
    const std::size_t frames = rate / 100;
    const auto tone = signal_check::tone(rate, 440.0, 0.5, 0.26);
    std::vector<float> packet(frames * channels);
    for (std::size_t k = 0; k < 26; ++k) {
      for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = k == 5 ? odd_frame[i % channels] : tone[k * frames + i / channels];
      device.on_f32(packet);
    }
    device.flush();
    std::vector<int> out;
    for (const auto& frame : frames_of(*channel)) out.insert(out.end(), frame.begin(), frame.end());
    return out;
  };
  for (const unsigned rate : {48000U, 44100U, 16000U, 8000U}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << " at " << rate << " Hz");
      const auto hostile = track(rate, c.channels, c.frame);
      const auto reference = track(rate, c.channels, std::vector<float>(c.channels, c.same_as));
      ASSERT_EQ(hostile.size(), reference.size());
      std::size_t differing = 0;
      for (std::size_t i = 0; i < hostile.size(); ++i) differing += hostile[i] != reference[i];
      EXPECT_EQ(differing, 0u) << "of " << hostile.size();
    }
  }
}

// Everything a device stream sends for `mono` (in 10 ms packets, the same on every channel)
// and then for its end (flush), as samples in -1..1.
std::vector<float> track_of(unsigned rate, unsigned channels, const std::vector<float>& mono) {
  FakeClock clock;
  auto channel = std::make_shared<FakeChannel>();
  auto mixer = std::make_shared<Mixer>(clock, channel);
  DeviceStream device("Speakers", mixer, mixer->add_queue(), rate, channels);
  std::vector<float> interleaved(mono.size() * channels);
  for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = mono[i / channels];
  const std::size_t packet = rate / 100 * channels;
  for (std::size_t at = 0; at < interleaved.size(); at += packet)
    device.on_f32(std::span(interleaved).subspan(at, std::min(packet, interleaved.size() - at)));
  device.flush();
  std::vector<float> track;
  for (const auto& frame : frames_of(*channel))
    for (const int v : frame) track.push_back(static_cast<float>(v) / 32767.0F);
  return track;
}

double rms(std::span<const float> samples) {
  double sum = 0.0;
  for (const float v : samples) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Two seconds of a tone at half of full scale on a stereo device; the track measured from 0.25 to
// 1.75 s, clear of where the sound starts and stops.
std::vector<float> steady_track(unsigned rate, double hz) {
  const auto track = track_of(rate, 2, signal_check::tone(rate, hz, 0.5, 2.0));
  return {track.begin() + 4000, track.begin() + 28000};
}

TEST(AudioConversion, TonesKeepTheirPitchAndLevelAtEveryRate) {
  for (const unsigned rate : {48000U, 44100U, 32000U, 22050U, 16000U, 11025U, 8000U}) {
    SCOPED_TRACE(rate);
    const auto track = steady_track(rate, 1000.0);
    EXPECT_NEAR(20.0 * std::log10(rms(track) / (0.5 / std::sqrt(2.0))), 0.0, 0.05);
    EXPECT_GT(signal_check::band_ratio_db(track, kOutputRate, 980.0, 1020.0), -0.01);
  }
}

// Sound above 8 kHz cannot be carried at 16 kHz; a conversion that lets it through folds it back
// into the band (10 kHz to 6 kHz, 12 kHz to 4 kHz), where it is heard as a tone that was never
// played.
TEST(AudioConversion, SoundAboveTheBandDoesNotFoldIntoIt) {
  for (const unsigned rate : {48000U, 44100U}) {
    const double reference = rms(steady_track(rate, 1000.0));
    for (const double hz : {10000.0, 12000.0}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz at " << rate << " Hz");
      EXPECT_LT(20.0 * std::log10(std::max(rms(steady_track(rate, hz)), 1e-9) / reference), -60.0);
    }
  }
}

// A device at 8 kHz carries up to 4 kHz; brought up to 16 kHz, nothing may appear above that (a
// mirror image of the band, 1 kHz heard again at 7 kHz).
TEST(AudioConversion, ASlowDeviceGainsNoImages) {
  for (const double hz : {1000.0, 2000.0, 3000.0, 3500.0}) {
    SCOPED_TRACE(hz);
    const auto track = steady_track(8000, hz);
    EXPECT_LT(signal_check::band_ratio_db(std::span(track).subspan(0, 16384), kOutputRate, 4000.0,
                                          8000.0),
              -40.0);
  }
}

// A voice-like sound: three vowels on different pitches, each a series of harmonics shaped by
// three formants and falling off towards high notes, with hiss above 8 kHz where the device
// carries it. Partials between 5.8 and 6.2 kHz are left out, so that the comparison's edge at
// 6 kHz cuts through no partial. `max_hz` bounds what is made; `rate` is where it is sampled.
std::vector<float> voice(unsigned rate, double max_hz) {
  struct Vowel {
    double start_s, f0_hz, f1, f2, f3;
  };
  const Vowel vowels[] = {{0.10, 118.0, 730.0, 1090.0, 2440.0},
                          {0.50, 142.0, 270.0, 2290.0, 3010.0},
                          {0.90, 131.0, 570.0, 840.0, 2410.0}};
  constexpr double kLength_s = 0.35;
  constexpr double kFade_s = 0.03;
  std::vector<float> out(static_cast<std::size_t>(1.35 * rate));
  const auto formant = [](double hz, double centre) {
    const double d = (hz - centre) / (0.12 * centre + 60.0);
    return 1.0 / (1.0 + d * d);
  };
  for (const auto& v : vowels) {
    std::vector<std::pair<double, double>> partials;  // hz, amplitude
    for (double hz = v.f0_hz; hz < max_hz; hz += v.f0_hz) {
      const double shape = formant(hz, v.f1) + 0.6 * formant(hz, v.f2) + 0.3 * formant(hz, v.f3);
      partials.emplace_back(hz, 0.08 * shape / (1.0 + hz / 1500.0));
    }
    for (const double hz : {8300.0, 9100.0, 10700.0, 12100.0, 13900.0, 16300.0})
      if (hz < max_hz) partials.emplace_back(hz, 0.01);
    std::erase_if(partials, [](const auto& p) { return p.first > 5800.0 && p.first < 6200.0; });
    const auto first = static_cast<std::size_t>(v.start_s * rate);
    const auto count = static_cast<std::size_t>(kLength_s * rate);
    for (std::size_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(i) / rate;
      const double edge = std::min({1.0, t / kFade_s, (kLength_s - t) / kFade_s});
      const double envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * edge);
      double sum = 0.0;
      for (std::size_t p = 0; p < partials.size(); ++p)
        sum += partials[p].second *
               std::sin(2.0 * std::numbers::pi * partials[p].first * (v.start_s + t) +
                        static_cast<double>(p));
      out[first + i] += static_cast<float>(envelope * sum);
    }
  }
  return out;
}

// Against an ideal conversion, which keeps everything below 6 kHz as it was: the same voice made
// at 16 kHz with only its partials below 6 kHz. What the device itself cannot carry (above 85 % of
// its own upper limit, the telephone band's 3.4 kHz on an 8 kHz headset) is not made at all.
TEST(AudioConversion, SpeechStaysCloseToAnIdealConversion) {
  for (const unsigned rate : {48000U, 44100U, 32000U, 22050U, 16000U, 8000U}) {
    SCOPED_TRACE(rate);
    const double made_hz = 0.85 * rate / 2.0;
    const auto reference = voice(kOutputRate, std::min(made_hz, 5800.0));
    const auto track = track_of(rate, 2, voice(rate, made_hz));
    double delay = 0.0;
    const double snr_db = signal_check::band_snr_db(reference, track, kOutputRate, 6000.0, delay);
    EXPECT_GT(snr_db, 40.0);
    // The conversion keeps the sound where it was in time, behind the silence that the track
    // of a sound starts with (the converter's lead), to within a tenth of a sample.
    const auto lead = static_cast<double>(RateConverter(rate, kOutputRate).lead());
    EXPECT_LT(std::fabs(delay - lead), 0.1);
  }
}

// What the conversion holds back while sound goes on (it comes out when the sound ends): the
// added delay, below the mixer's wait for other devices (60 ms) at every rate.
TEST(AudioConversion, WhatTheConversionHoldsBackStaysBelowTheMixingWait) {
  struct Case {
    unsigned rate;
    double most_held_ms;
  } cases[] = {{48000, 8.5}, {44100, 9.5}, {32000, 14.0}, {22050, 9.5},
               {16000, 0.0}, {11025, 38.0}, {8000, 53.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    RateConverter converter(c.rate, kOutputRate);
    const std::vector<float> packet(c.rate / 100, 0.25F);  // 10 ms
    double in = 0.0;
    double out = 0.0;
    double held_ms = 0.0;
    for (int k = 0; k < 200; ++k) {
      out += static_cast<double>(converter.convert(packet).size());
      in += static_cast<double>(packet.size());
      if (k >= 50) held_ms = std::max(held_ms, (in * kOutputRate / c.rate - out) / 16.0);
    }
    EXPECT_LE(held_ms, c.most_held_ms);
    // The lead a sound's track starts with covers it.
    EXPECT_LE(held_ms * 16.0, static_cast<double>(converter.lead()));
    EXPECT_LT(held_ms, static_cast<double>(kMixWait.count()));
    // And all of it comes out at the end.
    out += static_cast<double>(converter.drain().size());
    EXPECT_NEAR(out, in * kOutputRate / c.rate, 1.0);
  }
}

TEST(AudioConversion, FramesFollowTheRateAndTheEndComesOut) {
  struct Case {
    unsigned rate;
    unsigned channels;
    std::size_t input_frames;
    std::size_t samples;  // out in all: input frames x 16,000 / rate, rounded
  } cases[] = {
      {48000, 2, 48000, 16000},        {48000, 2, 48000 * 3 + 3, 48001},
      {44100, 2, 441000 - 10, 159996}, {44100, 2, 441000 + 10, 160004},
      {32000, 1, 32000 + 2, 16001},    {22050, 1, 22050 * 2, 32000},
      {16000, 1, 16000, 16000},        {11025, 1, 11025 - 10, 15985},
      {8000, 1, 8000 - 1, 15998},      {8000, 2, 16000 + 1, 32002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.input_frames << " frames in");
    FakeClock clock;
    auto channel = std::make_shared<FakeChannel>();
    auto mixer = std::make_shared<Mixer>(clock, channel);
    DeviceStream device("Speakers", mixer, mixer->add_queue(), c.rate, c.channels);
    // Odd-sized packets, so frames straddle packets as they do with a real device.
    std::vector<float> packet(c.channels * 441, 0.1F);
    std::size_t left = c.input_frames;
    while (left > 0) {
      const std::size_t n = std::min<std::size_t>(left, 441);
      device.on_f32(std::span<const float>(packet.data(), n * c.channels));
      left -= n;
    }
    // The track starts with the converter's lead of silence, which covers all it holds back:
    // every block that the input has covered has gone out.
    const std::size_t lead = RateConverter(c.rate, kOutputRate).lead();
    const std::size_t total = lead + c.samples;
    EXPECT_GE(frames_of(*channel).size(), c.samples / kBlockSamples);
    EXPECT_LE(frames_of(*channel).size(), total / kBlockSamples);
    device.flush();
    const auto frames = frames_of(*channel);
    ASSERT_EQ(frames.size(), (total + kBlockSamples - 1) / kBlockSamples);
    // The lead, the sound to its end at its level, then the silence that completes the last
    // frame.
    std::vector<int> track;
    for (const auto& frame : frames) track.insert(track.end(), frame.begin(), frame.end());
    EXPECT_TRUE(std::all_of(track.begin(), track.begin() + static_cast<std::ptrdiff_t>(lead),
                            [](int v) { return v == 0; }));
    EXPECT_NEAR(track[total - 100], 3276, 3);
    EXPECT_TRUE(std::all_of(track.begin() + static_cast<std::ptrdiff_t>(total), track.end(),
                            [](int v) { return v == 0; }));
  }
}

// A device that starts playing hands over each block as soon as the packet that completes its
// 100 ms of input has come, as if nothing were converted: what the converter holds back is
// made up for by the silence the sound's track starts with. The same after the device went
// quiet and plays again. (Held back instead, the block would wait for the next packet, 25 ms
// later with PulseAudio's fragments.)
TEST(AudioConversion, EachBlockOfASoundGoesOutWithTheInputThatCompletesIt) {
  for (const unsigned rate : {48000U, 44100U, 96000U, 32000U, 16000U, 8000U}) {
    SCOPED_TRACE(rate);
    FakeClock clock;
    auto channel = std::make_shared<FakeChannel>();
    auto mixer = std::make_shared<Mixer>(clock, channel);
    DeviceStream device("Speakers", mixer, mixer->add_queue(), rate, 2);
    const std::size_t lead = RateConverter(rate, kOutputRate).lead();
    const auto tone = signal_check::tone(rate, 440.0, 0.5, 0.5);
    std::vector<float> packet(rate / 100 * 2);  // 10 ms
    const auto frames_sent = [&] {
      std::lock_guard lock(channel->mutex);
      return channel->sent.size();
    };
    for (int sound = 0; sound < 2; ++sound) {
      SCOPED_TRACE(sound);
      const std::size_t before = frames_sent();
      for (std::size_t k = 1; k <= 50; ++k) {
        for (std::size_t i = 0; i < packet.size(); ++i)
          packet[i] = tone[(k - 1) * rate / 100 + i / 2];
        device.on_f32(packet);
        // At most what the lead and the input make up, at least every block the input covers.
        const std::size_t sent = frames_sent() - before;
        ASSERT_GE(sent, k / 10) << "after " << k * 10 << " ms";
        ASSERT_LE(sent, (lead + k * kBlockSamples / 10) / kBlockSamples) << "after " << k * 10;
      }
      device.flush();
      // Half a second and the lead: six frames in all, the last one padded.
      EXPECT_EQ(frames_sent() - before, rate == kOutputRate ? 5u : 6u);
    }
  }
}

// The device's stream follows its sink from 44.1 to 48 kHz mid-way: the track goes on with the
// tone at its pitch and level, and every second in is still a second out.
TEST(AudioConversion, ANewDeviceRateMidStreamKeepsTheTrackWhole) {
  FakeClock clock;
  auto channel = std::make_shared<FakeChannel>();
  auto mixer = std::make_shared<Mixer>(clock, channel);
  DeviceStream device("Speakers", mixer, mixer->add_queue(), 44100, 2);
  const auto play = [&](unsigned rate, unsigned channels) {
    const auto mono = signal_check::tone(rate, 1000.0, 0.5, 1.0);
    std::vector<float> interleaved(mono.size() * channels);
    for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = mono[i / channels];
    device.on_f32(interleaved);
  };
  play(44100, 2);
  device.reformat(48000, 1);
  play(48000, 1);
  device.flush();
  std::vector<float> track;
  for (const auto& frame : frames_of(*channel))
    for (const int v : frame) track.push_back(static_cast<float>(v) / 32767.0F);
  // Two seconds behind the lead the sound started with, completed to a whole frame.
  const std::size_t lead = RateConverter(44100, kOutputRate).lead();
  ASSERT_EQ(track.size(),
            (lead + 2u * kOutputRate + kBlockSamples - 1) / kBlockSamples * kBlockSamples);
  for (const std::size_t from : {std::size_t{4000}, std::size_t{20000}}) {
    SCOPED_TRACE(from);
    const std::span<const float> part = std::span(track).subspan(from, 8192);
    EXPECT_NEAR(20.0 * std::log10(rms(part) / (0.5 / std::sqrt(2.0))), 0.0, 0.05);
    EXPECT_GT(signal_check::band_ratio_db(part, kOutputRate, 980.0, 1020.0), -0.01);
  }
}

// A rate no device runs at (a broken driver's) gives silence, not a flood of samples or a crash;
// the edges of what is taken convert as any rate does.
TEST(AudioConversion, RatesOutsideWhatDevicesUseGiveNothing) {
  struct Case {
    unsigned rate;
    bool converts;
  } cases[] = {{0, false},           {1, false},   {3999, false},  {1536001, false},
               {4294967295U, false}, {4000, true}, {1536000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    FakeClock clock;
    auto channel = std::make_shared<FakeChannel>();
    auto mixer = std::make_shared<Mixer>(clock, channel);
    DeviceStream device("Broken", mixer, mixer->add_queue(), c.rate, 1);
    const std::vector<float> packet(4800, 0.5F);
    // A second of input at rates that convert (1.536 MHz: 320 packets), far less at 4 kHz.
    const std::size_t packets = c.rate > 48000 ? 320 : 10;
    for (std::size_t k = 0; k < packets; ++k) device.on_f32(packet);
    device.flush();
    if (!c.converts) {
      EXPECT_THAT(frames_of(*channel), IsEmpty());
      continue;
    }
    const auto lead = static_cast<double>(RateConverter(c.rate, kOutputRate).lead());
    const auto expected = static_cast<std::size_t>(
        std::ceil((static_cast<double>(packets * packet.size()) * kOutputRate / c.rate + lead) /
                  static_cast<double>(kBlockSamples)));
    EXPECT_EQ(frames_of(*channel).size(), expected);
  }
}

TEST(AudioConversion, HeardLineOnlyAboveTheThresholdAndOncePerStream) {
  LogCapture log;
  FakeClock clock;
  auto channel = std::make_shared<FakeChannel>();
  auto mixer = std::make_shared<Mixer>(clock, channel);
  // 16 kHz mono float: every input sample becomes exactly one output sample.
  DeviceStream device("Headset", mixer, mixer->add_queue(), 16000, 1);
  const auto block = [&](std::vector<int> values) {
    std::vector<float> in(kBlockSamples);
    for (std::size_t k = 0; k < in.size(); ++k)
      in[k] = (static_cast<float>(values[k % values.size()]) + 0.5F) / 32767.0F;
    device.on_f32(in);
  };
  block({100, -101});  // outputs +100 and -100 (truncated toward zero): RMS exactly 100.0
  EXPECT_EQ(frames_of(*channel).size(), 1u);
  EXPECT_THAT(log.lines(), IsEmpty());
  std::vector<int> barely(kBlockSamples, 100);
  barely[7] = 101;  // RMS 100.0006
  block(barely);
  EXPECT_THAT(log.lines(), ElementsAre("call audio heard on Headset"));
  block({3000});
  EXPECT_THAT(log.lines(), ElementsAre("call audio heard on Headset"));
  EXPECT_EQ(frames_of(*channel).size(), 3u);
}

TEST(AudioMixer, FrameTextIsCompactJson) {
  std::array<std::int16_t, kBlockSamples> frame{};
  frame[0] = -32768;
  frame[1] = 32767;
  frame[2] = -1;
  frame[kBlockSamples - 1] = 42;
  std::vector<char> out(kMaxFrameTextBytes);
  const std::string text(out.data(), write_frame_text(frame, out.data()));
  std::string expected = "[-32768,32767,-1";
  for (std::size_t k = 3; k < kBlockSamples - 1; ++k) expected += ",0";
  expected += ",42]";
  EXPECT_EQ(text, expected);

  frame.fill(-32768);  // the longest text there is fits the buffer exactly
  EXPECT_EQ(write_frame_text(frame, out.data()), kMaxFrameTextBytes);
}

// The mixer on the fake clock: blocks of devices "a" and "b" arrive at set moments, and the test
// asks for held frames whenever the mixer says one is due, as the capture thread does.
class MixTest : public testing::Test {
 protected:
  using ms = std::chrono::milliseconds;
  static std::array<std::int16_t, kBlockSamples> level(std::int16_t v) {
    std::array<std::int16_t, kBlockSamples> block{};
    block.fill(v);
    return block;
  }
  // Moves the clock to `at` (from the start), sending any frame that fell due on the way.
  void until(ms at) {
    for (;;) {
      const auto due = mixer->flush_due();
      const auto target = start + at;
      if (!due || *due > target) break;
      clock.advance(std::chrono::duration_cast<ms>(*due - clock.mono()));
    }
    clock.advance(std::chrono::duration_cast<ms>(start + at - clock.mono()));
    mixer->flush_due();
  }
  // The first sample of every frame sent (the tests use blocks of one level each).
  std::vector<int> levels() {
    std::vector<int> out;
    for (const auto& f : frames_of(*channel)) out.push_back(f.front());
    return out;
  }

  FakeClock clock;
  const MonoTime start = clock.mono();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<Mixer> mixer = std::make_shared<Mixer>(clock, channel);
  const std::size_t a = mixer->add_queue();
  const std::size_t b = mixer->add_queue();
};

TEST_F(MixTest, DevicesPlayingTogetherGiveTenFramesASecondEachTheSum) {
  struct Case {
    const char* what;
    int b_offset_ms;  // b's blocks come this long after a's
    std::vector<int> first_levels;
  } cases[] = {
      // The first block goes out at once; b, which joins a moment later, is mixed with a's next.
      {"same moment", 0, {1000, 700, 700}},
      {"within the wait", 40, {1000, 700, 700}},
      // Beyond the wait, a's first frame goes out without b; from then on each of a's blocks
      // comes with b's block of the same 100 ms, never as frames of their own.
      {"half a block apart", 70, {1000, 700, 700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    channel = std::make_shared<FakeChannel>();
    mixer = std::make_shared<Mixer>(clock, channel);
    const MonoTime begun = clock.mono();
    const std::size_t qa = mixer->add_queue();
    const std::size_t qb = mixer->add_queue();
    const auto at = [&](int ms_from_start) {
      for (;;) {
        const auto due = mixer->flush_due();
        const auto target = begun + ms(ms_from_start);
        if (!due || *due > target) break;
        clock.advance(std::chrono::duration_cast<ms>(*due - clock.mono()));
      }
      clock.advance(std::chrono::duration_cast<ms>(begun + ms(ms_from_start) - clock.mono()));
    };
    for (int k = 0; k < 30; ++k) {  // three seconds
      at(100 * k);
      mixer->push_block(qa, level(1000));
      at(100 * k + c.b_offset_ms);
      mixer->push_block(qb, level(-300));
    }
    const auto frames = frames_of(*channel);
    EXPECT_GE(frames.size(), 29u);
    EXPECT_LE(frames.size(), 30u);
    ASSERT_GE(frames.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(frames[k].front(), c.first_levels[k]) << k;
    for (std::size_t k = 1; k < frames.size(); ++k)
      EXPECT_EQ(frames[k], std::vector<int>(kBlockSamples, 700)) << k;
  }
}

TEST_F(MixTest, ALateDeviceIsWaitedForBrieflyThenCountsAsSilence) {
  mixer->push_block(a, level(1000));  // alone: b has not played yet
  mixer->push_block(b, level(10));    // b starts: held for a's next block
  EXPECT_EQ(levels(), (std::vector<int>{1000}));
  until(ms(100));
  mixer->push_block(a, level(1000));
  until(ms(150));
  mixer->push_block(b, level(20));
  until(ms(200));
  mixer->push_block(a, level(1000));
  EXPECT_EQ(levels(), (std::vector<int>{1000, 1010, 1020}));

  // b is late, but within the wait: its block is mixed in.
  until(ms(300));
  mixer->push_block(a, level(1000));
  const auto due = mixer->flush_due();
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, start + ms(200) + kFramePeriod + kMixWait);
  until(ms(200) + kFramePeriod + kMixWait - ms(1));
  EXPECT_EQ(levels().size(), 3u);
  mixer->push_block(b, level(30));
  EXPECT_EQ(levels(), (std::vector<int>{1000, 1010, 1020, 1030}));
  const ms b_last = ms(200) + kFramePeriod + kMixWait - ms(1);

  // b never comes: once the wait has run out, a's block goes out alone.
  until(ms(400));
  mixer->push_block(a, level(1000));
  until(b_last + kFramePeriod + kMixWait - ms(1));
  EXPECT_EQ(levels().size(), 4u);
  until(b_last + kFramePeriod + kMixWait);
  EXPECT_EQ(levels(), (std::vector<int>{1000, 1010, 1020, 1030, 1000}));
  // b has been quiet for longer than kPlayingFor: a's blocks no longer wait.
  until(b_last + kPlayingFor + ms(1));
  mixer->push_block(a, level(1000));
  EXPECT_EQ(levels().size(), 6u);
  EXPECT_FALSE(mixer->flush_due());
}

TEST_F(MixTest, AQueueFullOfOldBlocksDropsTheOldest) {
  mixer->push_block(b, level(1));
  // b plays, so a's blocks wait for it; eight come at once, and the queue keeps the newest five.
  for (int k = 0; k < 8; ++k) mixer->push_block(a, level(static_cast<std::int16_t>(100 + k)));
  EXPECT_EQ(levels(), (std::vector<int>{1}));
  // One goes out when the wait runs out; once b no longer plays, the rest follow at once.
  until(ms(400));
  EXPECT_EQ(levels(), (std::vector<int>{1, 103, 104, 105, 106, 107}));
}

TEST_F(MixTest, RemovedQueuesGoOnceTheirBlocksAreMixed) {
  EXPECT_EQ(mixer->queue_count(), 2u);
  mixer->remove_queue(b);  // an empty queue goes at once
  EXPECT_EQ(mixer->queue_count(), 1u);
  const std::size_t c = mixer->add_queue();
  mixer->push_block(c, level(5));
  mixer->push_block(a, level(7));  // c is playing and empty: a's block is held for it
  EXPECT_EQ(levels(), (std::vector<int>{5}));
  mixer->remove_queue(a);  // a closed while holding a block: it is still mixed
  EXPECT_EQ(mixer->queue_count(), 2u);
  until(ms(300));
  EXPECT_EQ(levels(), (std::vector<int>{5, 7}));
  EXPECT_EQ(mixer->queue_count(), 1u);
  mixer->push_block(a, level(9));  // a removed queue takes nothing
  mixer->remove_queue(12345);      // nor does a slot that never was
  until(ms(600));
  EXPECT_EQ(levels(), (std::vector<int>{5, 7}));
}

TEST_F(MixTest, SendsEvenWhenThePageHasGone) {
  channel->open = false;  // the page has gone: sending fails, and mixing goes on regardless
  mixer->push_block(a, level(1));
  channel->open = true;
  until(ms(100));
  mixer->push_block(a, level(2));
  EXPECT_EQ(levels(), (std::vector<int>{2}));
}

TEST(AudioErrorText, EveryKind) {
  EXPECT_EQ(audio_error_text({AudioFailure::DeviceGone, ""}),
            "The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_EQ(audio_error_text({AudioFailure::StreamDeviceGone, ""}),
            "the device associated with the stream is no longer available");
  EXPECT_EQ(audio_error_text({AudioFailure::ConfigNotSupported, ""}),
            "The requested stream configuration is not supported by the device.");
  EXPECT_EQ(audio_error_text({AudioFailure::StreamTypeNotSupported, "ignored"}),
            "The requested stream type is not supported by the device.");
  EXPECT_EQ(audio_error_text({AudioFailure::Backend, "Connection refused"}),
            "A backend-specific error has occurred: Connection refused");
}

// ---------------------------------------------------------------------------------------------
// The capture thread.

// Devices at the output rate unless a test says otherwise: the capture's tests then see exactly
// what was played, since such a device's conversion holds nothing back.
constexpr StreamFormat kAtOutputRate{2, kOutputRate, SampleFormat::F32};

RenderEndpoint endpoint(std::string id, std::optional<std::string> name,
                        StreamFormat format = kAtOutputRate) {
  return {std::move(id), std::move(name), format};
}

class CaptureTest : public testing::Test {
 protected:
  ~CaptureTest() override { stop(); }

  // Starts the capture thread and waits for its start report.
  StartReport start() {
    std::promise<StartReport> report;
    auto future = report.get_future();
    thread_ = std::jthread([this, r = std::move(report)](std::stop_token stop) mutable {
      run_capture(clock, audio, std::move(r), stop, channel);
    });
    return future.get();
  }
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  // One rescan: the thread is asleep, the clock passes the period, and it sleeps again.
  void rescan() {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(kRescanPeriod);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  // 100 ms of a stereo float device at the output rate and a constant level: one frame's worth.
  bool play(const std::string& id, float level) {
    const std::vector<float> samples(kBlockSamples * 2, level);
    return audio.deliver(id, std::span<const float>(samples));
  }

  LogCapture log;
  FakeClock clock;
  FakeAudio audio;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::jthread thread_;
};

TEST_F(CaptureTest, StartReports) {
  const StreamFormat i32{2, 48000, SampleFormat::I32};
  const StreamFormat i16{2, 44100, SampleFormat::I16};
  struct Case {
    const char* what;
    std::vector<RenderEndpoint> endpoints;
    std::map<std::string, AudioError> failing;
    StartReport report;
    std::vector<std::string> tried;  // the endpoints it tried to open, in order
    std::vector<std::string> log;
  } cases[] = {
      {"no device", {}, {}, "no output device", {}, {}},
      {"unreadable name only", {endpoint("x", std::nullopt)}, {}, "no output device", {}, {}},
      {"I32 only",
       {endpoint("s", "Speakers", i32)},
       {},
       "Speakers: unsupported sample format I32",
       {},
       {}},
      {"configuration unreadable",
       {{"s", "Speakers", AudioError{AudioFailure::DeviceGone, ""}}},
       {},
       "Speakers: The requested device is no longer available. For example, it has been "
       "unplugged.",
       {},
       {}},
      {"the last failure wins",
       {endpoint("a", "A", i32), endpoint("b", "B")},
       {{"b", {AudioFailure::Backend, "busy"}}},
       "B: A backend-specific error has occurred: busy",
       {"b"},
       {}},
      {"same name twice: the first is opened",
       {endpoint("s1", "Speakers"), endpoint("s2", "Speakers", i16), endpoint("h", "Headset", i16)},
       {},
       std::nullopt,
       {"s1", "h"},
       {"call audio device: Speakers (default)", "call audio device: Headset"}},
      {"a refused device beside a good one",
       {endpoint("s", "Speakers", i32), endpoint("h", "Headset")},
       {},
       std::nullopt,
       {"h"},
       {"call audio device: Headset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture fresh_log;
    audio.endpoints = c.endpoints;
    audio.failing = c.failing;
    audio.default_name = "Speakers";
    const auto tried_before = audio.opened_streams().size();
    EXPECT_EQ(start(), c.report);
    std::vector<std::string> tried;
    for (const auto& o : audio.opened_streams()) tried.push_back(o.first);
    tried.erase(tried.begin(), tried.begin() + static_cast<std::ptrdiff_t>(tried_before));
    EXPECT_THAT(tried, ElementsAreArray(c.tried));
    EXPECT_THAT(fresh_log.lines(), ElementsAreArray(c.log));
    if (c.report) {
      thread_.join();  // a failed start ends the thread by itself
    } else {
      for (const auto& id : c.tried) EXPECT_TRUE(audio.is_open(id)) << id;
      stop();
      for (const auto& id : c.tried) EXPECT_FALSE(audio.is_open(id)) << id;
    }
  }
}

TEST_F(CaptureTest, OnlyTheFormatsItCanReadAreOpened) {
  const StreamFormat i16{1, 22050, SampleFormat::I16};
  audio.endpoints = {endpoint("a", "A", {2, 44100, SampleFormat::U8}), endpoint("b", "B", i16),
                     endpoint("c", "C", {2, 48000, SampleFormat::F64})};
  ASSERT_EQ(start(), std::nullopt);
  const auto opened = audio.opened_streams();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::make_pair(std::string("b"), i16));  // in the device's own format
}

TEST_F(CaptureTest, TwoDevicesPlayingAreMixedIntoOneFrameEach) {
  audio.endpoints = {endpoint("s", "Speakers"), endpoint("h", "Headset")};
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_TRUE(play("s", 0.5F));    // alone: the headset has not played yet
  ASSERT_TRUE(play("h", -0.25F));  // held for the speakers' next block
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kFramePeriod);
  ASSERT_TRUE(play("s", 0.5F));
  ASSERT_TRUE(play("h", -0.25F));
  // The headset stops: the capture thread sends its last block alone once the wait runs out.
  ASSERT_TRUE(clock.step_until([&] { return frames_of(*channel).size() == 3; },
                               std::chrono::milliseconds(10), std::chrono::milliseconds(500)));
  const auto frames = frames_of(*channel);
  EXPECT_EQ(frames[0], std::vector<int>(kBlockSamples, 16383));
  EXPECT_EQ(frames[1], std::vector<int>(kBlockSamples, 16383 - 8191));
  EXPECT_EQ(frames[2], std::vector<int>(kBlockSamples, -8191));
  EXPECT_THAT(log.lines(),
              ElementsAre("call audio device: Speakers", "call audio device: Headset",
                          "call audio heard on Speakers", "call audio heard on Headset"));
}

TEST_F(CaptureTest, TheEndOfASoundGoesOutWhenItsDeviceStops) {
  audio.endpoints = {endpoint("s", "Speakers")};
  ASSERT_EQ(start(), std::nullopt);
  // 50 ms of sound: half a block, which nothing else will fill once the device is idle.
  const std::vector<float> half(800 * 2, 0.5F);
  ASSERT_TRUE(audio.deliver("s", std::span<const float>(half)));
  EXPECT_THAT(frames_of(*channel), IsEmpty());
  ASSERT_TRUE(audio.idle("s"));
  auto frames = frames_of(*channel);
  ASSERT_EQ(frames.size(), 1u);
  std::vector<int> expected(kBlockSamples, 0);
  std::fill(expected.begin(), expected.begin() + 800, 16383);
  EXPECT_EQ(frames[0], expected);
  // Idle again with nothing held: nothing more; the next sound starts a fresh block.
  ASSERT_TRUE(audio.idle("s"));
  ASSERT_TRUE(play("s", 0.25F));
  frames = frames_of(*channel);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], std::vector<int>(kBlockSamples, 8191));
}

TEST_F(CaptureTest, DeviceChangesAreSeenAtOnce) {
  audio.endpoints = {endpoint("s", "Speakers")};
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_EQ(audio.watches(), 1u);
  const auto before = clock.mono_ms();
  {
    auto lock = audio.lock();
    audio.endpoints.push_back(endpoint("bt", "Headset (hands-free)"));
  }
  audio.devices_changed();
  ASSERT_TRUE(fakes::eventually([&] { return audio.is_open("bt"); }));
  EXPECT_EQ(clock.mono_ms(), before);  // no waiting for the next scan
  {
    auto lock = audio.lock();
    audio.endpoints.pop_back();
  }
  ASSERT_TRUE(audio.fail("bt", {AudioFailure::DeviceGone, ""}));  // a failed stream, too
  ASSERT_TRUE(fakes::eventually([&] { return !audio.is_open("bt"); }));
  EXPECT_EQ(clock.mono_ms(), before);
  stop();
  EXPECT_EQ(audio.watches(), 0u);  // the watch ends with the capture
}

TEST_F(CaptureTest, WithoutDeviceEventsTheScanStillFindsChanges) {
  audio.reports_changes = false;
  audio.endpoints = {endpoint("s", "Speakers")};
  ASSERT_EQ(start(), std::nullopt);
  {
    auto lock = audio.lock();
    audio.endpoints.push_back(endpoint("h", "Headset"));
  }
  rescan();
  EXPECT_TRUE(audio.is_open("h"));
}

TEST(RefreshStreams, RefusedAndClosedDevicesLeaveNoQueue) {
  LogCapture log;
  FakeClock clock;
  FakeAudio audio;
  auto mixer = std::make_shared<Mixer>(clock, std::make_shared<FakeChannel>());
  auto failed = std::make_shared<FailedDevices>();
  audio.endpoints = {endpoint("s", "Speakers"), endpoint("u", "USB"),
                     endpoint("i", "Old", {2, 48000, SampleFormat::I32})};
  audio.failing = {{"u", {AudioFailure::ConfigNotSupported, ""}}};
  Streams streams;
  for (int scan = 0; scan < 5; ++scan) {
    EXPECT_EQ(refresh_streams(audio, streams, failed, mixer, ""),
              "Old: unsupported sample format I32");
    EXPECT_EQ(streams.size(), 1u);
    EXPECT_EQ(mixer->queue_count(), 1u) << "scan " << scan;
  }
  // A stream that fails is closed and its queue goes with it; its device is then opened anew.
  ASSERT_TRUE(audio.fail("s", {AudioFailure::DeviceGone, ""}));
  {
    auto lock = audio.lock();
    audio.endpoints.erase(audio.endpoints.begin());
  }
  refresh_streams(audio, streams, failed, mixer, "");
  EXPECT_TRUE(streams.empty());
  EXPECT_EQ(mixer->queue_count(), 0u);
}

TEST_F(CaptureTest, UnplugAndReplug) {
  audio.endpoints = {endpoint("s", "Speakers"), endpoint("h", "Headset")};
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_TRUE(play("s", 0.5F));

  // Unplugged: the device leaves the list and its stream fails.
  {
    auto lock = audio.lock();
    audio.endpoints.erase(audio.endpoints.begin());
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(audio.fail("s", {AudioFailure::DeviceGone, ""}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "loopback Speakers: The requested device is no longer available. For example, it has "
            "been unplugged.\n");
  rescan();
  EXPECT_FALSE(audio.is_open("s"));
  EXPECT_THAT(audio.closed_streams(), ElementsAre("s"));
  EXPECT_TRUE(audio.is_open("h"));  // the other device plays on
  EXPECT_TRUE(play("h", 0.5F));

  rescan();  // still gone: nothing to do
  {
    auto lock = audio.lock();
    audio.endpoints.push_back(endpoint("s", "Speakers"));
  }
  rescan();
  EXPECT_TRUE(audio.is_open("s"));
  EXPECT_TRUE(play("s", 0.5F));  // a new stream: heard again
  EXPECT_THAT(log.lines(),
              ElementsAre("call audio device: Speakers", "call audio device: Headset",
                          "call audio heard on Speakers", "call audio heard on Headset",
                          "call audio device: Speakers", "call audio heard on Speakers"));
  EXPECT_EQ(frames_of(*channel).size(), 3u);
}

TEST_F(CaptureTest, AFailedStreamOfAListedDeviceReopensInTheSameScan) {
  audio.endpoints = {endpoint("s", "Speakers")};
  ASSERT_EQ(start(), std::nullopt);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(audio.fail("s", {AudioFailure::Backend, "stream broke"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "loopback Speakers: A backend-specific error has occurred: stream broke\n");
  // Reopened at once, without waiting for the next scan.
  ASSERT_TRUE(fakes::eventually([&] { return audio.opened_streams().size() == 2; }));
  EXPECT_THAT(audio.closed_streams(), ElementsAre("s"));
  EXPECT_TRUE(audio.is_open("s"));
  EXPECT_THAT(log.lines(),
              ElementsAre("call audio device: Speakers", "call audio device: Speakers"));
}

TEST_F(CaptureTest, AllDevicesGoneKeepsRescanning) {
  audio.endpoints = {endpoint("s", "Speakers")};
  ASSERT_EQ(start(), std::nullopt);
  {
    auto lock = audio.lock();
    audio.endpoints.clear();
  }
  ASSERT_TRUE(audio.fail("s", {AudioFailure::DeviceGone, ""}));
  rescan();
  rescan();
  EXPECT_FALSE(audio.is_open("s"));
  {
    auto lock = audio.lock();
    audio.endpoints.push_back(endpoint("h", "Headset"));
  }
  rescan();
  EXPECT_TRUE(play("h", 0.5F));
  EXPECT_EQ(frames_of(*channel).size(), 1u);
}

TEST_F(CaptureTest, StopDuringTheWaitEndsAtOnceAndClosesEverything) {
  audio.endpoints = {endpoint("s", "Speakers"), endpoint("h", "Headset")};
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  const auto before = clock.mono_ms();
  stop();  // joins: the thread woke without the clock moving
  EXPECT_EQ(clock.mono_ms(), before);
  EXPECT_THAT(audio.closed_streams(), testing::UnorderedElementsAre("s", "h"));
  EXPECT_FALSE(play("s", 0.5F));
  EXPECT_THAT(frames_of(*channel), IsEmpty());
  EXPECT_EQ(channel.use_count(), 1);  // the capture let go of the page channel
}

}  // namespace
}  // namespace talven::audio
