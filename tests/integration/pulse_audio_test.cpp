// The PulseAudio adapter against a real sound server with null sinks (run inside the test
// environment's sound server: scripts/desktop-env.sh start_sound).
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
#include <limits>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pulse_audio.h"

namespace talven::linux_platform {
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

// A null sink loaded for one test and unloaded after it.
class NullSink {
 public:
  explicit NullSink(const std::string& arguments) {
    module_ = output_of("pactl load-module module-null-sink " + arguments + " 2>/dev/null");
    while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) module_.pop_back();
  }
  ~NullSink() { unload(); }
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;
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
    return static_cast<float>(static_cast<double>(v) / -static_cast<double>(std::numeric_limits<T>::min()));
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
  std::size_t errors_ = 0;
  AudioError last_error_;

 private:
  unsigned channels_;
  std::size_t position_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

class PulseAudioTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("talven-pulse-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    tone_ = (dir_ / "tone440.wav").string();
    burst_ = (dir_ / "burst.wav").string();
    ASSERT_TRUE(run("sox -n -r 48000 -c 2 -b 16 " + tone_ + " synth 1 sine 440 vol 0.5"));
    tone_mono_ = (dir_ / "tone440-mono.wav").string();
    ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 " + tone_mono_ + " synth 1 sine 440 vol 0.5"));
    ASSERT_TRUE(run("sox -n -r 48000 -c 2 -b 16 " + burst_ + " synth 0.2 sine 1000 vol 0.5"));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    ASSERT_TRUE(run("pactl info >/dev/null 2>&1")) << "no sound server; run inside start_sound";
    ASSERT_TRUE(run("pactl set-default-sink speakers && pactl set-sink-mute speakers 0"));
  }

