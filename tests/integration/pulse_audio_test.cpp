// The PulseAudio adapter against a real sound server with null sinks (run inside the test
// environment's sound server: scripts/desktop-env.sh start_sound).
#include "platform/linux/pulse_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sound_server_pause.h"

namespace talven {

// Readable failure messages for the port's types.
void PrintTo(const StreamFormat& f, std::ostream* out) {
  *out << short_name(f.format) << " " << f.channels << "ch " << f.sample_rate << "Hz";
}
void PrintTo(const AudioError& e, std::ostream* out) {
  *out << "AudioError(" << static_cast<int>(e.kind) << ", \"" << e.detail << "\")";
}

namespace linux_platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
    pclose(pipe);
  }
  return out;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A module of the sound server loaded for one test and unloaded after it.
class Module {
 public:
  Module(const std::string& name, const std::string& arguments) {
    module_ = output_of("pactl load-module " + name + " " + arguments + " 2>/dev/null");
    while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' '))
      module_.pop_back();
  }
  ~Module() { unload(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  bool loaded() const { return !module_.empty(); }
  bool unload() {
    if (module_.empty()) return false;
    const bool done = run("pactl unload-module " + module_);
    module_.clear();
    return done;
  }

 private:
  std::string module_;
};

class NullSink : public Module {
 public:
  explicit NullSink(const std::string& arguments) : Module("module-null-sink", arguments) {}
};

// Plays a file into a sink in the background, as a program in a call would.
std::future<bool> play(const std::string& sink, const std::string& file) {
  return std::async(std::launch::async, [=] { return run("paplay -d " + sink + " " + file); });
}

template <class T>
float to_float(T v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return static_cast<float>(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return (static_cast<float>(v) - 128.0f) / 128.0f;
  } else {
    return static_cast<float>(static_cast<double>(v) /
                              -static_cast<double>(std::numeric_limits<T>::min()));
  }
}

// What one stream handed over: the first channel as floats in -1..1, and the calls it made.
class Recorder {
 public:
  explicit Recorder(unsigned channels) : channels_(channels) {}

  LoopbackHandlers handlers() {
    return {[this](const Samples& samples) {
              std::lock_guard lock(mutex_);
              ++data_calls_;
              if (errors_ > 0) ++data_after_error_;
              formats_.insert(format_of(samples));
              std::visit(
                  [&](auto span) {
                    for (std::size_t i = 0; i < span.size(); ++i, ++position_) {
                      if (position_ % channels_ == 0) first_channel_.push_back(to_float(span[i]));
                    }
                  },
                  samples);
              changed_.notify_all();
            },
            [this](const AudioError& error) {
              std::lock_guard lock(mutex_);
              ++errors_;
              last_error_ = error;
              changed_.notify_all();
            },
            [this] {
              std::lock_guard lock(mutex_);
              ++idles_;
              changed_.notify_all();
            },
            [this](const StreamFormat& format) {
              std::lock_guard lock(mutex_);
              formats_followed_.push_back({format, first_channel_.size()});
              changed_.notify_all();
            }};
  }

  // Waits up to `limit` for `done` over the recorder's state; whether it held.
  bool wait_for(std::chrono::milliseconds limit, const std::function<bool(const Recorder&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(*this); });
  }
  // Index of the first sample above `level`, if any.
  std::optional<std::size_t> first_loud(float level = 0.01f) const {
    for (std::size_t i = 0; i < first_channel_.size(); ++i) {
      if (std::fabs(first_channel_[i]) > level) return i;
    }
    return std::nullopt;
  }
  std::size_t loud_samples(float level = 0.01f) const {
    const auto first = first_loud(level);
    return first ? first_channel_.size() - *first : 0;
  }
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*this);
  }

  std::vector<float> first_channel_;
  std::size_t data_calls_ = 0;
  std::size_t data_after_error_ = 0;
  std::set<SampleFormat> formats_;  // of the packets handed over
  std::size_t errors_ = 0;
  std::size_t idles_ = 0;
  AudioError last_error_;
  // The formats the stream followed its sink to, each with the samples handed over before it.
  std::vector<std::pair<StreamFormat, std::size_t>> formats_followed_;

 private:
  unsigned channels_;
  std::size_t position_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Counts the calls of a device watch.
