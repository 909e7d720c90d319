#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/audio.h"

namespace talven::windows {

// The port's description of a shared-mode mix format. `wave_format` holds a WAVEFORMATEX followed
// by its cbSize extra bytes (a whole WAVEFORMATEXTENSIBLE when the tag says so), as GetMixFormat
// hands it over. Integer PCM of 8 bits is unsigned (the WAVE convention), of 16, 32 and 64 bits
// signed; IEEE float of 32 and 64 bits. An extensible format counts by its container: the valid
// bits sit at the top of the container and the rest are zero, so 24 valid bits in 32 read as
// signed 32-bit samples are the right values at full scale (I32). Everything else (24-bit packed,
// float with fewer valid bits than its container, an unknown subformat, a block size that is not
// channels times the container, and bytes too short for what the header claims) is
// AudioFailure::StreamTypeNotSupported.
std::variant<StreamFormat, AudioError> stream_format_of(std::span<const std::byte> wave_format);

// The port's failure for a failed audio call's HRESULT `result`. An invalidated device is
// DeviceGone, or StreamDeviceGone when `opening_stream` (so is an endpoint id that no longer
// names a device, then); a refused format is ConfigNotSupported; anything else is Backend with the
// system's description and the code in hexadecimal.
AudioError audio_error_of(long result, bool opening_stream);

// Whether the speakers count as muted, from the mute states of the default outputs (none: could
// not be read): when every state that could be read is muted; none when no state could be read.
std::optional<bool> all_muted(std::span<const std::optional<bool>> states);

// Output devices and their loopback over WASAPI. Devices are the active render endpoints
// (id: IMMDevice::GetId, friendly name: PKEY_Device_FriendlyName); a loopback stream is a
// shared-mode capture client in loopback mode on the endpoint, in its own mix format.
//
// Every call joins the calling thread to the multithreaded apartment for its own duration (a
// thread already in a single-threaded apartment keeps it) and makes its own device enumerator,
// so nothing is kept between calls and a device added or removed shows at the next call. Without
// the audio service every call returns at once with nothing (no devices, no default, mute
// unknown) or a Backend failure.
//
// Each stream has one worker thread, which opens, reads and closes the capture client, so the
// client never leaves the apartment it was made in. The worker wakes when the system signals a
// packet and at the latest every 10 ms, drains what is there and hands it over. Windows gives a
// loopback client nothing while nothing plays on the device, so an idle device delivers nothing;
// 50 ms without a packet after one came is the device going quiet, and the stream's idle
// handler is called then.
//
// Device changes (arrival, removal, state, a new default output, a new name or mix format) are
// watched through IMMNotificationClient on a thread of the watch's own.
//
// Thread: any; calls block briefly on the audio service. Handlers of one stream run on its worker.
class WasapiAudioSystem final : public AudioSystem {
 public:
  WasapiAudioSystem() = default;
  WasapiAudioSystem(const WasapiAudioSystem&) = delete;
  WasapiAudioSystem& operator=(const WasapiAudioSystem&) = delete;

  std::vector<RenderEndpoint> render_endpoints() override;
  std::optional<std::string> default_render_name() override;
  OpenResult open_loopback(const std::string& endpoint_id, const StreamFormat& format,
                           LoopbackHandlers handlers) override;
  // Muted when the default output for the console role and the one for the communications role
  // are muted, as far as they can be read: Windows hands silence to loopback clients of a muted
  // endpoint. None when neither could be read.
  std::optional<bool> speakers_muted() override;
  // Null when the system refuses the registration; callers then rely on listing again.
  std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) override;
  // One program's sound through process loopback (wasapi_process_loopback.h): one capture per
  // tree root, in a format of our choosing. None where its activation fails for one of the
  // roots (before Windows 10 build 19041 it always does; the failure is written to standard
  // error, once per process): every device is captured then.
  std::optional<ProgramSound> program_sound(const SoundProgram& program) override;
  OpenResult open_program_loopback(const SoundProgram& program, const std::string& stream_id, const StreamFormat& format,
                                   LoopbackHandlers handlers) override;

 private:
  // Whether process loopback could be activated for a process, by its id and creation time (an
  // id is used again once its process ends).
  std::mutex probe_mutex_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, bool> probed_;
};

}  // namespace talven::windows
