#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"

namespace talven::windows {

// Whether this Windows can capture one process tree's sound: Windows 10 build 19041 or later,
// whose audio service offers process loopback (ActivateAudioInterfaceAsync on
// VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK).
bool process_loopback_available();

// The format we ask process loopback for: its client has no mix format of its own to give.
inline constexpr StreamFormat kProcessLoopbackFormat{2, 48000, SampleFormat::F32};

// Activates (and lets go again) a process-loopback client for the tree of `root`; nothing when
// it works, else the failure (the HRESULT in its text). Thread: any; joins the multithreaded
// apartment for the call.
std::optional<AudioError> try_process_loopback(std::uint32_t root);

// A started capture of what the tree of `root` plays, in kProcessLoopbackFormat, read on a worker
// of its own like a device's loopback. While the capture gives only zeros but the audio session
// meter of one of the tree's processes shows sound for a few seconds (SilentCaptureRule), the
// stream fails with AudioFailure::SilentCapture.
AudioSystem::OpenResult open_process_loopback(std::uint32_t root, LoopbackHandlers handlers);

}  // namespace talven::windows