class Calls {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits up to `limit` for a call after the first `seen`; whether one came.
  bool wait_beyond(std::size_t seen, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

class PulseAudioTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        std::filesystem::temp_directory_path() / ("talven-pulse-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    tone_ = (dir_ / "tone440.wav").string();
    burst_ = (dir_ / "burst.wav").string();
    // At the server's default rate, which sinks made without a rate of their own run at: a player
    // at another rate would have the server switch an idle sink to it, and that ends the streams
    // recording the sink (see the rate change test).
    ASSERT_TRUE(run("sox -n -r 44100 -c 2 -b 16 " + tone_ + " synth 1 sine 440 vol 0.5"));
    ASSERT_TRUE(run("sox -n -r 44100 -c 2 -b 16 " + burst_ + " synth 0.2 sine 1000 vol 0.5"));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    ASSERT_TRUE(run("pactl info >/dev/null 2>&1")) << "no sound server; run inside start_sound";
    ASSERT_TRUE(run("pactl set-default-sink speakers && pactl set-sink-mute speakers 0"));
  }

  // The sink's line of `pactl list short sinks`: sample format, channels, rate and state
  // ("s16le", "2ch", "44100Hz", "SUSPENDED").
  static std::vector<std::string> short_sink(const std::string& sink) {
    std::istringstream lines(output_of("pactl list short sinks"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string index, name, driver, format, channels, rate, state;
      fields >> index >> name >> driver >> format >> channels >> rate >> state;
      if (name == sink) return {format, channels, rate, state};
    }
    return {"", "", "", ""};
  }
  // The sink's sample format, channels and rate as pactl prints them ("s16le 2ch 44100Hz").
  static std::string format_of_sink(const std::string& sink) {
    const auto fields = short_sink(sink);
    return fields[0] + " " + fields[1] + " " + fields[2];
  }
  // Channels and rate as pactl prints them ("2ch 44100Hz").
  static std::string layout_text(const StreamFormat& f) {
    return std::to_string(f.channels) + "ch " + std::to_string(f.sample_rate) + "Hz";
  }
  // The latency the server has set the sink to, from "Latency: N usec, configured M usec".
  static std::optional<long> configured_latency_us(const std::string& sink) {
    std::istringstream lines(output_of("pactl list sinks"));
    std::string line;
    bool ours = false;
    while (std::getline(lines, line)) {
      if (line.find("Name: ") != std::string::npos)
        ours = line.substr(line.find("Name: ") + 6) == sink;
      const auto at = line.find("configured ");
      if (ours && at != std::string::npos) return std::stol(line.substr(at + 11));
    }
    return std::nullopt;
  }

  static const RenderEndpoint* find(const std::vector<RenderEndpoint>& list,
                                    const std::string& id) {
    for (const auto& e : list) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }

  // Opens a loopback on `sink` in its listed format.
  std::unique_ptr<LoopbackStream> open(const std::string& sink, Recorder& recorder) {
    const auto endpoints = audio_.render_endpoints();
    const auto* endpoint = find(endpoints, sink);
    if (endpoint == nullptr) return nullptr;
    auto opened =
        audio_.open_loopback(sink, std::get<StreamFormat>(endpoint->config), recorder.handlers());
    auto* stream = std::get_if<std::unique_ptr<LoopbackStream>>(&opened);
    return stream ? std::move(*stream) : nullptr;
  }

  static inline std::filesystem::path dir_;
  static inline std::string tone_;
  static inline std::string burst_;
  PulseAudioSystem audio_;
};

TEST_F(PulseAudioTest, ListsSinksInServerOrderWithDescriptionsAndFormats) {
  const auto endpoints = audio_.render_endpoints();
  ASSERT_GE(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].id, "speakers");
  EXPECT_EQ(endpoints[0].name, "Speakers");
  EXPECT_EQ(endpoints[1].id, "headset");
  EXPECT_EQ(endpoints[1].name, "Headset");
  // Recorded as float32 whatever the sink mixes in (s16le here), at its channels and rate.
  for (const auto& e : {endpoints[0], endpoints[1]}) {
    ASSERT_TRUE(std::holds_alternative<StreamFormat>(e.config)) << e.id;
    const auto format = std::get<StreamFormat>(e.config);
    EXPECT_EQ(format.format, SampleFormat::F32) << e.id;
    const auto sink = short_sink(e.id);
    EXPECT_EQ(layout_text(format), sink[1] + " " + sink[2]) << e.id;
  }
}

// Whatever a sink mixes in, it is listed and opened as float32 at its rate and channels.
TEST_F(PulseAudioTest, MapsSampleSpecsOntoSampleFormats) {
  const std::vector<std::string> formats = {"float32le", "s32le",    "s16le", "u8",
                                            "s24le",     "s24-32le", "s16be", "s32be",
                                            "float32be", "alaw",     "ulaw"};
  // PipeWire's null sinks take the rate and the channels but always mix in float32le, so there
  // the rows do not differ; PulseAudio makes every one of them.
  const bool pipewire = output_of("pactl info").find("PipeWire") != std::string::npos;
  for (const auto& name : formats) {
    const std::string arguments = "format=" + name + " rate=22050 channels=1";
    NullSink sink("sink_name=talven_fmt sink_properties=device.description=Format " + arguments);
    ASSERT_TRUE(sink.loaded()) << arguments;
    const auto endpoints = audio_.render_endpoints();
    const auto* endpoint = find(endpoints, "talven_fmt");
    ASSERT_NE(endpoint, nullptr) << arguments;
    EXPECT_EQ(endpoint->name, "Format");
    // Newly loaded sinks come last: the server's order is the order of creation.
    EXPECT_EQ(&endpoints.back(), endpoint);
    std::string reported = format_of_sink("talven_fmt");  // pactl writes "aLaw", "uLaw"
    std::transform(reported.begin(), reported.end(), reported.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    if (!pipewire) {
      EXPECT_EQ(reported, name + " 1ch 22050hz");
    }
    const StreamFormat listed{1, 22050, SampleFormat::F32};
    EXPECT_EQ(endpoint->config, (std::variant<StreamFormat, AudioError>(listed))) << reported;
    Recorder recorder(1);
    auto opened = audio_.open_loopback("talven_fmt", listed, recorder.handlers());
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackStream>>(opened)) << reported;
  }
}

// PipeWire applies a new default sink a moment after pactl returns, so these wait for the effect.
template <class F, class T>
auto eventually(F read, const T& expected) {
  const auto deadline = Clock::now() + 3s;
  auto value = read();
  while (value != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    value = read();
  }
  return value;
}

TEST_F(PulseAudioTest, DefaultNameFollowsTheServersDefaultSink) {
  const auto name = [&] { return audio_.default_render_name(); };
  EXPECT_EQ(eventually(name, "Speakers"), "Speakers");
  ASSERT_TRUE(run("pactl set-default-sink headset"));
  EXPECT_EQ(eventually(name, "Headset"), "Headset");
  ASSERT_TRUE(run("pactl set-default-sink speakers"));
  EXPECT_EQ(eventually(name, "Speakers"), "Speakers");
}

TEST_F(PulseAudioTest, MuteOfTheDefaultSinkIsSeen) {
  const auto muted = [&] { return audio_.speakers_muted(); };
  EXPECT_EQ(eventually(muted, false), false);
  ASSERT_TRUE(run("pactl set-sink-mute speakers 1"));
  EXPECT_EQ(eventually(muted, true), true);
  // Only the default sink counts.
  ASSERT_TRUE(run("pactl set-default-sink headset"));
  EXPECT_EQ(eventually(muted, false), false);
  ASSERT_TRUE(run("pactl set-default-sink speakers"));
  EXPECT_EQ(eventually(muted, true), true);
  ASSERT_TRUE(run("pactl set-sink-mute speakers 0"));
  EXPECT_EQ(eventually(muted, false), false);
}

// A tone arrives at its pitch and level, as float samples at the sink's rate, whatever the sink
// mixes in: USB and HDMI devices run 24 or 32 bits, a headset in its call profile 8 kHz mono.
TEST_F(PulseAudioTest, ToneArrivesWithItsFrequencyAndLevel) {
  for (const std::string options :
       {"format=float32le rate=48000 channels=2", "format=s16le rate=44100 channels=1",
        "format=s24le rate=48000 channels=2", "format=s32le rate=96000 channels=2",
        "format=s16le rate=8000 channels=1"}) {
    NullSink sink("sink_name=talven_tone " + options);
    ASSERT_TRUE(sink.loaded());
    const auto endpoints = audio_.render_endpoints();
    const auto* endpoint = find(endpoints, "talven_tone");
    ASSERT_NE(endpoint, nullptr);
    ASSERT_TRUE(std::holds_alternative<StreamFormat>(endpoint->config)) << options;
    const auto format = std::get<StreamFormat>(endpoint->config);
    const auto sink_fields = short_sink("talven_tone");
    EXPECT_EQ(layout_text(format), sink_fields[1] + " " + sink_fields[2]) << options;
    Recorder recorder(format.channels);
    auto stream = open("talven_tone", recorder);
    ASSERT_NE(stream, nullptr) << options;
    // At the sink's own rate and channels, so the server neither switches the sink's rate nor
    // mixes stereo down (servers differ in how).
    const std::string file = (dir_ / "tone-case.wav").string();
    ASSERT_TRUE(run("sox -n -r " + std::to_string(format.sample_rate) + " -c " +
                    std::to_string(format.channels) + " -b 16 " + file +
                    " synth 1 sine 440 vol 0.5"));
    auto played = play("talven_tone", file);
    const std::size_t wanted = format.sample_rate / 2;  // half a second of the one-second tone
    ASSERT_TRUE(recorder.wait_for(5s, [&](const Recorder& r) {
      return r.loud_samples() >= wanted;
    })) << options;
    EXPECT_TRUE(played.get());
    stream.reset();
    EXPECT_EQ(recorder.formats_, std::set<SampleFormat>{SampleFormat::F32}) << options;
    const auto& samples = recorder.first_channel_;
    const std::size_t start = *recorder.first_loud() + format.sample_rate / 20;  // skip the onset
    const std::size_t length = format.sample_rate / 4;
    ASSERT_LE(start + length, samples.size());
    std::size_t crossings = 0;
    double squares = 0;
    for (std::size_t i = start; i < start + length; ++i) {
      if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
      squares += static_cast<double>(samples[i]) * samples[i];
    }
    const double hz = crossings / 2.0 / (static_cast<double>(length) / format.sample_rate);
    EXPECT_NEAR(hz, 440.0, 15.0) << options;
    EXPECT_NEAR(std::sqrt(squares / length), 0.5 / std::sqrt(2.0), 0.03) << options;
  }
}

// The monitor of an idle sink records zeros; none of them may reach the handler.
TEST_F(PulseAudioTest, IdleSinkDeliversNothing) {
  Recorder speakers(2);
  Recorder headset(2);
  auto speakers_stream = open("speakers", speakers);
  auto headset_stream = open("headset", headset);
  ASSERT_NE(speakers_stream, nullptr);
  ASSERT_NE(headset_stream, nullptr);
  // Plays a burst and waits until its sound has come through `recorder`.
  const auto play_and_hear = [&](const std::string& sink, Recorder& recorder) {
    const auto before = recorder.locked([](Recorder& r) { return r.first_channel_.size(); });
    auto played = play(sink, burst_);
    const bool heard = recorder.wait_for(3s, [&](const Recorder& r) {
      for (std::size_t i = before; i < r.first_channel_.size(); ++i) {
        if (std::fabs(r.first_channel_[i]) > 0.01f) return true;
      }
      return false;
    });
    return played.get() && heard;
  };
  ASSERT_TRUE(play_and_hear("headset", headset));
  EXPECT_EQ(speakers.locked([](Recorder& r) { return r.data_calls_; }), 0u);

  // Once playback into "speakers" has ended it goes quiet again. The headset bursts are the clock:
  // by the end of the first one the end of the playback has been seen, so the second one must
  // pass without anything on "speakers".
  EXPECT_EQ(speakers.locked([](Recorder& r) { return r.idles_; }), 0u);
  ASSERT_TRUE(play_and_hear("speakers", speakers));
  // The end of the playback is told, so what is held back for a whole block can go.
  EXPECT_TRUE(speakers.wait_for(3s, [](const Recorder& r) { return r.idles_ == 1; }));
  ASSERT_TRUE(play_and_hear("headset", headset));
  const auto calls = speakers.locked([](Recorder& r) { return r.data_calls_; });
  ASSERT_TRUE(play_and_hear("headset", headset));
  EXPECT_EQ(speakers.locked([](Recorder& r) { return r.data_calls_; }), calls);
}

// A sink that plays into another through a module of the server (a remap sink, a loopback) puts
// the same voice on both monitors; only the sink the application plays into delivers it.
TEST_F(PulseAudioTest, SinkFedOnlyByAModuleDeliversNothing) {
  struct Case {
    std::string what;
    std::string module;  // plays talven_front into talven_back
    std::string arguments;
    bool front_is_null_sink;
  };
  for (const Case& c :
       std::vector<Case>{{"remap sink", "module-remap-sink",
                          "sink_name=talven_front master=talven_back channels=2", false},
                         {"loopback", "module-loopback",
                          "source=talven_front.monitor sink=talven_back latency_msec=50", true}}) {
    NullSink back("sink_name=talven_back");
    ASSERT_TRUE(back.loaded()) << c.what;
    std::optional<NullSink> front_sink;
    if (c.front_is_null_sink) front_sink.emplace("sink_name=talven_front");
    Module feed(c.module, c.arguments);
    ASSERT_TRUE(feed.loaded()) << c.what;
    Recorder front(2);
    Recorder back_recorder(2);
    auto front_stream = open("talven_front", front);
    auto back_stream = open("talven_back", back_recorder);
    ASSERT_NE(front_stream, nullptr) << c.what;
    ASSERT_NE(back_stream, nullptr) << c.what;

    auto played = play("talven_front", tone_);
    // By the time half a second of the tone has come through the front sink, the module has
    // been playing it into the back sink for most of that time.
    EXPECT_TRUE(front.wait_for(5s, [](const Recorder& r) { return r.loud_samples() > 22050; }))
        << c.what;
    EXPECT_EQ(back_recorder.locked([](Recorder& r) { return r.data_calls_; }), 0u) << c.what;
    EXPECT_TRUE(played.get());

    // An application playing into the back sink itself is heard there.
    auto burst = play("talven_back", burst_);
    EXPECT_TRUE(back_recorder.wait_for(3s, [](const Recorder& r) { return r.loud_samples() > 0; }))
        << c.what;
    EXPECT_TRUE(burst.get());
  }
}

// An open stream on a sink nobody plays into lets the server suspend the sink, and wakes with it.
TEST_F(PulseAudioTest, IdleStreamLetsItsSinkSuspend) {
  Module suspend("module-suspend-on-idle", "timeout=1");
  ASSERT_TRUE(suspend.loaded());
  NullSink sink("sink_name=talven_sleepy");
  ASSERT_TRUE(sink.loaded());
  Recorder recorder(2);
  auto stream = open("talven_sleepy", recorder);
  ASSERT_NE(stream, nullptr);
  const auto state = [] { return short_sink("talven_sleepy")[3]; };
  const auto deadline = Clock::now() + 5s;
  while (state() != "SUSPENDED" && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state(), "SUSPENDED");
  auto played = play("talven_sleepy", burst_);
  EXPECT_TRUE(recorder.wait_for(3s, [](const Recorder& r) { return r.loud_samples() > 0; }));
  EXPECT_TRUE(played.get());
}

// The stream asks for fragments that leave the sink a latency fit for a block of call audio,
// not the few milliseconds that would make it and every player on it wake up all the time.
TEST_F(PulseAudioTest, StreamLeavesTheSinkAtAModerateLatency) {
  Recorder recorder(2);
  auto stream = open("speakers", recorder);
  ASSERT_NE(stream, nullptr);
  auto played = play("speakers", tone_);
  ASSERT_TRUE(recorder.wait_for(3s, [](const Recorder& r) { return r.loud_samples() > 0; }));
  const auto configured = configured_latency_us("speakers");
  EXPECT_TRUE(played.get());
  ASSERT_TRUE(configured.has_value());
  EXPECT_GE(*configured, 20'000);  // not the 10 ms that would push the sink into low latency
}

TEST_F(PulseAudioTest, DeviceWatchSeesSinksComeAndGoUntilDestroyed) {
  Calls watched;
  Calls other;
  auto watch = audio_.watch_devices(watched.callback());
  // A second watch that outlives the first: its calls show that events still come.
  auto other_watch = audio_.watch_devices(other.callback());
  ASSERT_NE(watch, nullptr);
  ASSERT_NE(other_watch, nullptr);
  // Loads a sink and unloads it again; whether `calls` heard of each.
  const auto load_and_unload = [&](Calls& calls) {
    auto seen = calls.count();
    NullSink sink("sink_name=talven_watch");
    if (!sink.loaded() || !calls.wait_beyond(seen)) return false;
    seen = calls.count();
    return sink.unload() && calls.wait_beyond(seen);
  };
  EXPECT_TRUE(load_and_unload(watched));
  EXPECT_EQ(find(audio_.render_endpoints(), "talven_watch"), nullptr);
  watch.reset();
  const auto after = watched.count();
  ASSERT_TRUE(load_and_unload(other));
  EXPECT_EQ(watched.count(), after);
}

TEST_F(PulseAudioTest, UnloadedSinkReportsDeviceGoneOnceAndStops) {
  NullSink sink("sink_name=talven_gone sink_properties=device.description=Gone");
  ASSERT_TRUE(sink.loaded());
  Recorder recorder(2);
  auto stream = open("talven_gone", recorder);
  ASSERT_NE(stream, nullptr);
  auto played = play("talven_gone", tone_);
  ASSERT_TRUE(recorder.wait_for(3s, [](const Recorder& r) { return r.loud_samples() > 0; }));
  ASSERT_TRUE(sink.unload());
  ASSERT_TRUE(recorder.wait_for(3s, [](const Recorder& r) { return r.errors_ > 0; }));
  played.get();  // paplay ends when its sink goes
  stream.reset();
  EXPECT_EQ(recorder.errors_, 1u);
  EXPECT_EQ(recorder.last_error_.kind, AudioFailure::DeviceGone);
  EXPECT_EQ(recorder.data_after_error_, 0u);
  EXPECT_EQ(find(audio_.render_endpoints(), "talven_gone"), nullptr);
  // Opening it now says the device is gone.
  auto opened = audio_.open_loopback("talven_gone", StreamFormat{}, Recorder(2).handlers());
  ASSERT_TRUE(std::holds_alternative<AudioError>(opened));
  EXPECT_EQ(std::get<AudioError>(opened).kind, AudioFailure::StreamDeviceGone);
}

// The format the server records our stream "Call audio" on `source` in, as pactl's short list
// names it ("float32le 2ch 48000Hz"); empty when there is no such stream.
std::string recording_format(const std::string& source) {
  const auto sources =
      nlohmann::json::parse(output_of("pactl -f json list short sources"), nullptr, false);
  const auto outputs =
      nlohmann::json::parse(output_of("pactl -f json list source-outputs"), nullptr, false);
  if (!sources.is_array() || !outputs.is_array()) return {};
  std::set<std::string> ours;
  for (const auto& o : outputs) {
    if (o["properties"].value("media.name", "") != "Call audio") continue;
    // pactl names the source by index; its name comes from the list of sources.
    for (const auto& s : sources)
      if (s.value("index", -1) == o.value("source", -2) && s.value("name", "") == source)
        ours.insert(std::to_string(o.value("index", -1)));
  }
  // The short list's rows: index, source, client, driver and format, separated by tabs.
  std::istringstream rows(output_of("pactl list short source-outputs"));
  std::string row;
  while (std::getline(rows, row)) {
    std::vector<std::string> fields;
    std::istringstream cells(row);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (fields.size() == 5 && ours.count(fields[0])) return fields[4];
  }
  return {};
}

// When a player starts on an idle sink at another rate, the server switches the sink to it. The
// stream recording that sink's monitor must not stay at the old rate (the server would convert
// before we do): it follows the sink, tells its handler the new format before the first data in
// it, and the player's sound arrives at the new rate.
TEST_F(PulseAudioTest, AStreamFollowsItsSinkToANewRate) {
  const std::string at_48k = (dir_ / "tone-48k.wav").string();
  ASSERT_TRUE(run("sox -n -r 48000 -c 2 -b 16 " + at_48k + " synth 1.5 sine 440 vol 0.5"));
  NullSink sink("sink_name=talven_switch rate=44100");
  ASSERT_TRUE(sink.loaded());
  Recorder recorder(2);
  auto stream = open("talven_switch", recorder);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(recording_format("talven_switch.monitor"), "float32le 2ch 44100Hz");
  auto played = play("talven_switch", at_48k);
  ASSERT_TRUE(recorder.wait_for(5s, [](const Recorder& r) { return r.loud_samples() >= 48000; }));
  EXPECT_EQ(format_of_sink("talven_switch"), "s16le 2ch 48000Hz");
  EXPECT_EQ(recording_format("talven_switch.monitor"), "float32le 2ch 48000Hz");
  const auto [errors, followed, first_loud] = recorder.locked([](Recorder& r) {
    return std::tuple(r.errors_, r.formats_followed_, r.first_loud().value_or(0));
  });
  EXPECT_EQ(errors, 0u);
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].first, (StreamFormat{2, 48000, SampleFormat::F32}));
  // Nothing of the tone came before the stream followed: the switch is made before it plays.
  EXPECT_LE(followed[0].second, first_loud);
  EXPECT_TRUE(played.get());
  stream.reset();
  // The sink is listed at its new rate, too.
  const auto endpoints = audio_.render_endpoints();
  const auto* listed = find(endpoints, "talven_switch");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(std::get<StreamFormat>(listed->config).sample_rate, 48000u);
}

