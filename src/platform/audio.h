#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talven {

enum class SampleFormat { Float32, Int16 };

// An output device whose played sound can be captured.
struct RenderEndpoint {
  std::string id;    // stable for the life of the device
  std::string name;  // the friendly name people see
  unsigned channels = 2;
  unsigned sample_rate = 48000;
  SampleFormat format = SampleFormat::Float32;
};

// Callbacks of one loopback stream; they run on the stream's own worker thread.
struct LoopbackHandlers {
  std::function<void(std::span<const float> interleaved)> on_float;
  std::function<void(std::span<const std::int16_t> interleaved)> on_int16;
  std::function<void(const std::string& error)> on_error;
};

// An open capture of what one device plays. Destroying it stops delivery and joins its worker.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
};

// Output devices and their loopback. Thread: any worker thread.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual std::vector<RenderEndpoint> render_endpoints() = 0;
  virtual std::optional<std::string> default_render_name() = 0;
  // Opens and starts a loopback stream in the endpoint's own format. Delivers data only while
  // the device plays something. On failure returns null and sets `error`.
  virtual std::unique_ptr<LoopbackStream> open_loopback(const RenderEndpoint& endpoint,
                                                        LoopbackHandlers handlers,
                                                        std::string& error) = 0;
  // Whether the default output is muted; none when it cannot be read.
  virtual std::optional<bool> speakers_muted() = 0;
};

}  // namespace talven
