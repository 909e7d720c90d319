#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

#include "audio/rate_converter.h"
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

inline constexpr std::size_t kQueueLimitBlocks = kQueueLimitSamples / kBlockSamples;
// Frames are mixed by time: one frame per 100 ms holds the block of every device that plays.
inline constexpr std::chrono::milliseconds kFramePeriod{100};
// How long a held block waits for the blocks of the other playing devices before its frame goes
// out with silence in their place. Devices fed from one clock deliver within a few milliseconds
// of each other; devices on clocks of their own settle into pairs whose offset is at most half a
// block, so in a steady state the wait never runs out.
inline constexpr std::chrono::milliseconds kMixWait{60};
// A device counts as playing, and its block is waited for, while its last block is this recent:
// a little more than two blocks, so one late delivery does not drop it from the mix.
inline constexpr std::chrono::milliseconds kPlayingFor{250};

// The queues of every stream of one capture and the page channel the mixed frames go to. Shared
// by the capture thread and every stream's handler.
//
// Mixing rule: a frame is the sum of the oldest block of every queue that holds one. It goes out
// as soon as every playing device (one whose last block came within kPlayingFor) holds a block.
// Otherwise it waits until kMixWait after its oldest block came, and after the moment the others'
// next blocks were expected (kFramePeriod after the last frame) by kMixWait too, then goes out
// with silence for the devices that had nothing. So the page gets ten frames a second however
// many devices play. A device that starts while another plays joins the mix at the other's next
// block.
class Mixer {
 public:
  // `wake` is called, outside the mixer's lock, whenever a block is held back for the others: the
  // capture thread then asks `flush_due` when to send it.
  Mixer(Clock& clock, std::shared_ptr<PageChannel> channel, std::function<void()> wake = {});

  // A new empty queue for a stream about to open; its slot names it until it is removed.
  std::size_t add_queue();
  // The stream of `slot` is closed or never opened: its queue goes once what it holds is mixed.
  void remove_queue(std::size_t slot);
  // Appends a whole block to the queue of `slot` and sends every frame that is due. Frames are
  // mixed and sent under the lock, so they leave in one order whichever thread delivered.
  void push_block(std::size_t slot, std::span<const std::int16_t, kBlockSamples> block);
  // Sends the frames whose wait has run out; returns when the next held frame is due, or nothing
  // when no block is held.
  std::optional<MonoTime> flush_due();
  // Queues that exist, removed ones still holding blocks included.
  std::size_t queue_count() const;

 private:
  struct Queue {
    std::size_t slot = 0;
    bool removed = false;
    std::optional<MonoTime> last_block_at;
    // A ring of whole blocks with the time each came; the oldest is dropped when it is full.
    std::array<std::array<std::int16_t, kBlockSamples>, kQueueLimitBlocks> blocks{};
    std::array<MonoTime, kQueueLimitBlocks> came_at{};
    std::size_t first = 0;
    std::size_t held = 0;
  };
  // Under mutex_: whether a frame is due at `now`; when one is held back, when it will be.
  bool frame_due(MonoTime now, std::optional<MonoTime>& due_at) const;
  std::optional<MonoTime> send_due_frames(MonoTime now);  // under mutex_
  void send_frame(MonoTime now);                          // under mutex_

  Clock& clock_;
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::vector<Queue> queues_;  // in slot order
  std::size_t next_slot_ = 0;
  std::optional<MonoTime> last_frame_at_;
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
  // Those of them that failed because a program's capture gave only zeros while it played.
  std::set<std::string> silent;
  // Called after a name is added, outside the lock: the capture thread rescans at once.
  std::function<void()> wake;
};

// One opened device's way from interleaved packets to blocks for the mixer. Touched only by its
// stream's handler, one call at a time.
class DeviceStream {
 public:
  DeviceStream(std::string name, std::shared_ptr<Mixer> mixer, std::size_t slot,
               unsigned sample_rate, unsigned channels);

  // The data handlers of the two accepted formats: the mean of each interleaved frame's
  // channels (a short last frame still divides by the full channel count; anything beyond full
  // scale counts as full scale, anything that is not a number as silence) is converted to
  // kOutputRate (see RateConverter) and handed over in blocks. The first block of a sound starts
  // with the converter's lead of silence, so each block goes out with its last input.
  void on_f32(std::span<const float> interleaved);
  void on_i16(std::span<const std::int16_t> interleaved);
  // The device has stopped playing: what the converter holds back comes out, the part-filled
  // block is completed with silence and handed over, so the end of a sound reaches the page now,
  // not with the next sound; the converter starts afresh, and the next sound with its lead.
  void flush();
  // The device's stream now delivers at `sample_rate` with `channels`: what the converter holds
  // goes into the block, and a converter for the new rate takes over, so the sound goes on
  // without a gap or a padded block.
  void reformat(unsigned sample_rate, unsigned channels);

  const std::string& name() const { return name_; }

 private:
  template <unsigned kFixedChannels, class T>
  void consume(std::span<const T> interleaved);
  template <class T>
  void consume_any(std::span<const T> interleaved);
  void append(std::span<const float> converted);
  void append_silence(std::size_t count);
  void hand_over_block();

  const std::string name_;
  const std::shared_ptr<Mixer> mixer_;
  const std::size_t slot_;
  unsigned channels_;
  std::unique_ptr<RateConverter> converter_;
  std::vector<float> mono_;  // one packet's channel means, reused
  // A block fills in place and is copied into the mixer's queue when full, so the storage is
  // never reallocated.
  std::array<std::int16_t, kBlockSamples> block_{};
  std::size_t filled_ = 0;
  bool heard_ = false;
  bool starting_ = true;  // nothing has played since it was made or last went quiet
};

// An open stream of the capture thread, with the name that identifies its device.
struct OpenStream {
  std::string name;
  std::size_t slot = 0;  // its queue in the mixer
  std::unique_ptr<LoopbackStream> stream;
  bool program = false;  // one of a program's own streams, not a whole device
  // A recording of a device whose sound goes nowhere (see ProgramSound::pacing).
  bool pacing = false;
};

// The handlers that feed `device` from a stream in `format` (F32 or I16) and report its failure
// into `failed`.
LoopbackHandlers stream_handlers(std::shared_ptr<DeviceStream> device, SampleFormat format,
                                 std::shared_ptr<FailedDevices> failed);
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

// The body of the capture thread. Sends exactly one start report, then rescans at once when the
// audio system reports a device change or a stream fails, and every kRescanPeriod in any case,
// until `stop` is requested; in between it sends the frames held back for a late device when
// their wait runs out. On a failed start it returns at once. Every stream is closed before it
// returns, and its share of `channel` is released.
//
// With a `target`, what it names at each scan is captured instead (see CaptureScope): a capture
// of the call's program starts even before the program plays anything.
class ProgramTarget;
void run_capture(Clock& clock, AudioSystem& audio, std::promise<StartReport> start_report,
                 std::stop_token stop, std::shared_ptr<PageChannel> channel,
                 std::shared_ptr<ProgramTarget> target = nullptr);

}  // namespace talven::audio