  // The sink's sample format, channels and rate as pactl prints them ("s16le 2ch 44100Hz").
  static std::string format_of_sink(const std::string& sink) {
    std::istringstream lines(output_of("pactl list short sinks"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string index, name, driver, format, channels, rate;
      fields >> index >> name >> driver >> format >> channels >> rate;
      if (name == sink) return format + " " + channels + " " + rate;
    }
    return {};
  }
  static std::string format_text(const StreamFormat& f) {
    const std::map<SampleFormat, std::string> names{{SampleFormat::U8, "u8"},
                                                    {SampleFormat::I16, "s16le"},
                                                    {SampleFormat::I32, "s32le"},
                                                    {SampleFormat::F32, "float32le"}};
    return names.at(f.format) + " " + std::to_string(f.channels) + "ch " + std::to_string(f.sample_rate) + "Hz";
  }

  static const RenderEndpoint* find(const std::vector<RenderEndpoint>& list, const std::string& id) {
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
    auto opened = audio_.open_loopback(sink, std::get<StreamFormat>(endpoint->config), recorder.handlers());
    auto* stream = std::get_if<std::unique_ptr<LoopbackStream>>(&opened);
    return stream ? std::move(*stream) : nullptr;
  }

  static inline std::filesystem::path dir_;
  static inline std::string tone_;
  static inline std::string tone_mono_;  // servers differ in how they mix stereo down to mono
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
  for (const auto& e : {endpoints[0], endpoints[1]}) {
    ASSERT_TRUE(std::holds_alternative<StreamFormat>(e.config)) << e.id;
    EXPECT_EQ(format_text(std::get<StreamFormat>(e.config)), format_of_sink(e.id)) << e.id;
  }
}

TEST_F(PulseAudioTest, MapsSampleSpecsOntoSampleFormats) {
  const auto unsupported = AudioError{AudioFailure::StreamTypeNotSupported, {}};
  // The sample format as the server reports it, and what it becomes.
  const std::map<std::string, std::variant<SampleFormat, AudioError>> mapping = {
      {"float32le", SampleFormat::F32}, {"s32le", SampleFormat::I32}, {"s16le", SampleFormat::I16},
      {"u8", SampleFormat::U8},         {"s24le", unsupported},        {"s24-32le", unsupported},
      {"s16be", unsupported},           {"float32be", unsupported},    {"alaw", unsupported},
      {"ulaw", unsupported},
  };
  // PipeWire's null sinks take the rate and the channels but always mix in float32le, so there
  // only the first row tests the mapping; PulseAudio makes every one of them.
  const bool pipewire = output_of("pactl info").find("PipeWire") != std::string::npos;
  for (const auto& [name, expected] : mapping) {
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
    std::transform(reported.begin(), reported.end(), reported.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (!pipewire) {
      EXPECT_EQ(reported, name + " 1ch 22050hz");
    }
    const auto row = mapping.find(reported.substr(0, reported.find(' ')));
    ASSERT_NE(row, mapping.end()) << reported;
    if (const auto* format = std::get_if<SampleFormat>(&row->second)) {
      EXPECT_EQ(endpoint->config, (std::variant<StreamFormat, AudioError>(StreamFormat{1, 22050, *format})))
          << reported;
    } else {
      EXPECT_EQ(endpoint->config, (std::variant<StreamFormat, AudioError>(unsupported))) << reported;
    }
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

// A tone in each sink format the capture accepts arrives at its pitch and level.
TEST_F(PulseAudioTest, ToneArrivesWithItsFrequencyAndLevel) {
  for (const std::string options : {"format=float32le rate=48000 channels=2", "format=s16le rate=44100 channels=1"}) {
    NullSink sink("sink_name=talven_tone " + options);
    ASSERT_TRUE(sink.loaded());
    const auto endpoints = audio_.render_endpoints();
    const auto* endpoint = find(endpoints, "talven_tone");
    ASSERT_NE(endpoint, nullptr);
    const auto format = std::get<StreamFormat>(endpoint->config);
    Recorder recorder(format.channels);
    auto stream = open("talven_tone", recorder);
    ASSERT_NE(stream, nullptr) << options;
    auto played = play("talven_tone", format.channels == 1 ? tone_mono_ : tone_);
    const std::size_t wanted = format.sample_rate / 2;  // half a second of the one-second tone
    ASSERT_TRUE(recorder.wait_for(5s, [&](const Recorder& r) { return r.loud_samples() >= wanted; })) << options;
    EXPECT_TRUE(played.get());
    stream.reset();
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
  ASSERT_TRUE(play_and_hear("speakers", speakers));
  ASSERT_TRUE(play_and_hear("headset", headset));
  const auto calls = speakers.locked([](Recorder& r) { return r.data_calls_; });
  ASSERT_TRUE(play_and_hear("headset", headset));
  EXPECT_EQ(speakers.locked([](Recorder& r) { return r.data_calls_; }), calls);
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

TEST_F(PulseAudioTest, FormatOtherThanListedIsRefused) {
  auto opened = audio_.open_loopback("speakers", StreamFormat{7, 12345, SampleFormat::F32}, {});
  ASSERT_TRUE(std::holds_alternative<AudioError>(opened));
  EXPECT_EQ(std::get<AudioError>(opened).kind, AudioFailure::ConfigNotSupported);
}

// A server that is not there yet, comes up later, goes away with a stream open and comes back.
class LateServerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("talven-late-server-" + std::to_string(getpid()));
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
  void stop_server() { run("XDG_RUNTIME_DIR=" + dir_.string() + " pulseaudio --kill >/dev/null 2>&1"); }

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
  EXPECT_LT(Clock::now() - before, 500ms);

  ASSERT_TRUE(start_server());
  const auto endpoints = audio.render_endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].name, "Late");
  EXPECT_EQ(audio.default_render_name(), "Late");
  EXPECT_EQ(audio.speakers_muted(), false);

  Recorder recorder(2);
  auto opened = audio.open_loopback("late", std::get<StreamFormat>(endpoints[0].config), recorder.handlers());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackStream>>(opened));
  stop_server();
  ASSERT_TRUE(recorder.wait_for(5s, [](const Recorder& r) { return r.errors_ > 0; }));
  EXPECT_EQ(recorder.locked([](Recorder& r) { return r.last_error_.kind; }), AudioFailure::DeviceGone);
  const auto gone = Clock::now();
  EXPECT_THAT(audio.render_endpoints(), testing::IsEmpty());
  EXPECT_LT(Clock::now() - gone, 500ms);

  ASSERT_TRUE(start_server());
  EXPECT_EQ(audio.default_render_name(), "Late");
  std::get<std::unique_ptr<LoopbackStream>>(opened).reset();
  EXPECT_EQ(recorder.locked([](Recorder& r) { return r.errors_; }), 1u);
}

}  // namespace
}  // namespace talven::linux_platform
