#pragma once
// The reading side of a WASAPI capture stream, apart from the device it was opened on, so that it
// can be driven by a scripted capture client as well as by the system's.
// audioclient.h needs the declarations of windows.h.
// clang-format off
#include <windows.h>
#include <audioclient.h>
// clang-format on

#include "platform/audio.h"

namespace talven::windows {

// Reads the packets of the started `capture` on the calling thread and hands them to
// `handlers.on_data` as `format` samples, `channels` to a frame, until `stop` is signalled or the
// client fails. Wakes on `packet` (the client's event) and at the latest every 10 ms. A failure
// goes to `handlers.on_error` once and ends the reading, so no data follows it. Packets the
// system marks silent are handed over as silence of their length, whatever their bytes hold.
// When 50 ms pass without a packet after one came, `handlers.on_idle` is called, once until the
// next packet.
void pump_packets(IAudioCaptureClient& capture, HANDLE stop, HANDLE packet, SampleFormat format,
                  unsigned channels, const LoopbackHandlers& handlers);

}  // namespace talven::windows
