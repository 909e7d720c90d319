#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"

namespace talven::windows {

// Whether this Windows has ActivateAudioInterfaceAsync (Windows 8 and later), through which
// process loopback is asked for (VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK). Only Windows 10 build
// 19041 and later grant it; on others the activation fails (try_process_loopback).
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