// A stream whose handler cannot take a new format ends instead, and is opened again.
TEST_F(PulseAudioTest, AStreamThatCannotFollowANewRateEnds) {
  const std::string at_48k = (dir_ / "tone-48k.wav").string();
  ASSERT_TRUE(run("sox -n -r 48000 -c 2 -b 16 " + at_48k + " synth 0.5 sine 440 vol 0.5"));
  NullSink sink("sink_name=talven_switch rate=44100");
  ASSERT_TRUE(sink.loaded());
  Recorder recorder(2);
  auto handlers = recorder.handlers();
  handlers.on_format = nullptr;
  const auto endpoints = audio_.render_endpoints();
  const auto* listed = find(endpoints, "talven_switch");
  ASSERT_NE(listed, nullptr);
  auto opened = audio_.open_loopback("talven_switch", std::get<StreamFormat>(listed->config),
                                     std::move(handlers));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackStream>>(opened));
  auto played = play("talven_switch", at_48k);
  ASSERT_TRUE(recorder.wait_for(5s, [](const Recorder& r) { return r.errors_ > 0; }));
  EXPECT_EQ(recorder.last_error_.kind, AudioFailure::Backend);
  EXPECT_EQ(recorder.last_error_.detail, "the device now plays at 48000 Hz, 2 channels");
  EXPECT_EQ(recorder.data_after_error_, 0u);
  EXPECT_EQ(recording_format("talven_switch.monitor"), "");  // let go of at once
  played.get();
}

