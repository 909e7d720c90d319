#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace talven {

// The sample formats a device's shared mix format can have. Any other layout (24-bit packed,
// for one) is reported as AudioFailure::StreamTypeNotSupported instead.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The short name of a format, as it appears in failure texts ("I32", "F64", ...).
constexpr std::string_view short_name(SampleFormat format) {
  constexpr std::array<std::string_view, 10> kNames{"I8",  "I16", "I32", "I64", "U8",
                                                    "U16", "U32", "U64", "F32", "F64"};
  const auto index = static_cast<std::size_t>(format);
  return index < kNames.size() ? kNames[index] : std::string_view("?");
}

// A device's default shared-mode configuration; loopback streams open in exactly this one.
struct StreamFormat {
  unsigned channels = 2;
  unsigned sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamFormat&) const = default;
};

// Why the audio layer could not do something. The core turns the kind into its own text; only
// Backend carries the system's description in `detail`.
enum class AudioFailure {
  DeviceGone,              // the device was unplugged, disabled or invalidated
  StreamDeviceGone,        // starting a stream whose device has gone
  ConfigNotSupported,      // the device refused the stream configuration
  StreamTypeNotSupported,  // the mix format is none of the SampleFormat values
  // A capture of one program's sound gave only silence for seconds while the system's meter of
  // that program showed sound
  SilentCapture,
  Backend,                 // any other system failure
};

struct AudioError {
  AudioFailure kind = AudioFailure::Backend;
  std::string detail;
  bool operator==(const AudioError&) const = default;
};

// An output device whose played sound can be captured, as listed at one moment.
struct RenderEndpoint {
  std::string id;  // stable for the life of the device
  // The friendly name people see; none when the system could not read it (callers skip such a
  // device without a word).
  std::optional<std::string> name;
  // The default configuration, or why it could not be read (a failure the caller reports).
  std::variant<StreamFormat, AudioError> config;
};

// One packet of interleaved samples, typed by the stream's format: the alternative's index is the
// SampleFormat's value, so a handler visits once per packet and runs a loop of one type. Spans
// are aligned for their type and hold whole or partial frames; they are valid during the call.
using Samples = std::variant<std::span<const std::int8_t>, std::span<const std::int16_t>,
                             std::span<const std::int32_t>, std::span<const std::int64_t>,
                             std::span<const std::uint8_t>, std::span<const std::uint16_t>,
                             std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                             std::span<const float>, std::span<const double>>;
namespace audio_detail {
template <SampleFormat F, class T>
constexpr bool kHolds =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(F), Samples>,
                   std::span<const T>>;
}  // namespace audio_detail
static_assert(std::variant_size_v<Samples> == 10 &&
              audio_detail::kHolds<SampleFormat::I8, std::int8_t> &&
              audio_detail::kHolds<SampleFormat::I16, std::int16_t> &&
              audio_detail::kHolds<SampleFormat::I32, std::int32_t> &&
              audio_detail::kHolds<SampleFormat::I64, std::int64_t> &&
              audio_detail::kHolds<SampleFormat::U8, std::uint8_t> &&
              audio_detail::kHolds<SampleFormat::U16, std::uint16_t> &&
              audio_detail::kHolds<SampleFormat::U32, std::uint32_t> &&
              audio_detail::kHolds<SampleFormat::U64, std::uint64_t> &&
              audio_detail::kHolds<SampleFormat::F32, float> &&
              audio_detail::kHolds<SampleFormat::F64, double>);

constexpr SampleFormat format_of(const Samples& samples) {
  return static_cast<SampleFormat>(samples.index());
}

// Bytes of one sample of `format`.
constexpr std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 1;
}

namespace audio_detail {
template <class T>
Samples typed(const void* data, std::size_t count) {
  return std::span<const T>(static_cast<const T*>(data), count);
}
}  // namespace audio_detail

// `count` samples of `format` at `data` (aligned for their type) as the matching alternative.
inline Samples samples_of(SampleFormat format, const void* data, std::size_t count) {
  using audio_detail::typed;
  switch (format) {
    case SampleFormat::I8:
      return typed<std::int8_t>(data, count);
    case SampleFormat::I16:
      return typed<std::int16_t>(data, count);
    case SampleFormat::I32:
      return typed<std::int32_t>(data, count);
    case SampleFormat::I64:
      return typed<std::int64_t>(data, count);
    case SampleFormat::U8:
      return typed<std::uint8_t>(data, count);
    case SampleFormat::U16:
      return typed<std::uint16_t>(data, count);
    case SampleFormat::U32:
      return typed<std::uint32_t>(data, count);
    case SampleFormat::U64:
      return typed<std::uint64_t>(data, count);
    case SampleFormat::F32:
      return typed<float>(data, count);
    case SampleFormat::F64:
      break;
  }
  return typed<double>(data, count);
}

