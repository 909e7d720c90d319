#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/page.h"

// Loopback capture: what the computer plays, on every output device at once, turned into 16 kHz
// mono signed 16-bit frames of 100 ms for the page.
namespace talven::audio {

inline constexpr unsigned kOutputRate = 16000;
inline constexpr std::size_t kBlockSamples = 1600;       // one frame: 100 ms at kOutputRate
inline constexpr std::size_t kQueueLimitSamples = 8000;  // 0.5 s per device; older is dropped
inline constexpr std::chrono::milliseconds kRescanPeriod{3000};
inline constexpr double kHeardRms = 100.0;  // in 16-bit sample units
inline constexpr float kFloatToI16 = 32767.0F;
inline constexpr float kI16ToFloat = 1.0F / 32768.0F;
inline constexpr std::string_view kNoOutputDevice = "no output device";

// The text an audio-layer error shows after "<device>: ".
std::string audio_error_text(const AudioError& error);

// "[v0,v1,...]" of a frame, as compact JSON: written into `out`, which must hold
// kMaxFrameTextBytes; returns the length.
inline constexpr std::size_t kMaxFrameTextBytes = 2 + kBlockSamples * 6 + (kBlockSamples - 1);
std::size_t write_frame_text(std::span<const std::int16_t, kBlockSamples> frame, char* out);

// The queues of every stream of one capture and the page channel the mixed frames go to. Shared
// by the capture thread and every stream's handler.
class Mixer {
 public:
  explicit Mixer(std::shared_ptr<PageChannel> channel);

  // A new empty queue; its position is the stream's slot for the rest of the capture.
  std::size_t add_queue();
  // Appends a whole block to the queue at `slot` and sends every frame that can be made. Frames
  // are mixed and sent under the lock, so they leave in one order whichever thread delivered.
  void push_block(std::size_t slot, std::span<const std::int16_t, kBlockSamples> block);
  std::size_t queue_count() const;

 private:
  void send_frame();  // under mutex_

  mutable std::mutex mutex_;
  std::vector<std::deque<std::int16_t>> queues_;
  const std::shared_ptr<PageChannel> channel_;
  // Reused for every frame: the sums, the clamped frame and its text never allocate once made.
  std::array<std::int32_t, kBlockSamples> sums_{};
  std::array<std::int16_t, kBlockSamples> frame_{};
  std::unique_ptr<char[]> text_;
};

// The names of the devices whose stream failed since the last scan.
struct FailedDevices {
  std::mutex mutex;
  std::set<std::string> names;
};

// The box filter's running sums and its phase against the output rate.
struct DecimatorState {
  double phase = 0.0;
  float sum = 0.0F;
  std::uint32_t count = 0;
};

// One opened device's way from interleaved packets to blocks for the mixer. Touched only by its
// stream's handler, one call at a time.
class DeviceStream {
 public:
  DeviceStream(std::string name, std::shared_ptr<Mixer> mixer, std::size_t slot,
               unsigned sample_rate, unsigned channels);

  // The data handlers of the two accepted formats: one push_sample per interleaved frame, the
  // mean of its channels (a short last frame still divides by the full channel count).
  void on_f32(std::span<const float> interleaved);
  void on_i16(std::span<const std::int16_t> interleaved);
  // One mono sample in -1..1: a box-filter decimator to kOutputRate, then block hand-over.
  void push_sample(float x);

  const std::string& name() const { return name_; }

 private:
  template <unsigned kFixedChannels, class T>
  void consume(std::span<const T> interleaved);
  template <class T>
  void consume_any(std::span<const T> interleaved);
  void append(float mean);
  void hand_over_block();

  const std::string name_;
  const std::shared_ptr<Mixer> mixer_;
  const std::size_t slot_;
  const double ratio_;  // device rate / output rate
  const unsigned channels_;
  // A block fills in place and is copied into the mixer's queue when full, so the storage is
  // never reallocated.
  std::array<std::int16_t, kBlockSamples> block_{};
  std::size_t filled_ = 0;
  bool heard_ = false;
  DecimatorState state_;
};

// An open stream of the capture thread, with the name that identifies its device.
struct OpenStream {
  std::string name;
  std::unique_ptr<LoopbackStream> stream;
};
using Streams = std::vector<OpenStream>;

// One scan: closes the streams that failed since the last one, then opens a stream on every
// listed device that has none. Returns the failure text of the last device that could not be
// opened in this scan.
std::optional<std::string> refresh_streams(AudioSystem& audio, Streams& streams,
                                           const std::shared_ptr<FailedDevices>& failed,
                                           const std::shared_ptr<Mixer>& mixer,
                                           const std::string& default_device_name);

// The start report of a capture: nothing when it runs, else the failure text.
using StartReport = std::optional<std::string>;

// The body of the capture thread. Sends exactly one start report, then rescans every
// kRescanPeriod until `stop` is requested; on a failed start it returns at once. Every stream
// is closed before it returns, and its share of `channel` is released.
void run_capture(Clock& clock, AudioSystem& audio, std::promise<StartReport> start_report,
                 std::stop_token stop, std::shared_ptr<PageChannel> channel);

}  // namespace talven::audio