TEST_F(PulseAudioTest, FormatOtherThanListedIsRefused) {
  const auto endpoints = audio_.render_endpoints();
  const auto* speakers = find(endpoints, "speakers");
  ASSERT_NE(speakers, nullptr);
  const auto listed = std::get<StreamFormat>(speakers->config);
  // The sink's own sample format (s16le) is not what is listed either.
  for (const StreamFormat& asked :
       {StreamFormat{7, listed.sample_rate, listed.format},
        StreamFormat{listed.channels, 12345, listed.format},
        StreamFormat{listed.channels, listed.sample_rate, SampleFormat::I16},
        StreamFormat{listed.channels, listed.sample_rate, SampleFormat::F64}}) {
    auto opened = audio_.open_loopback("speakers", asked, {});
    ASSERT_TRUE(std::holds_alternative<AudioError>(opened)) << layout_text(asked);
    EXPECT_EQ(std::get<AudioError>(opened).kind, AudioFailure::ConfigNotSupported)
        << layout_text(asked) << " " << short_name(asked.format);
  }
}

// A server that is not there yet, comes up later, goes away with a stream open and comes back.
class LateServerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("talven-late-server-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse" / "native").string()).c_str(), 1);
  }
  void TearDown() override {
    stop_server();
    if (saved_) setenv("PULSE_SERVER", saved_->c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  bool start_server() {
    return run("XDG_RUNTIME_DIR=" + dir_.string() +
               " pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false -n"
               " --load=module-native-protocol-unix"
               " --load='module-null-sink sink_name=late sink_properties=device.description=Late'"
               " >/dev/null 2>&1");
  }
  // Returns once the server has ended: --kill only asks, and a server still on its way out
  // refuses the next start and removes its files under a later test's feet.
  void stop_server() {
    const std::string env = "XDG_RUNTIME_DIR=" + dir_.string();
    run(env + " pulseaudio --kill >/dev/null 2>&1");
    const auto deadline = Clock::now() + 5s;
    while (run(env + " pulseaudio --check >/dev/null 2>&1") && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
  }

  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(LateServerTest, FailsSoftWithoutServerAndConnectsWhenItComes) {
  PulseAudioSystem audio(1s);
  const auto before = Clock::now();
  EXPECT_THAT(audio.render_endpoints(), testing::IsEmpty());
  EXPECT_EQ(audio.default_render_name(), std::nullopt);
  EXPECT_EQ(audio.speakers_muted(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<AudioError>(audio.open_loopback("late", StreamFormat{}, {})));
  // None of the four waited out the 1 s reply limit (ThreadSanitizer on a busy machine takes
  // about half of that for the four).
  EXPECT_LT(Clock::now() - before, 1s);

  ASSERT_TRUE(start_server());
  const auto endpoints = audio.render_endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].name, "Late");
  EXPECT_EQ(audio.default_render_name(), "Late");
  EXPECT_EQ(audio.speakers_muted(), false);

  Recorder recorder(2);
  auto opened =
      audio.open_loopback("late", std::get<StreamFormat>(endpoints[0].config), recorder.handlers());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackStream>>(opened));
  stop_server();
  ASSERT_TRUE(recorder.wait_for(5s, [](const Recorder& r) { return r.errors_ > 0; }));
  EXPECT_EQ(recorder.locked([](Recorder& r) { return r.last_error_.kind; }),
            AudioFailure::DeviceGone);
  const auto gone = Clock::now();
  EXPECT_THAT(audio.render_endpoints(), testing::IsEmpty());
  EXPECT_LT(Clock::now() - gone, 500ms);

  ASSERT_TRUE(start_server());
  EXPECT_EQ(audio.default_render_name(), "Late");
  std::get<std::unique_ptr<LoopbackStream>>(opened).reset();
  EXPECT_EQ(recorder.locked([](Recorder& r) { return r.errors_; }), 1u);
}

// A watch made before there is a server sees it come, and its devices, also after a restart.
TEST_F(LateServerTest, WatchLastsAcrossServerRestarts) {
  PulseAudioSystem audio(1s);
  Calls calls;
  auto watch = audio.watch_devices(calls.callback());
  ASSERT_NE(watch, nullptr);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(start_server()) << round;
    auto seen = calls.count();
    // Any call connects; the connection is news to the watch.
    EXPECT_EQ(audio.render_endpoints().size(), 1u) << round;
    EXPECT_TRUE(calls.wait_beyond(seen)) << round;
    seen = calls.count();
    {
      NullSink sink("sink_name=late_extra");
      ASSERT_TRUE(sink.loaded()) << round;
      EXPECT_TRUE(calls.wait_beyond(seen)) << round;
    }
    seen = calls.count();
    stop_server();
    EXPECT_TRUE(calls.wait_beyond(seen, 5s)) << round;
  }
}