// Callbacks of one loopback stream.
//
// One call at a time per stream: the handlers of one stream never run concurrently with each
// other, and none runs once the stream's destructor has returned. Handlers of different streams
// may run at the same time, on threads of the audio layer's choosing (one worker per stream on
// Windows, one shared main-loop thread with PulseAudio), so a handler must be quick, must not
// wait for another stream's handler, and must not destroy its own stream.
struct LoopbackHandlers {
  std::function<void(const Samples& interleaved)> on_data;
  // The stream has failed (device unplugged, format changed); no data follows.
  std::function<void(const AudioError& error)> on_error;
  // The device has stopped playing: no data follows until it plays again, so what is held back
  // for a whole block may go now. Optional for an audio layer that cannot tell.
  std::function<void()> on_idle;
  // The device now runs at another rate or channel count, and the stream has followed it: data
  // after this call is in `format` (its sample type stays). Without this handler, such a change
  // ends the stream through on_error instead.
  std::function<void(const StreamFormat& format)> on_format;
};

// An open, started capture of what one device plays. Destroying it stops delivery and waits for
// a handler call in progress. Delivers data only while the device plays something.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
};

// A watch on the output devices, from `AudioSystem::watch_devices`. Destroying it ends the calls
// and waits for one in progress.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

// A program whose own sound is captured, and nothing else: the processes of its tree (`roots`
// and every process below them) and, for a sandboxed app whose process ids belong to its own
// namespace, its app ids.
struct SoundProgram {
  std::vector<std::uint32_t> roots;
  std::vector<std::string> app_ids;
  std::string name;  // what log lines call it
  // When each of `roots` started, as the system counts it (0 or missing: unknown). A process
  // that now has that pid but another start time is someone else's: the root has ended.
  std::vector<std::uint64_t> root_starts;
  bool operator==(const SoundProgram&) const = default;
};

// What the audio layer finds of a program's sound at one moment.
struct ProgramSound {
  // Whether any of its processes still runs (for an app id: whether it is still connected to
  // the sound system).
  bool running = false;
  // The captures to open: each one a playback stream of the program, or one capture of its
  // whole process tree, in the same form as an output device (`id` stable while it lasts).
  std::vector<RenderEndpoint> streams;
  // Devices that render far ahead unless a recording of their whole output is open, so that a
  // new stream's first sound would be gone before its capture starts: the capture keeps such a
  // recording open on each (through open_loopback) and lets its sound go nowhere.
  std::vector<RenderEndpoint> pacing;
  // The system could not be asked this time (no connection to the sound server, no answer in
  // time): nothing above holds, and the program may well be capturable alone; callers ask again
  // at their next scan.
  bool unanswered = false;
};

// Output devices and their loopback. Thread: any worker thread; calls may block briefly on the
// audio system.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  using OpenResult = std::variant<std::unique_ptr<LoopbackStream>, AudioError>;

  // The active output devices in the system's order.
  virtual std::vector<RenderEndpoint> render_endpoints() = 0;
  // The friendly name of the default output device; none when there is none or it is unreadable.
  virtual std::optional<std::string> default_render_name() = 0;
  // Opens and starts a loopback stream on the endpoint `endpoint_id` in `format` (its default
  // configuration as listed).
  virtual OpenResult open_loopback(const std::string& endpoint_id, const StreamFormat& format,
                                   LoopbackHandlers handlers) = 0;
  // Whether the default output is muted; none when it cannot be read.
  virtual std::optional<bool> speakers_muted() = 0;
  // Calls `changed` whenever an output device appears, goes or changes (a Bluetooth profile
  // switch replaces its device), on a thread of the audio layer's; `changed` must return at once
  // and must not call back into this object. Null when the system cannot tell, and callers then
  // find changes by listing again now and then.
  virtual std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }

  // The program's playback as it stands; none when this system cannot capture one program's
  // sound at all (callers then capture every output device), `unanswered` set when it could not
  // be asked this time. `watch_devices` also tells of a
  // program's streams that start, end or move.
  virtual std::optional<ProgramSound> program_sound(const SoundProgram& program) {
    (void)program;
    return std::nullopt;
  }
  // Opens and starts a capture of one entry of `program`'s `program_sound` streams, as
  // `open_loopback` does for a device; refused when that stream is no longer the program's (an
  // id the system gave again to another's stream since it was listed). A stream that ends, or moves to another device, fails through on_error;
  // listing again finds where it went. While the program's stream is paused it delivers
  // nothing and says so through on_idle.
  virtual OpenResult open_program_loopback(const SoundProgram& program,
                                           const std::string& stream_id,
                                           const StreamFormat& format, LoopbackHandlers handlers) {
    (void)program, (void)stream_id, (void)format, (void)handlers;
    return AudioError{AudioFailure::Backend, "not supported"};
  }
};

}  // namespace talven
