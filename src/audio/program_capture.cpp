#include "audio/program_capture.h"

#include <algorithm>
#include <set>
#include <utility>

#include "diag/diag.h"

namespace talven::audio {

namespace {

// The slot of a stream that feeds no queue of the mixer.
constexpr std::size_t kNoQueue = static_cast<std::size_t>(-1);

// Closes the streams that `keep` refuses; their queues go once what they hold is mixed.
template <class Keep>
void close_streams(Streams& streams, const std::shared_ptr<Mixer>& mixer, Keep keep) {
  // Closing waits for a handler call in progress; no lock of ours is held here.
  std::erase_if(streams, [&](const OpenStream& s) {
    if (keep(s)) return false;
    mixer->remove_queue(s.slot);
    return true;
  });
}

// Which of the failed streams failed because they were silent; the rest are only closed.
std::set<std::string> take_failed(const std::shared_ptr<FailedDevices>& failed,
                                  std::set<std::string>& silent) {
  std::set<std::string> gone;
  std::lock_guard lock(failed->mutex);
  gone.swap(failed->names);
  silent.swap(failed->silent);
  return gone;
}

// Opens the program's listed streams that are not open; the failure text of the last that
// could not be.
std::optional<std::string> open_program_streams(AudioSystem& audio, Streams& streams,
                                                const SoundProgram& program,
                                                const std::vector<RenderEndpoint>& listed,
                                                const std::shared_ptr<FailedDevices>& failed,
                                                const std::shared_ptr<Mixer>& mixer) {
  std::optional<std::string> last_failure;
  for (const RenderEndpoint& endpoint : listed) {
    const std::string name = endpoint.name.value_or(endpoint.id);
    if (std::any_of(streams.begin(), streams.end(),
                    [&](const OpenStream& s) { return s.program && s.name == name; }))
      continue;
    if (const auto* error = std::get_if<AudioError>(&endpoint.config)) {
      last_failure = name + ": " + audio_error_text(*error);
      continue;
    }
    const auto& format = std::get<StreamFormat>(endpoint.config);
    if (format.format != SampleFormat::F32 && format.format != SampleFormat::I16) {
      last_failure = name + ": unsupported sample format " + std::string(short_name(format.format));
      continue;
    }
    const std::size_t slot = mixer->add_queue();
    auto device =
        std::make_shared<DeviceStream>(name, mixer, slot, format.sample_rate, format.channels);
    LoopbackHandlers handlers = stream_handlers(std::move(device), format.format, failed);
    // A stream of the program that ended or moved away is no failure to write about.
    handlers.on_error = [name, failed,
                         report = std::move(handlers.on_error)](const AudioError& error) {
      if (error.kind != AudioFailure::DeviceGone) return report(error);
      {
        std::lock_guard lock(failed->mutex);
        failed->names.insert(name);
      }
      if (failed->wake) failed->wake();
    };
    auto opened = audio.open_program_loopback(program, endpoint.id, format, std::move(handlers));
    if (auto* error = std::get_if<AudioError>(&opened)) {
      mixer->remove_queue(slot);
      last_failure = name + ": " + audio_error_text(*error);
      continue;
    }
    diag::log("call audio stream: " + name);
    streams.push_back(
        {name, slot, std::move(std::get<std::unique_ptr<LoopbackStream>>(opened)), true});
  }
  return last_failure;
}

// Opens a recording of every listed device that has none, whose sound goes nowhere: it only
// keeps the device from rendering far ahead, so that the program's next new stream is caught
// from its first sound.
void open_pacing_streams(AudioSystem& audio, Streams& streams,
                         const std::vector<RenderEndpoint>& listed,
                         const std::shared_ptr<FailedDevices>& failed) {
  for (const RenderEndpoint& endpoint : listed) {
    if (!endpoint.name) continue;
    const std::string& name = *endpoint.name;
    const auto* format = std::get_if<StreamFormat>(&endpoint.config);
    if (format == nullptr) continue;
    if (std::any_of(streams.begin(), streams.end(),
                    [&](const OpenStream& s) { return s.pacing && s.name == name; }))
      continue;
    LoopbackHandlers handlers;
    handlers.on_format = [](const StreamFormat&) {};
    handlers.on_error = [name, failed](const AudioError&) {
      {
        std::lock_guard lock(failed->mutex);
        failed->names.insert(name);
      }
      if (failed->wake) failed->wake();
    };
    auto opened = audio.open_loopback(endpoint.id, *format, std::move(handlers));
    if (auto* stream = std::get_if<std::unique_ptr<LoopbackStream>>(&opened)) {
      OpenStream entry{name, kNoQueue, std::move(*stream), false};
      entry.pacing = true;
      streams.push_back(std::move(entry));
    }
  }
}

}  // namespace

CaptureScope::CaptureScope(std::shared_ptr<ProgramTarget> target, std::function<void()> rescan)
    : target_(std::move(target)) {
  if (target_) target_->set_rescan(std::move(rescan));
}

CaptureScope::~CaptureScope() {
  if (target_) target_->set_rescan({});
}

void CaptureScope::enter(Mode mode, const std::optional<SoundProgram>& program) {
  const bool same = mode == mode_ && program == program_;
  mode_ = mode;
  program_ = program;
  if (same) return;
  switch (mode) {
    case Mode::Program:
      diag::log("call audio: only the sound of " + program->name);
      break;
    case Mode::Ended:
      diag::log("call audio: " + program->name + " has ended; the track stays quiet");
      break;
    case Mode::Unanswered:
      diag::log("call audio: the sound system did not say what " + program->name +
                " plays; asked again at the next scan");
      break;
    case Mode::Devices:
      break;
  }
}

std::optional<std::string> CaptureScope::refresh(AudioSystem& audio, Streams& streams,
                                                 const std::shared_ptr<FailedDevices>& failed,
                                                 const std::shared_ptr<Mixer>& mixer,
                                                 const std::string& default_device_name) {
  std::optional<SoundProgram> program = target_ ? target_->now() : std::nullopt;
  if (fallen_back_ && (!program || *fallen_back_ != *program)) fallen_back_.reset();

  std::set<std::string> silent;
  std::set<std::string> gone = take_failed(failed, silent);
  if (program && !fallen_back_ && mode_ == Mode::Program) {
    const bool went_silent = std::any_of(streams.begin(), streams.end(), [&](const OpenStream& s) {
      return s.program && silent.count(s.name) != 0;
    });
    if (went_silent) {
      diag::log("call audio: the capture of " + program->name +
                " stayed silent while it played; every output device is captured for this call");
      fallen_back_ = program;
    }
  }

  std::optional<ProgramSound> sound;
  if (program && !fallen_back_) {
    sound = audio.program_sound(*program);
    if (sound && sound->unanswered) {
      // Only what is known to be the program's stays open: its streams of the last scan, never
      // a device, which would give away the person's other sound. Asked again at the next scan.
      const bool same =
          (mode_ == Mode::Program || mode_ == Mode::Unanswered) && program_ == program;
      enter(Mode::Unanswered, program);
      close_streams(streams, mixer, [&](const OpenStream& s) {
        return same && (s.program || s.pacing) && gone.count(s.name) == 0;
      });
      return std::nullopt;
    }
    if (!sound) {
      diag::log("call audio: the sound of " + program->name +
                " cannot be captured alone here; every output device is captured");
      fallen_back_ = program;
    }
  }

  if (!sound) {
    enter(Mode::Devices, std::nullopt);
    close_streams(streams, mixer, [&](const OpenStream& s) { return !s.program && !s.pacing; });
    // refresh_streams closes the failed devices itself.
    {
      std::lock_guard lock(failed->mutex);
      for (const std::string& name : gone) failed->names.insert(name);
    }
    return refresh_streams(audio, streams, failed, mixer, default_device_name);
  }
  if (!sound->running) {
    enter(Mode::Ended, program);
    close_streams(streams, mixer, [](const OpenStream&) { return false; });
    return std::nullopt;
  }
  enter(Mode::Program, program);
  std::set<std::string> listed;
  for (const RenderEndpoint& e : sound->streams) listed.insert(e.name.value_or(e.id));
  std::set<std::string> pacing;
  for (const RenderEndpoint& e : sound->pacing) pacing.insert(e.name.value_or(e.id));
  close_streams(streams, mixer, [&](const OpenStream& s) {
    if (gone.count(s.name) != 0) return false;
    if (s.program) return listed.count(s.name) != 0;
    return s.pacing && pacing.count(s.name) != 0;
  });
  open_pacing_streams(audio, streams, sound->pacing, failed);
  return open_program_streams(audio, streams, *program, sound->streams, failed, mixer);
}

}  // namespace talven::audio