// The server dies while a call waits between two of its requests, and another thread (the call
// rule's, beside the capture's) finds the connection broken in the meantime: it drops it and
// makes none (the server is gone) or a new one (the server is back). The waiting call fails
// rather than go on with no connection, which aborts the process, or with a new one, which
// knows nothing of the sink it was told of.
TEST(AudioServerLoss, AServerGoneBetweenTwoRequestsFailsTheCallCleanly) {
  struct Call {
    const char* what;
    std::function<bool(PulseAudioSystem&)> failed;  // runs the call; whether it failed
  } calls[] = {
      {"default device name",
       [](PulseAudioSystem& a) { return a.default_render_name() == std::nullopt; }},
      {"speakers muted", [](PulseAudioSystem& a) { return a.speakers_muted() == std::nullopt; }},
      {"opening a stream",
       [](PulseAudioSystem& a) {
         auto opened = a.open_loopback("late", StreamFormat{2, 44100, SampleFormat::F32}, {});
         const auto* error = std::get_if<AudioError>(&opened);
         return error != nullptr && error->kind == AudioFailure::Backend;
       }},
  };
  for (const auto& call : calls) {
    for (const bool server_back : {false, true}) {
      SCOPED_TRACE(testing::Message() << call.what << (server_back ? ", server back" : ""));
      testing_support::PauseBetweenRequests pause;
      testing_support::PrivateSoundServer server("audio-loss");
      ASSERT_TRUE(server.start());
      PulseAudioSystem audio(2s);
      testing_support::WatchCalls changes;
      const auto watch = audio.watch_devices(changes.callback());
      ASSERT_NE(watch, nullptr);
      const auto endpoints = audio.render_endpoints();
      ASSERT_EQ(endpoints.size(), 1u);
      ASSERT_EQ(std::get<StreamFormat>(endpoints[0].config),
                (StreamFormat{2, 44100, SampleFormat::F32}));

      bool failed = false;
      std::thread caller([&] {
        pause.arm(std::this_thread::get_id(), 1);
        failed = call.failed(audio);
      });
      const bool paused = pause.wait_paused(5s);
      EXPECT_TRUE(paused);
      if (paused) {
        const auto seen = changes.count();
        server.stop();
        EXPECT_TRUE(changes.wait_beyond(seen, 5s));  // the loss is known
        EXPECT_THAT(audio.render_endpoints(), testing::IsEmpty());
        if (server_back) {
          EXPECT_TRUE(server.start());
          EXPECT_EQ(audio.render_endpoints().size(), 1u);
        }
      }
      pause.release();
      caller.join();
      EXPECT_TRUE(failed);
      // The next call is answered by the server that is there now, if any.
      EXPECT_EQ(audio.default_render_name() == "Late", server_back);
    }
  }
}

}  // namespace
}  // namespace linux_platform
}  // namespace talven
