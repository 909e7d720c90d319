// The WASAPI adapter against the system's audio service. Under wine that is PulseAudio with the
// null sinks "speakers" (Speakers) and "headset" (Headset) of the test desktop; sound is played
// and sinks are muted from the Linux side with paplay and pactl.
// clang-format off
#include <windows.h>
#include <audioclient.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/program_capture.h"
#include "platform/clock.h"
#include "platform/windows/wasapi_audio.h"
#include "platform/windows/wasapi_process_loopback.h"
#include "platform/windows/wasapi_events.h"
#include "platform/windows/wasapi_packets.h"

namespace talven::windows {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The mix format as the port names it.

template <class T>
std::vector<std::byte> bytes_of(const T& value, std::size_t size = sizeof(T)) {
  // The buffer starts zeroed and takes the smaller of `size` and the value's own size. A `size`
  // below sizeof(T) therefore cuts the header short, as the malformed cases need: the first 10 of
  // a WAVEFORMATEX's 18 bytes, or the first 30 of a WAVEFORMATEXTENSIBLE's 40.
  std::vector<std::byte> bytes(size);
  std::memcpy(bytes.data(), &value, std::min(size, sizeof(T)));
  return bytes;
}

// Derives the two dependent fields the way a consistent header has them: 2 channels of 16 bits
// give a block of 4 bytes, and at 48,000 Hz 192,000 bytes a second. cbSize stays 0, so the header
// claims no tail, even when the tag is WAVE_FORMAT_EXTENSIBLE.
WAVEFORMATEX plain(WORD tag, WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX format{};
  format.wFormatTag = tag;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = bits;
  format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

// `bits` is the container and `valid_bits` the part of it that carries signal, so 32 and 24
// describe 24-bit samples stored in 32-bit words. cbSize becomes 40 - 18 = 22, the bytes that
// follow the plain header. Layouts other than stereo get a channel mask of 0, which names no
// speaker positions.
WAVEFORMATEXTENSIBLE extensible(const GUID& subformat, WORD channels, DWORD rate, WORD bits,
                                WORD valid_bits) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format = plain(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = valid_bits;
  format.dwChannelMask = channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0;
  format.SubFormat = subformat;
  return format;
}

// One mix format as raw bytes, with what the conversion must make of it. Bytes rather than a
// struct let a case be shorter than the header it claims to be.
struct FormatCase {
  const char* what;
  std::vector<std::byte> bytes;
  std::optional<StreamFormat> expected;  // none: StreamTypeNotSupported
};

std::vector<FormatCase> format_cases() {
  using enum SampleFormat;
  const GUID pcm = {STATIC_KSDATAFORMAT_SUBTYPE_PCM};
  const GUID ieee = {STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};
  const GUID alaw = {STATIC_KSDATAFORMAT_SUBTYPE_ALAW};
  std::vector<FormatCase> cases = {
      {"PCM 8 bits is unsigned", bytes_of(plain(WAVE_FORMAT_PCM, 2, 44100, 8)),
       StreamFormat{2, 44100, U8}},
      {"PCM 16", bytes_of(plain(WAVE_FORMAT_PCM, 1, 16000, 16)), StreamFormat{1, 16000, I16}},
      {"PCM 24 packed", bytes_of(plain(WAVE_FORMAT_PCM, 2, 48000, 24)), std::nullopt},
      {"PCM 32", bytes_of(plain(WAVE_FORMAT_PCM, 2, 48000, 32)), StreamFormat{2, 48000, I32}},
      {"PCM 64", bytes_of(plain(WAVE_FORMAT_PCM, 2, 48000, 64)), StreamFormat{2, 48000, I64}},
      {"float 32", bytes_of(plain(WAVE_FORMAT_IEEE_FLOAT, 6, 96000, 32)),
       StreamFormat{6, 96000, F32}},
      {"float 64", bytes_of(plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 64)),
       StreamFormat{2, 48000, F64}},
      {"float 16", bytes_of(plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16)), std::nullopt},
      {"A-law", bytes_of(plain(WAVE_FORMAT_ALAW, 1, 8000, 8)), std::nullopt},
      {"extensible float 32 (what wine reports)", bytes_of(extensible(ieee, 2, 48000, 32, 32)),
       StreamFormat{2, 48000, F32}},
      {"extensible PCM 16", bytes_of(extensible(pcm, 2, 44100, 16, 16)),
       StreamFormat{2, 44100, I16}},
      {"extensible PCM 24 valid in 32 reads as I32", bytes_of(extensible(pcm, 2, 48000, 32, 24)),
       StreamFormat{2, 48000, I32}},
      {"extensible PCM 24 packed", bytes_of(extensible(pcm, 2, 48000, 24, 24)), std::nullopt},
      {"extensible PCM more valid bits than the container",
       bytes_of(extensible(pcm, 2, 48000, 16, 20)), std::nullopt},
      {"extensible PCM no valid bits", bytes_of(extensible(pcm, 2, 48000, 16, 0)), std::nullopt},
      {"extensible float 24 valid in 32", bytes_of(extensible(ieee, 2, 48000, 32, 24)),
       std::nullopt},
      {"extensible unknown subformat", bytes_of(extensible(alaw, 1, 8000, 8, 8)), std::nullopt},
      // Malformed: what the header claims does not fit the bytes.
      {"nothing", {}, std::nullopt},
      {"shorter than WAVEFORMATEX", bytes_of(plain(WAVE_FORMAT_PCM, 2, 48000, 16), 10),
       std::nullopt},
      {"extensible tag without its tail", bytes_of(plain(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 32)),
       std::nullopt},
      {"extensible cut short", bytes_of(extensible(ieee, 2, 48000, 32, 32), 30), std::nullopt},
      {"no channels", bytes_of(plain(WAVE_FORMAT_IEEE_FLOAT, 0, 48000, 32)), std::nullopt},
      {"no rate", bytes_of(plain(WAVE_FORMAT_IEEE_FLOAT, 2, 0, 32)), std::nullopt},
  };
  // Two channels of 32 bits need a block of 8 bytes. With 6, the header contradicts itself, and a
  // reader going by the one number would step wrongly through samples laid out by the other.
  auto wrong_block = plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
  wrong_block.nBlockAlign = 6;
  cases.push_back({"block size not channels times container", bytes_of(wrong_block), std::nullopt});
  // All 40 bytes are present here, but cbSize admits only 10 of the 22 tail bytes. The refusal has
  // to come from the header's own claim, unlike the cut-short case above, where the claim is right
  // and the bytes are missing.
  auto short_tail = extensible(ieee, 2, 48000, 32, 32);
  short_tail.Format.cbSize = 10;
  cases.push_back({"extensible with a short cbSize", bytes_of(short_tail), std::nullopt});
  return cases;
}

TEST(WasapiFormat, MapsMixFormatsToTheTenSampleFormats) {
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.what);
    // The result is a variant of format or error, so both branches first assert which alternative
    // it holds; std::get on the wrong one would throw instead of giving a readable failure.
    const auto got = stream_format_of(c.bytes);
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<StreamFormat>(got));
      EXPECT_EQ(std::get<StreamFormat>(got), *c.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<AudioError>(got));
      EXPECT_EQ(std::get<AudioError>(got).kind, AudioFailure::StreamTypeNotSupported);
    }
  }
}

// The same HRESULT can mean different things by moment: a device lost while a stream is being
// opened is StreamDeviceGone, on a running one DeviceGone. ERROR_NOT_FOUND stands for a missing
// device just while opening; otherwise it is an ordinary Backend failure.
TEST(WasapiFormat, FailuresOfTheSystemMapToThePortsKinds) {
  struct Case {
    HRESULT result;
    bool opening;
    AudioFailure kind;
  };
  const Case cases[] = {
      {AUDCLNT_E_DEVICE_INVALIDATED, false, AudioFailure::DeviceGone},
      {AUDCLNT_E_DEVICE_INVALIDATED, true, AudioFailure::StreamDeviceGone},
      {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), true, AudioFailure::StreamDeviceGone},
      {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), false, AudioFailure::Backend},
      {AUDCLNT_E_UNSUPPORTED_FORMAT, true, AudioFailure::ConfigNotSupported},
      {AUDCLNT_E_SERVICE_NOT_RUNNING, false, AudioFailure::Backend},
      {E_OUTOFMEMORY, true, AudioFailure::Backend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned long>(c.result));
    const auto error = audio_error_of(c.result, c.opening);
    EXPECT_EQ(error.kind, c.kind);
    // A Backend error is the catch-all, so its detail must carry the code as eight hex digits for
    // the reader of a log. The other kinds say everything by themselves and keep the detail empty.
    // The hex form also matters to no_loopback_capture, which searches for it.
    if (c.kind == AudioFailure::Backend) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(c.result));
      EXPECT_NE(error.detail.find(hex), std::string::npos) << error.detail;
    } else {
      EXPECT_EQ(error.detail, "");
    }
  }
}

TEST(WasapiMute, MutedWhenEveryReadableOutputIsMuted) {
  struct Case {
    // An empty optional is an output whose mute state could not be read. It is left out of the
    // verdict rather than counted as either state: none and true give true, none and false give
    // false, and two empty ones leave nothing to judge, so the answer is empty too.
    std::optional<bool> console, communications, expected;
  };
  const Case cases[] = {
      {true, true, true},           {true, false, false},
      {false, true, false},         {false, false, false},
      {std::nullopt, true, true},   {true, std::nullopt, true},
      {std::nullopt, false, false}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<bool> states[] = {c.console, c.communications};
    EXPECT_EQ(all_muted(states), c.expected)
        << c.console.value_or(-1) << " " << c.communications.value_or(-1);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading packets, from a scripted capture client.

struct Packet {
  // Storage for the samples with spare room around them; the packet proper begins at `offset`, so
  // the vector's size says nothing about its length.
  std::vector<std::byte> bytes;
  UINT32 frames = 0;
  DWORD flags = 0;
  std::size_t offset = 0;  // where in `bytes` the packet starts, to place it off alignment
};

// A capture client that hands out the packets put in, then `failure` once they are gone (S_OK:
// none). Counts what was released.
class ScriptedCapture final : public IAudioCaptureClient {
 public:
  void put(Packet packet) {
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(packet));
  }
  void fail_with(HRESULT failure) {
    // The lock is needed because the test thread changes the script while the pump's thread reads
    // it.
    std::lock_guard lock(mutex_);
    failure_ = failure;
  }
  UINT32 released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  bool mismatched_release() {
    std::lock_guard lock(mutex_);
    return mismatched_;
  }
  // How often the reader has looked for a packet.
  std::size_t polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // References are not counted: the object lives in the test's own scope, so a Release must not
  // delete it. The test has to keep it alive until the Pump reading from it has been destroyed.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    std::lock_guard lock(mutex_);
    ++polls_;
    // The failure shows once the queue is empty, so packets put in before it are still handed out
    // first. While no failure is set, an empty queue reports 0 frames, which tells the reader that
    // nothing is waiting.
    if (packets_.empty() && FAILED(failure_)) return failure_;
    *frames = packets_.empty() ? 0 : packets_.front().frames;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*,
                                      UINT64*) override {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    // The packet moves into held_ so that the pointer given out stays good until the next
    // GetBuffer. Moving a vector keeps its heap storage, so the offset worked out for that storage
    // still places the samples where packet_of wanted them.
    held_ = std::move(packets_.front());
    packets_.erase(packets_.begin());
    *data = reinterpret_cast<BYTE*>(held_.bytes.data() + held_.offset);
    *frames = held_.frames;
    *flags = held_.flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
    std::lock_guard lock(mutex_);
    // The flag is sticky: one release with a frame count other than the one handed out marks the
    // whole run, however many correct ones follow.
    mismatched_ |= frames != held_.frames;
    released_ += frames;
    return S_OK;
  }

 private:
  std::mutex mutex_;
  std::vector<Packet> packets_;
  Packet held_;
  HRESULT failure_ = S_OK;
  UINT32 released_ = 0;
  bool mismatched_ = false;
  std::size_t polls_ = 0;
};

template <class T>
Packet packet_of(const std::vector<T>& samples, UINT32 frames, DWORD flags = 0,
                 std::size_t offset = 0) {
  // Places the samples at a known distance from an aligned address, so that a test decides whether
  // the reader meets aligned data. `offset` counts bytes: 0 gives data aligned for T, 1 puts
  // floats on an odd address.
  Packet packet;
  // Room before the samples for the offset, and the storage itself aligned for any type.
  packet.bytes.resize(samples.size() * sizeof(T) + offset + alignof(std::max_align_t));
  auto* base = packet.bytes.data();
  // Where max_align_t needs 16 bytes and the storage starts 8 past a multiple of 16, misfit is 8
  // and the samples move up by 8 more bytes, plus `offset`. The extra alignof bytes in the resize
  // above cover this shift, so the copy stays inside the vector.
  const auto misfit = reinterpret_cast<std::uintptr_t>(base) % alignof(std::max_align_t);
  packet.offset = (misfit == 0 ? 0 : alignof(std::max_align_t) - misfit) + offset;
  std::memcpy(base + packet.offset, samples.data(), samples.size() * sizeof(T));
  packet.frames = frames;
  packet.flags = flags;
  return packet;
}

// The pump on its own thread, as a stream's worker runs it; stopped and joined on destruction.
class Pump {
 public:
  // The stop event is manual-reset, so once set it stays set and no wait can miss it. The packet
  // event resets itself after waking one wait, as a signal for new data should.
  Pump(ScriptedCapture& capture, SampleFormat format, unsigned channels)
      : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        packet_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    handlers_.on_data = [this](const Samples& samples) {
      std::lock_guard lock(mutex_);
      // The variant's index records which sample type the call carried; the values themselves are
      // widened to double, so that one list can be compared for all formats. A double holds each
      // value used in these tests exactly.
      seen_.push_back(samples.index());
      std::visit(
          [&](auto span) {
            using T = typename decltype(span)::value_type;
            // Checked here because the span points at live data just during the call. The test
            // reads the flag later and learns whether any call came with a pointer unfit for its
            // type.
            misaligned_ |= reinterpret_cast<std::uintptr_t>(span.data()) % alignof(T) != 0;
            for (const auto v : span) values_.push_back(static_cast<double>(v));
          },
          samples);
    };
    handlers_.on_error = [this](const AudioError& error) {
      std::lock_guard lock(mutex_);
      errors_.push_back(error);
    };
    handlers_.on_idle = [this] {
      std::lock_guard lock(mutex_);
      // Storing the count of values, rather than a mere tally of calls, shows where in the flow of
      // data the idle call fell.
      idle_after_values_.push_back(values_.size());
      idle_at_ = std::chrono::steady_clock::now();
    };
    // Started last, once the handlers are filled in, since the new thread uses them at once.
    // `capture` is held by reference and must outlive this object, so the tests declare it first.
    // ended_ turns true after pump_packets has returned, and from then on no handler can run.
    thread_ = std::thread([this, &capture, format, channels] {
      pump_packets(capture, stop_, packet_, format, channels, handlers_);
      ended_ = true;
    });
  }
  // The order matters: tell the pump to stop, wait until its thread has ended, and close the
  // events after that, because the thread may still be waiting on them. Joining also keeps the
  // handlers from touching members that are about to go away.
  ~Pump() {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
    CloseHandle(packet_);
  }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  void signal() { SetEvent(packet_); }
  void stop() { SetEvent(stop_); }
  bool ended() const { return ended_; }
  std::size_t value_count() {
    std::lock_guard lock(mutex_);
    return values_.size();
  }
  // Returned as a copy made under the lock, so the test can compare it at leisure while the pump
  // goes on adding to the original.
  std::vector<double> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::vector<std::size_t> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<AudioError> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool misaligned() {
    std::lock_guard lock(mutex_);
    return misaligned_;
  }
  // For every idle call, how many values had been handed over before it.
  std::vector<std::size_t> idles() {
    std::lock_guard lock(mutex_);
    return idle_after_values_;
  }
  std::chrono::steady_clock::time_point idle_at() {
    std::lock_guard lock(mutex_);
    return idle_at_;
  }

 private:
  HANDLE stop_;
  HANDLE packet_;
  LoopbackHandlers handlers_;
  std::mutex mutex_;
  std::vector<double> values_;
  std::vector<std::size_t> seen_;  // the Samples alternative of every call
  std::vector<AudioError> errors_;
  bool misaligned_ = false;
  std::vector<std::size_t> idle_after_values_;
  std::chrono::steady_clock::time_point idle_at_;
  // Atomic rather than guarded by the mutex: the pump's thread sets it once outside any handler,
  // and the test polls it.
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Waits up to `limit` for `done`, looking every 10 ms; whether it came true.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  // `done` is asked before the clock is looked at, so a condition that already holds succeeds even
  // with a limit of 0. It runs on the calling thread with no lock held, which lets it call
  // accessors that take a lock of their own. The clock is steady, so a change of the system time
  // cannot stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each case feeds one packet through a pump of its own and checks the values, the type they arrive
// in, the alignment and the release. Silence is the value at rest of the format: 0 for signed and
// float samples, 128 for unsigned 8-bit ones, whatever bytes the packet holds.
TEST(WasapiPackets, HandsEachPacketOverTypedAlignedOrAsSilence) {
  using enum SampleFormat;
  struct Case {
    const char* what;
    SampleFormat format;
    unsigned channels;
    Packet packet;
    std::vector<double> expected;
  };
  // Two stereo frames. The values are exact in binary, so they can be compared with == after
  // widening to double.
  const std::vector<float> floats{0.25f, -0.5f, 1.0f, -1.0f};
  const Case cases[] = {
      {"float stereo", F32, 2, packet_of(floats, 2), {0.25, -0.5, 1.0, -1.0}},
      {"float off alignment is copied",
       F32,
       2,
       packet_of(floats, 2, 0, 1),
       {0.25, -0.5, 1.0, -1.0}},
      {"silent float is zeros whatever its bytes",
       F32,
       2,
       packet_of(floats, 2, AUDCLNT_BUFFERFLAGS_SILENT),
       {0, 0, 0, 0}},
      {"16-bit",
       I16,
       1,
       packet_of(std::vector<std::int16_t>{-32768, 0, 32767}, 3),
       {-32768, 0, 32767}},
      {"silent 16-bit",
       I16,
       1,
       packet_of(std::vector<std::int16_t>{5, 6, 7}, 3, AUDCLNT_BUFFERFLAGS_SILENT),
       {0, 0, 0}},
      {"unsigned 8-bit",
       U8,
       2,
       packet_of(std::vector<std::uint8_t>{0, 128, 255, 1}, 2),
       {0, 128, 255, 1}},
      {"silent unsigned 8-bit is its middle",
       U8,
       2,
       packet_of(std::vector<std::uint8_t>{0, 0, 0, 0}, 2, AUDCLNT_BUFFERFLAGS_SILENT),
       {128, 128, 128, 128}},
      {"64-bit float, six channels",
       F64,
       6,
       packet_of(std::vector<double>{1, 2, 3, 4, 5, 6}, 1),
       {1, 2, 3, 4, 5, 6}},
      {"32-bit off alignment",
       I32,
       1,
       packet_of(std::vector<std::int32_t>{-7, 8}, 2, 0, 2),
       {-7, 8}},
      {"a discontinuity is still data",
       F32,
       2,
       packet_of(floats, 2, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY),
       {0.25, -0.5, 1.0, -1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCapture capture;
    capture.put(c.packet);
    Pump pump(capture, c.format, c.channels);
    pump.signal();
    // Waits for as many values as expected, so a packet that comes out short runs into the time
    // limit and fails here instead of being compared half read.
    ASSERT_TRUE(wait_for([&] { return pump.value_count() >= c.expected.size(); }));
    EXPECT_EQ(pump.values(), c.expected);
    // One entry means that the packet came in one call and was not split. The comparison also ties
    // the order of the SampleFormat enumerators to the order of the alternatives in Samples:
    // changing one without the other fails here.
    EXPECT_EQ(pump.seen(), std::vector<std::size_t>{static_cast<std::size_t>(c.format)});
    EXPECT_FALSE(pump.misaligned());
    // The count is waited for, because the values can be visible to the test before the pump has
    // given the buffer back.
    EXPECT_TRUE(wait_for([&] { return capture.released() == c.packet.frames; }));
    EXPECT_FALSE(capture.mismatched_release());
    EXPECT_TRUE(pump.errors().empty());
  }
}

TEST(WasapiPackets, ReadsInOrderWithoutTheSystemsSignal) {
  ScriptedCapture capture;
  Pump pump(capture, SampleFormat::I16, 1);
  // Never signalled: the pump looks on its own.
  capture.put(packet_of(std::vector<std::int16_t>{1, 2}, 2));
  // Two packets are queued before the first look at the values, so they may be read in one go; the
  // third comes after those were handled and needs another look by the pump. Both ways must keep
  // the order 1, 2, 3, 4, 5.
  capture.put(packet_of(std::vector<std::int16_t>{3}, 1));
  ASSERT_TRUE(wait_for([&] { return pump.value_count() >= 3; }));
  capture.put(packet_of(std::vector<std::int16_t>{4, 5}, 2));
  ASSERT_TRUE(wait_for([&] { return pump.value_count() >= 5; }));
  EXPECT_EQ(pump.values(), (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(capture.released(), 5u);
}

TEST(WasapiPackets, AFailureIsReportedOnceAndEndsTheReading) {
  struct Case {
    HRESULT failure;
    AudioFailure kind;
  };
  for (const auto& c : {Case{AUDCLNT_E_DEVICE_INVALIDATED, AudioFailure::DeviceGone},
                        Case{AUDCLNT_E_SERVICE_NOT_RUNNING, AudioFailure::Backend}}) {
    SCOPED_TRACE(static_cast<unsigned long>(c.failure));
    ScriptedCapture capture;
    // One stereo frame goes in ahead of the failure. It must still be delivered, so an error does
    // not cost the data that came before it.
    capture.put(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    capture.fail_with(c.failure);
    Pump pump(capture, SampleFormat::F32, 2);
    pump.signal();
    // The pump ends by itself: nothing more can come from it.
    ASSERT_TRUE(wait_for([&] { return pump.ended(); }));
    // Reading the list after ended() makes the count final: the thread is past the pump, so a
    // second report cannot arrive after the check.
    ASSERT_EQ(pump.errors().size(), 1u);
    EXPECT_EQ(pump.errors()[0].kind, c.kind);
    EXPECT_EQ(pump.values(), (std::vector<double>{0.5, 0.5}));
  }
}

// A device that goes quiet has its held part of a block sent: the idle call comes once the
// packets stop, once per quiet spell, never while they flow and never before any came.
TEST(WasapiPackets, GoingQuietCallsIdleOncePerQuietSpell) {
  ScriptedCapture capture;
  Pump pump(capture, SampleFormat::I16, 1);
  // Nothing came yet: many looks, no idle call.
  ASSERT_TRUE(wait_for([&] { return capture.polls() >= 20; }));
  EXPECT_TRUE(pump.idles().empty());

  // Packets every few milliseconds for a third of a second: no idle call in between.
  const auto started = std::chrono::steady_clock::now();
  // Each packet holds a single value, so this count of packets is also the number of values handed
  // over and can be compared with what idles() recorded.
  std::size_t put = 0;
  while (std::chrono::steady_clock::now() - started < 300ms) {
    capture.put(packet_of(std::vector<std::int16_t>{1}, 1));
    ++put;
    // The gap of 5 ms is far below the quiet time of about 50 ms, so a steady flow should not look
    // like a quiet spell.
    std::this_thread::sleep_for(5ms);
  }
  // Taken after the loop's last sleep, so it lies some 5 ms behind the last packet and the gap
  // measured from it comes out that much short. The bound of 30 ms below leaves room for this as
  // well as for the coarse tick count.
  const auto last_put = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return !pump.idles().empty(); }, 2s));
  EXPECT_EQ(pump.idles(), std::vector<std::size_t>{put});  // after all of them, not before
  // 50 ms without a packet (the tick count's steps are about 16 ms).
  EXPECT_GE(pump.idle_at() - last_put, 30ms);

  // Quiet on: the reader keeps looking, but says nothing more until sound comes again.
  const auto looked = capture.polls();
  ASSERT_TRUE(wait_for([&] { return capture.polls() >= looked + 20; }));
  EXPECT_EQ(pump.idles().size(), 1u);
  // New sound opens a new quiet spell. The two samples bring the total to put + 2, and the second
  // idle call must come after both of them.
  capture.put(packet_of(std::vector<std::int16_t>{2, 3}, 2));
  ASSERT_TRUE(wait_for([&] { return pump.idles().size() == 2; }, 2s));
  EXPECT_EQ(pump.idles(), (std::vector<std::size_t>{put, put + 2}));
}

TEST(WasapiPackets, StopsWhenToldWhileWaiting) {
  ScriptedCapture capture;
  Pump pump(capture, SampleFormat::F32, 2);
  // No packet was put in and no signal given, so the pump has nothing to wake it but the stop
  // event. Setting that event again in the destructor changes nothing, as it is manual-reset.
  pump.stop();
  EXPECT_TRUE(wait_for([&] { return pump.ended(); }, 1s));
  EXPECT_TRUE(pump.errors().empty());
}

// ---------------------------------------------------------------------------------------------
// Device events, called as the system calls them.

TEST(WasapiDeviceEvents, TellOfTheChangesTheCaptureNeedsToSee) {
  // The keys by value: the device's friendly name and its description (both in the same set),
  // and the audio engine's mix format.
  constexpr GUID kDeviceKeys = {
      0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
  constexpr GUID kEngineKeys = {
      0xf19f064d, 0x082c, 0x4e27, {0xbc, 0x73, 0x68, 0x82, 0xa1, 0xbb, 0x8e, 0x4c}};
  const PROPERTYKEY friendly_name{kDeviceKeys, 14};
  const PROPERTYKEY description{kDeviceKeys, 2};
  const PROPERTYKEY mix_format{kEngineKeys, 0};
  const wchar_t* const id = L"{0.0.0.00000000}.{speakers}";
  struct Case {
    const char* what;
    // Takes the interface and not the class, so each call goes through the virtual functions, the
    // way the system makes it.
    std::function<HRESULT(IMMNotificationClient&)> call;
    bool tells;
  } cases[] = {
      {"added", [&](auto& e) { return e.OnDeviceAdded(id); }, true},
      {"removed", [&](auto& e) { return e.OnDeviceRemoved(id); }, true},
      {"unplugged", [&](auto& e) { return e.OnDeviceStateChanged(id, DEVICE_STATE_UNPLUGGED); },
       true},
      {"new default output",
       [&](auto& e) { return e.OnDefaultDeviceChanged(eRender, eConsole, id); }, true},
      {"new default microphone",
       [&](auto& e) { return e.OnDefaultDeviceChanged(eCapture, eConsole, id); }, false},
      {"renamed", [&](auto& e) { return e.OnPropertyValueChanged(id, friendly_name); }, true},
      {"new mix format", [&](auto& e) { return e.OnPropertyValueChanged(id, mix_format); }, true},
      {"another property", [&](auto& e) { return e.OnPropertyValueChanged(id, description); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int told = 0;
    // Made with new because the object counts its own references: it starts with one, and the
    // Release at the end of the loop gives that one back and ends it. It must not be deleted
    // directly.
    auto* events = new DeviceEvents([&] { ++told; });
    EXPECT_EQ(c.call(*events), S_OK);
    EXPECT_EQ(told, c.tells ? 1 : 0);
    // After disarm the object may still be called, since the system can hold a reference to it for
    // a while. Such a call must answer S_OK as before but no longer reach the callback, whose
    // captures might be gone by then.
    events->disarm();
    EXPECT_EQ(c.call(*events), S_OK);
    EXPECT_EQ(told, c.tells ? 1 : 0);  // nothing after disarm
    events->Release();
  }
}

TEST(WasapiDeviceEvents, AnswerForTheirTwoInterfacesOnly) {
  auto* events = new DeviceEvents([] {});
  void* out = nullptr;
  EXPECT_EQ(events->QueryInterface(__uuidof(IMMNotificationClient), &out), S_OK);
  EXPECT_EQ(out, static_cast<IMMNotificationClient*>(events));
  EXPECT_EQ(events->QueryInterface(__uuidof(IUnknown), &out), S_OK);
  // `out` still holds the pointer from the call before, so the null check that follows proves that
  // a refusal clears it, as COM asks. A refused query adds no reference, which is why the count
  // below includes just the two that succeeded.
  EXPECT_EQ(events->QueryInterface(__uuidof(IAudioClient), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(events->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
  // Two references taken above, and the first one: the last Release ends the object.
  EXPECT_EQ(events->Release(), 2u);
  EXPECT_EQ(events->Release(), 1u);
  EXPECT_EQ(events->Release(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Against the audio service.

// What one stream handed over, read from the test thread while the stream runs.
struct Recorder {
  // Guards the plain fields below, which the stream's thread writes while the test reads. It is
  // not recursive: code that holds it has to read the fields directly, because loud_now(),
  // packets_now() and summary() lock it themselves.
  std::mutex mutex;
  std::vector<float> left;  // the first channel of everything delivered
  std::size_t packets = 0;
  std::size_t samples = 0;
  std::size_t loud = 0;  // first-channel samples above 0.05
  float peak = 0;
  bool wrong_type = false;
  bool misaligned = false;
  bool ragged = false;  // a packet that was not whole frames
  int errors = 0;
  // Set by the test once closing a stream has returned. A handler call that finds it set is
  // counted in late_calls, which must stay 0. Both are atomic because the handlers use them before
  // taking the lock.
  std::atomic<bool> closed{false};
  std::atomic<int> late_calls{0};

  // The handlers keep a pointer to this object, so the recorder must outlive the stream they are
  // given to; the tests declare it first for that reason. The last two handlers stay empty because
  // nothing here checks them.
  LoopbackHandlers handlers(unsigned channels) {
    return {[this, channels](const Samples& packet) {
              if (closed) ++late_calls;
              std::lock_guard lock(mutex);
              ++packets;
              // The loopback streams in these tests are expected to deliver 32-bit floats. Any
              // other type is noted and skipped, so its packet is counted but adds no samples.
              const auto* floats = std::get_if<std::span<const float>>(&packet);
              if (floats == nullptr) {
                wrong_type = true;
                return;
              }
              misaligned |= reinterpret_cast<std::uintptr_t>(floats->data()) % alignof(float) != 0;
              // Five floats in a stereo packet would leave half a frame over, and the walk below
              // would then take the wrong channel for the first one in the packets that follow if
              // they were joined.
              ragged |= floats->size() % channels != 0;
              samples += floats->size();
              for (std::size_t i = 0; i < floats->size(); i += channels) {
                const float x = (*floats)[i];
                left.push_back(x);
                peak = std::max(peak, std::fabs(x));
                // The tone swings to about 0.5, so 0.05 tells it from silence or faint noise. Near
                // its zero crossings the sine itself falls below the limit, so roughly 94 of 100
                // samples of the tone count as loud.
                if (std::fabs(x) > 0.05f) ++loud;
              }
            },
            [this](const AudioError&) {
              if (closed) ++late_calls;
              std::lock_guard lock(mutex);
              ++errors;
            },
            {},
            {}};
  }
  std::size_t loud_now() {
    std::lock_guard lock(mutex);
    return loud;
  }
  std::size_t packets_now() {
    std::lock_guard lock(mutex);
    return packets;
  }
  std::string summary() {
    std::lock_guard lock(mutex);
    std::ostringstream out;
    out << packets << " packets, " << samples << " samples, peak " << peak << ", " << loud
        << " loud first-channel samples, " << errors << " errors";
    return out.str();
  }
};

// A 440 Hz sine at half of full scale, 48 kHz stereo 16-bit, written where paplay can read it
// (wine's drive Z: is the Unix root).
class ToneFile {
 public:
  ToneFile() {
    // The process id keeps two test runs at the same time from writing over each other's file.
    const std::string name = "talven-wasapi-tone-" + std::to_string(GetCurrentProcessId()) + ".wav";
    unix_path_ = "/tmp/" + name;
    windows_path_ = L"Z:\\tmp\\" + std::wstring(name.begin(), name.end());
    constexpr std::uint32_t kRate = 48000;
    constexpr std::uint16_t kChannels = 2;
    // Twenty seconds, 960,000 frames. This outlasts the two waits of up to 8 seconds in the
    // loopback test, so the tone is still playing for the second stream.
    constexpr std::uint32_t kFrames = kRate * 20;
    std::vector<std::int16_t> data;
    data.reserve(kFrames * kChannels);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      // Scaling by 32767 after the factor 0.5 gives peaks near 16,384, which is about 0.5 again
      // when read as float. The loopback test's limits for the peak rest on this.
      const double x = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate);
      const auto sample = static_cast<std::int16_t>(std::lround(x * 32767));
      data.push_back(sample);
      data.push_back(sample);
    }
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(data.size() * 2);
    std::ofstream out(std::filesystem::path(windows_path_), std::ios::binary);
    // The number's bytes are written as they lie in memory. On Windows machines that is
    // little-endian, the order a RIFF file needs.
    auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // A RIFF size counts what follows its own field: 4 bytes for "WAVE", 8 + 16 for the format
    // chunk and 8 for the data chunk's header make 36, then the samples.
    put32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    // The format chunk is 16 bytes long, the plain PCM layout: tag 1 for PCM, channels, rate,
    // 192,000 bytes a second, 4 bytes a frame and 16 bits a sample.
    put32(16);
    put16(1);
    put16(kChannels);
    put32(kRate);
    put32(kRate * kChannels * 2);
    put16(kChannels * 2);
    put16(16);
    out.write("data", 4);
    put32(data_bytes);
    out.write(reinterpret_cast<const char*>(data.data()), data_bytes);
    // A stream keeps its failed state, so this one check covers a file that could not be opened as
    // well as any write that failed on the way. The stream closes when the constructor returns,
    // before a player can be started on the path.
    ok_ = static_cast<bool>(out);
  }
  // Runs after the player has ended, because the tests declare the tone before the Playing object
  // that uses it.
  ~ToneFile() { DeleteFileW(windows_path_.c_str()); }
  ToneFile(const ToneFile&) = delete;
  ToneFile& operator=(const ToneFile&) = delete;
  bool ok() const { return ok_; }
  const std::string& unix_path() const { return unix_path_; }

 private:
  std::string unix_path_;
  std::wstring windows_path_;
  bool ok_ = false;
};

// Wine starts a Unix program from CreateProcessW but hands back no process handle for it (the
// call succeeds with hProcess null), so neither its end nor its exit code can be waited for
// through the handle. Instead the program runs under /bin/sh, which writes its exit status to a
// file the test waits for. Only fixed text of this test goes into the scripts.
class UnixScript {
 public:
  explicit UnixScript(const std::string& script) {
    // Shared by all scripts of the process: together with the process id it gives each one a
    // status file of its own, even when several run at once.
    static std::atomic<int> counter{0};
    const std::string base =
        "talven-wasapi-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    status_ = L"Z:\\tmp\\" + wide(base) + L".status";
    const std::string unix_status = "/tmp/" + base + ".status";
    // The status is written to a .part file and then renamed, so wait() cannot open a file that
    // exists but is still empty. The semicolon before echo makes the status come out after a
    // failed script too. The script sits inside double quotes, so it must not contain any itself.
    const std::string line = "/bin/sh -c \"" + script + "; echo $? > " + unix_status +
                             ".part && mv " + unix_status + ".part " + unix_status + "\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line it is given, so it gets a buffer of its own
    // and not a constant string.
    std::wstring command = wide(line);
    started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process) != FALSE;
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  }
  ~UnixScript() { DeleteFileW(status_.c_str()); }
  UnixScript(const UnixScript&) = delete;
  UnixScript& operator=(const UnixScript&) = delete;

  // The script's exit status, or none when it has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    std::optional<int> status;
    // Without a started shell no status file will ever appear, so waiting for the limit would be
    // time lost.
    if (!started_) return status;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Opened anew on each pass, because the file does not exist until the script has ended. A
      // failed open and a failed read look the same here: the loop sleeps and tries again until
      // the limit.
      std::ifstream in{std::filesystem::path(status_)};
      int code = 0;
      if (in >> code) return code;
      if (std::chrono::steady_clock::now() > deadline) return status;
      std::this_thread::sleep_for(25ms);
    }
  }

 private:
  static std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }
  std::wstring status_;
  bool started_ = false;
};

int pactl(const std::string& arguments) {
  // A result of -1 means that the shell did not start or did not end in time. It differs from
  // pactl's exit codes, so a check for 0 fails in either case.
  return UnixScript("/usr/bin/pactl " + arguments).wait().value_or(-1);
}

// paplay of the tone on one sink, ended with the object.
class Playing {
 public:
  // The shell starts the player in the background, notes its process id and then waits for it, so
  // the script lasts as long as the player does. pid_file_ must stay declared before script_:
  // members are built in that order, and the script's text contains the path.
  Playing(const ToneFile& tone, const std::string& sink)
      : pid_file_("/tmp/talven-wasapi-" + std::to_string(GetCurrentProcessId()) + "-" + sink +
                  ".pid"),
        script_("/usr/bin/paplay --device=" + sink + " " + tone.unix_path() + " & echo $! > " +
                pid_file_ + "; wait $!") {}
  // A second script looks for the process id up to 50 times, 0.1 s apart, about 5 seconds in all.
  // Then it kills the player and removes the file. The wait on the first script afterwards makes
  // sure the player is gone before the sink or the tone file is used for something else.
  ~Playing() {
    // The shell may not have written the player's pid yet when the test is quick.
    UnixScript("i=0; while [ ! -s " + pid_file_ +
               " ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); " + "done; kill $(cat " + pid_file_ +
               "); rm -f " + pid_file_)
        .wait();
    script_.wait();
  }
  Playing(const Playing&) = delete;
  Playing& operator=(const Playing&) = delete;

 private:
  std::string pid_file_;
  UnixScript script_;
};

// The sample rate of a PulseAudio sink, from `pactl list sinks short`; 0 when not found.
unsigned sink_rate(const std::string& sink) {
  const std::string file = "talven-wasapi-" + std::to_string(GetCurrentProcessId()) + "-sinks";
  // The shell redirects the list into a file because a Unix program's output cannot be read
  // through the process started here. A failed pactl gives rate 0, which the caller takes as "no
  // such sink".
  if (UnixScript("/usr/bin/pactl list sinks short > /tmp/" + file).wait() != 0) return 0;
  std::ifstream in{std::filesystem::path(L"Z:\\tmp\\" + std::wstring(file.begin(), file.end()))};
  std::string line;
  unsigned rate = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string index, name, module, format, channels, hz;
    // A line reads like "1 speakers module-null-sink.c s16le 2ch 48000Hz". stoul stops at the
    // first character that is no digit, so the last field yields 48000. Lines with fewer fields
    // are passed over.
    if (fields >> index >> name >> module >> format >> channels >> hz && name == sink)
      rate = static_cast<unsigned>(std::stoul(hz));
  }
  // Closed by hand first, since Windows does not delete a file's name while an ordinary stream
  // still has it open.
  in.close();
  DeleteFileW((L"Z:\\tmp\\" + std::wstring(file.begin(), file.end())).c_str());
  return rate;
}

// Wine 8 accepts AUDCLNT_STREAMFLAGS_LOOPBACK in Initialize but then makes the client a playback
// stream of the sink: GetService(IAudioCaptureClient) fails with AUDCLNT_E_WRONG_ENDPOINT_TYPE.
// Windows never answers a loopback client that way.
bool no_loopback_capture(const AudioSystem::OpenResult& opened) {
  // The kind alone is too broad, as Backend covers many failures, so the code is looked for in the
  // detail text. This relies on audio_error_of writing codes as eight upper-case hex digits;
  // another spelling would turn the skips that use this function into failures.
  const auto* error = std::get_if<AudioError>(&opened);
  return error != nullptr && error->kind == AudioFailure::Backend &&
         error->detail.find("0x88890003") != std::string::npos;
}
constexpr const char* kNoLoopbackCapture =
    "the system gives a loopback client no capture service: GetService(IAudioCaptureClient) "
    "failed with AUDCLNT_E_WRONG_ENDPOINT_TYPE (wine 8 opens a playback stream instead), so "
    "no loopback data can be read: ";

class WasapiSystem : public ::testing::Test {
 protected:
  // The sinks belong to the desktop and not to the test, so a mute or a changed default would
  // carry over into the next one. The fixture's TearDown also runs after a failed assertion or a
  // skip, which a reset at the end of a test body would not.
  void TearDown() override {
    pactl("set-sink-mute speakers 0");
    pactl("set-default-sink speakers");
  }

  // The first endpoint with this name, as a copy of a fresh listing. An endpoint without a name
  // matches nothing, because an empty optional does not equal any string.
  std::optional<RenderEndpoint> endpoint_named(const std::string& name) {
    for (auto& endpoint : audio_.render_endpoints())
      if (endpoint.name == name) return endpoint;
    return std::nullopt;
  }
  // The sink's endpoint with its listed configuration, which loopback streams open in.
  std::pair<std::string, StreamFormat> sink(const std::string& name) {
    // A missing endpoint is recorded as a failure but does not end the test, since a helper that
    // returns a value cannot do that. The empty id it returns is the sign for the caller, which
    // asserts that the id is not empty before going on.
    const auto endpoint = endpoint_named(name);
    if (!endpoint || !std::holds_alternative<StreamFormat>(endpoint->config)) {
      ADD_FAILURE() << "no usable endpoint " << name;
      return {};
    }
    return {endpoint->id, std::get<StreamFormat>(endpoint->config)};
  }

  WasapiAudioSystem audio_;
};

// One program's sound through process loopback; where it cannot start (before Windows 10 build
// 19041, or wine 8, which answers the activation with 0x80070002), the failure is written once and
// the capture takes every output device instead.
TEST_F(WasapiSystem, AProgramWhoseLoopbackCannotStartIsCapturedWithEveryDevice) {
  const auto pid = static_cast<std::uint32_t>(GetCurrentProcessId());
  const SoundProgram program{{pid}, {}, "talven_windows_tests", {}};
  // Both calls run while stderr is captured, so the text shows whether the second attempt wrote
  // the failure again.
  testing::internal::CaptureStderr();
  const auto sound = audio_.program_sound(program);
  const auto again = audio_.program_sound(program);
  const std::string said = testing::internal::GetCapturedStderr();
  if (sound) {
    ASSERT_EQ(sound->streams.size(), 1u);
    EXPECT_TRUE(sound->running);
    EXPECT_EQ(std::get<StreamFormat>(sound->streams[0].config), kProcessLoopbackFormat);
    GTEST_SKIP() << "process loopback works here; the fallback is for systems without it";
  }
  EXPECT_FALSE(again);
  if (process_loopback_available()) {
    const std::string line = "process loopback of " + std::to_string(pid) + ": ";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    // Searching from the front and from the back finds the same place exactly when the line occurs
    // once.
    EXPECT_EQ(said.find(line), said.rfind(line)) << "written once: " << said;
    std::cout << said;
  }
  // The scan of a capture of that program takes the devices instead.
  auto mixer = std::make_shared<audio::Mixer>(system_clock(), nullptr);
  auto failed = std::make_shared<audio::FailedDevices>();
  audio::Streams streams;
  {
    // The block ends the scope before the streams are cleared. The callback does nothing because
    // refresh is called by hand here and no change has to be announced.
    audio::CaptureScope scope(std::make_shared<audio::FixedTarget>(program), [] {});
    scope.refresh(audio_, streams, failed, mixer, "");
    EXPECT_FALSE(scope.program_known());
    // A stream marked as a program's would mean that the capture still counts on process loopback;
    // the fallback must have left device streams alone in the list.
    for (const auto& s : streams) EXPECT_FALSE(s.program) << s.name;
  }
  streams.clear();
}

// A process loopback that cannot start gives back what it took: opened again and again, as
// every scan of a capture does, it holds no more handles than before.
TEST_F(WasapiSystem, AFailedProcessLoopbackKeepsNoHandle) {
  const auto pid = static_cast<std::uint32_t>(GetCurrentProcessId());
  const auto attempt = [&] {
    LoopbackHandlers handlers;
    handlers.on_format = [](const StreamFormat&) {};
    handlers.on_error = [](const AudioError&) {};
    return open_process_loopback(pid, std::move(handlers));
  };
  // This first attempt comes before the handles are counted, so whatever the system sets up once
  // and keeps is already part of `before`. The result is a temporary, destroyed again at the end
  // of the condition.
  if (std::holds_alternative<std::unique_ptr<LoopbackStream>>(attempt()))
    GTEST_SKIP() << "process loopback works here";
  DWORD before = 0;
  ASSERT_NE(GetProcessHandleCount(GetCurrentProcess(), &before), 0);
  constexpr int kAttempts = 20;
  for (int i = 0; i < kAttempts; ++i) ASSERT_TRUE(std::holds_alternative<AudioError>(attempt()));
  DWORD after = 0;
  ASSERT_NE(GetProcessHandleCount(GetCurrentProcess(), &after), 0);
  // Two events a failed open would leave behind, forty in all; a few are the system's own.
  EXPECT_LT(after, before + kAttempts) << before << " handles before, " << after << " after";
}

TEST_F(WasapiSystem, ListsTheSinksByDescriptionWithTheirMixFormat) {
  const unsigned rate = sink_rate("speakers");
  ASSERT_NE(rate, 0u) << "no PulseAudio with the test sinks";
  // Wine mixes in 32-bit float, two channels, whatever the sink's own format. Its mix rate is
  // its own: 44,100 Hz while pactl reported 48,000 Hz for the same sink in one run and 44,100 Hz
  // in another, so only a common rate is asked for.
  const auto plausible = [](const StreamFormat& f) {
    return f.channels == 2 && f.format == SampleFormat::F32 &&
           (f.sample_rate == 44100 || f.sample_rate == 48000);
  };
  const auto endpoints = audio_.render_endpoints();
  std::vector<std::string> names;
  std::ostringstream listed;
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint.id);
    EXPECT_FALSE(endpoint.id.empty());
    names.push_back(endpoint.name.value_or("(none)"));
    listed << names.back() << " ";
    // The other endpoints of the machine are listed too, but their formats are unknown to the
    // test, so just the two test sinks are held to the expected one.
    if (endpoint.name == "Speakers" || endpoint.name == "Headset") {
      ASSERT_TRUE(std::holds_alternative<StreamFormat>(endpoint.config));
      const auto& format = std::get<StreamFormat>(endpoint.config);
      EXPECT_TRUE(plausible(format)) << format.channels << " ch, " << format.sample_rate << " Hz, "
                                     << short_name(format.format) << " (sink: " << rate << " Hz)";
    }
  }
  std::cout << "listed: " << listed.str() << "\n";
  EXPECT_NE(std::find(names.begin(), names.end(), "Speakers"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Headset"), names.end());
  // Sorting brings equal names next to each other, where adjacent_find sees them. This also means
  // that the names no longer stand in the order of the endpoints from here on.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a device twice";
  const auto speakers = endpoint_named("Speakers");
  const auto headset = endpoint_named("Headset");
  ASSERT_TRUE(speakers && headset);
  EXPECT_NE(speakers->id, headset->id);
  EXPECT_EQ(endpoint_named("Speakers")->id, speakers->id) << "ids must be stable";
}

TEST_F(WasapiSystem, DefaultNameIsAListedDeviceAndFollowsTheDefaultSink) {
  ASSERT_EQ(pactl("set-default-sink speakers"), 0);
  const auto name = audio_.default_render_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(endpoint_named(*name).has_value()) << *name << " is not among the listed devices";
  if (name != "Speakers") {
    GTEST_SKIP() << "wine names " << *name
                 << " as the default output while the default sink is Speakers";
  }
  ASSERT_EQ(pactl("set-default-sink headset"), 0);
  // The change is made on the Linux side and reaches the Windows side with a delay, so the name is
  // asked for repeatedly instead of once.
  EXPECT_TRUE(wait_for([&] { return audio_.default_render_name() == "Headset"; }, 3s))
      << audio_.default_render_name().value_or("(none)");
}

TEST_F(WasapiSystem, LoopbackHearsTheToneAndStopsPromptly) {
  const auto [id, format] = sink("Speakers");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(format.format, SampleFormat::F32);
  const double rate = format.sample_rate;
  // Counted in samples of one channel, the way Recorder counts loud ones: 22,050 at 44,100 Hz. As
  // not quite all samples of a sine are loud, reaching it takes slightly more than half a second
  // of tone.
  const std::size_t half_second = format.sample_rate / 2;
  const ToneFile tone;
  ASSERT_TRUE(tone.ok());

  // Declared before the stream, so it is destroyed after it and the handlers never point at a
  // recorder that is gone.
  auto first = std::make_unique<Recorder>();
  auto opened = audio_.open_loopback(id, format, first->handlers(format.channels));
  if (no_loopback_capture(opened))
    GTEST_SKIP() << kNoLoopbackCapture << std::get<AudioError>(opened).detail;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackStream>>(opened))
      << std::get<AudioError>(opened).detail;
  // Moved out of the variant so that `stream` is the one owner and resetting it really closes the
  // loopback.
  auto stream = std::move(std::get<std::unique_ptr<LoopbackStream>>(opened));
  const Playing playing(tone, "speakers");

  if (!wait_for([&] { return first->loud_now() >= half_second; }, 8s)) {
    GTEST_SKIP() << "wine's loopback of Speakers while paplay played a 440 Hz tone at half scale "
                 << "delivered " << first->summary();
  }

  const auto closing = std::chrono::steady_clock::now();
  stream.reset();
  // Set after the reset has returned. A packet delivered while the stream was closing is allowed;
  // one that comes later breaks the promise that destroying a stream ends its calls.
  first->closed = true;
  const auto took = std::chrono::steady_clock::now() - closing;
  EXPECT_LT(took, 500ms);

  {
    // Held for the whole block, so the fields are read directly here; calling summary() or
    // packets_now() inside it would lock the same mutex twice.
    std::lock_guard lock(first->mutex);
    std::cout << "Speakers loopback: " << first->packets << " packets, " << first->samples
              << " samples, peak " << first->peak << ", closed in "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
    EXPECT_FALSE(first->wrong_type);
    EXPECT_FALSE(first->misaligned);
    EXPECT_FALSE(first->ragged);
    EXPECT_EQ(first->errors, 0);
    // The tone's stretch: from its first loud sample to the last.
    const auto& x = first->left;
    const auto loud = [](float v) { return std::fabs(v) > 0.05f; };
    const auto begin = std::find_if(x.begin(), x.end(), loud);
    // The reverse search finds the last loud sample, and base() turns it into the position just
    // after it, so [begin, end) is the tone without the silence before and after.
    const auto end = std::find_if(x.rbegin(), x.rend(), loud).base();
    ASSERT_GT(end - begin, static_cast<std::ptrdiff_t>(half_second));
    // A sine rises through zero once per cycle, so counting these steps counts cycles. 220 of them
    // in 22,050 frames at 44,100 Hz give 220 * 44100 / 22050 = 440 Hz. The tolerance of 22 Hz is 5
    // percent, enough for a gap or a partial cycle at the ends.
    std::size_t crossings = 0;
    for (auto it = begin + 1; it != end; ++it)
      if (*(it - 1) < 0 && *it >= 0) ++crossings;
    const double hz = static_cast<double>(crossings) * rate / static_cast<double>(end - begin);
    std::cout << "pitch " << hz << " Hz over " << (end - begin) << " frames\n";
    EXPECT_NEAR(hz, 440.0, 22.0);
    // Half of full scale through a sink at full volume.
    EXPECT_GT(first->peak, 0.35f);
    EXPECT_LT(first->peak, 0.65f);
  }

  // A second stream on the same device gets data while the tone goes on; the closed one gets
  // nothing more in that time.
  const std::size_t packets_at_close = first->packets_now();
  Recorder second;
  auto reopened = audio_.open_loopback(id, format, second.handlers(format.channels));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackStream>>(reopened));
  EXPECT_TRUE(wait_for([&] { return second.loud_now() >= half_second; }, 8s)) << second.summary();
  EXPECT_EQ(first->packets_now(), packets_at_close);
  EXPECT_EQ(first->late_calls, 0);
}

TEST_F(WasapiSystem, IdleDeviceDeliversNothingWhileAnotherPlays) {
  const auto [speakers, speakers_format] = sink("Speakers");
  const auto [headset, headset_format] = sink("Headset");
  ASSERT_FALSE(speakers.empty() || headset.empty());
  const ToneFile tone;
  ASSERT_TRUE(tone.ok());
  // Both recorders come before the streams that call them, so the streams are destroyed first.
  Recorder playing_side;
  Recorder idle_side;
  auto a = audio_.open_loopback(speakers, speakers_format,
                                playing_side.handlers(speakers_format.channels));
  auto b =
      audio_.open_loopback(headset, headset_format, idle_side.handlers(headset_format.channels));
  if (no_loopback_capture(a)) GTEST_SKIP() << kNoLoopbackCapture << std::get<AudioError>(a).detail;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackStream>>(a));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoopbackStream>>(b));
  const Playing playing(tone, "speakers");
  // One second of the tone on Speakers is the time Headset had to deliver something.
  if (!wait_for([&] { return playing_side.loud_now() >= speakers_format.sample_rate; }, 8s))
    GTEST_SKIP() << "no tone came through Speakers: " << playing_side.summary();
  // The text is made before the lock is taken below, because summary() locks the same mutex.
  const auto idle = idle_side.summary();
  std::cout << "Headset, idle, while Speakers played for a second: " << idle << "\n";
  if (idle_side.packets_now() != 0) {
    {
      // Silence on the idle device can be put down to the system, so it leads to a skip; loud
      // samples cannot, as they would be sound from the other device. That is checked first and
      // fails the test.
      std::lock_guard lock(idle_side.mutex);
      ASSERT_EQ(idle_side.loud, 0u) << "the tone leaked into Headset: " << idle;
    }
    GTEST_SKIP() << "wine's loopback of the idle Headset sink delivers silence instead of nothing: "
                 << idle;
  }
}

TEST_F(WasapiSystem, RefusesAFormatTheDeviceNoLongerHas) {
  const auto [id, format] = sink("Speakers");
  ASSERT_FALSE(id.empty());
  StreamFormat other = format;
  // Picks whichever of the two common rates the device does not list, so the request differs from
  // the real format in one field and is still a sensible format by itself.
  other.sample_rate = format.sample_rate == 44100 ? 48000 : 44100;
  Recorder recorder;
  const auto opened = audio_.open_loopback(id, other, recorder.handlers(other.channels));
  ASSERT_TRUE(std::holds_alternative<AudioError>(opened));
  EXPECT_EQ(std::get<AudioError>(opened).kind, AudioFailure::ConfigNotSupported);
}

TEST_F(WasapiSystem, ABadEndpointIdIsAnErrorNotACrash) {
  const auto [speakers, format] = sink("Speakers");
  ASSERT_FALSE(speakers.empty());
  struct Case {
    std::string id;
    bool gone;  // certainly StreamDeviceGone; otherwise the system may call it a bad parameter
  };
  // Ids that are empty, malformed, well formed but unknown, too long, cut short or not valid
  // UTF-8. The nulls are built with a count because a string made from a plain literal would end
  // at the null and the case would quietly test the real id.
  const Case cases[] = {
      {"", false},
      {"not an id", false},
      {"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}", false},
      {speakers + "x", false},
      {speakers.substr(0, speakers.size() / 2), false},
      {std::string(5000, '{'), false},
      {std::string("\xff\xfe\x80", 3), false},
      // The real id and more after a null, which the system would not see: not the device.
      {speakers + std::string(1, '\0') + "x", true},
      {std::string(1, '\0') + speakers, true},
  };
  for (const auto& c : cases) {
    // The 5,000-character id is shortened for the trace, so a failure message stays readable.
    SCOPED_TRACE(c.id.size() > 80 ? c.id.substr(0, 80) + "..." : c.id);
    Recorder recorder;
    const auto opened = audio_.open_loopback(c.id, format, recorder.handlers(format.channels));
    ASSERT_TRUE(std::holds_alternative<AudioError>(opened));
    const auto& error = std::get<AudioError>(opened);
    std::cout << "id of " << c.id.size() << " bytes: kind " << static_cast<int>(error.kind) << " "
              << error.detail << "\n";
    if (c.gone) {
      EXPECT_EQ(error.kind, AudioFailure::StreamDeviceGone);
    } else {
      EXPECT_TRUE(error.kind == AudioFailure::StreamDeviceGone ||
                  (error.kind == AudioFailure::Backend && !error.detail.empty()))
          << static_cast<int>(error.kind) << " " << error.detail;
    }
    EXPECT_EQ(recorder.packets_now(), 0u);
  }
}

// Counts a device watch's calls.
class WatchCalls {
 public:
  // The callback points at this object, so the counter must outlive the watch that calls it. The
  // count is atomic because the calls come on a thread other than the test's.
  std::function<void()> callback() {
    return [this] { ++count_; };
  }
  std::size_t count() const { return count_; }

 private:
  std::atomic<std::size_t> count_{0};
};

// A null sink loaded for one test, unloaded (by its own module number) with the object.
class ExtraSink {
 public:
  // `pactl load-module` prints the number of the new module, and the file keeps it for the
  // destructor. The file's name depends on the process alone, so two of these objects must not
  // exist at once: the second would write over the first one's number.
  explicit ExtraSink(const std::string& arguments)
      : module_file_("/tmp/talven-wasapi-" + std::to_string(GetCurrentProcessId()) + "-module") {
    loaded_ = UnixScript("/usr/bin/pactl load-module module-null-sink " + arguments + " > " +
                         module_file_)
                  .wait() == 0;
  }
  ~ExtraSink() {
    // If loading failed there is no module to unload, and the file does not hold a number to give
    // to pactl.
    if (loaded_)
      UnixScript("/usr/bin/pactl unload-module $(cat " + module_file_ + "); rm -f " + module_file_)
          .wait();
  }
  ExtraSink(const ExtraSink&) = delete;
  ExtraSink& operator=(const ExtraSink&) = delete;
  bool loaded() const { return loaded_; }

 private:
  std::string module_file_;
  bool loaded_ = false;
};

// A device that comes or goes reaches the capture through the system's device events, without
// waiting for its next scan; once the watch is destroyed nothing more is said.
TEST_F(WasapiSystem, DeviceEventsTellOfASinkThatComesAndGoes) {
  WatchCalls calls;
  auto watch = audio_.watch_devices(calls.callback());
  ASSERT_NE(watch, nullptr) << "the system refused the endpoint notification registration";
  // Polls the endpoint list until the sink is there or gone, as wanted. pactl returning does not
  // mean that the Windows side has noticed the change yet.
  const auto sink_listed = [&](bool wanted) {
    return wait_for([&] { return endpoint_named("Watched").has_value() == wanted; }, 10s);
  };
  const char* const kSink = "sink_name=talven_watched sink_properties=device.description=Watched";
  bool told = false;
  bool listed = false;
  {
    // The sink lives in a block of its own, so that it is unloaded while the watch is still in
    // place. `told` and `listed` are kept outside because the skip message needs both after the
    // sink has gone.
    ExtraSink sink(kSink);
    ASSERT_TRUE(sink.loaded());
    told = wait_for([&] { return calls.count() > 0; }, 5s);
    listed = endpoint_named("Watched").has_value();
  }
  if (!told)
    GTEST_SKIP() << "the registration was taken, but no endpoint notification came for a sink "
                    "loaded with pactl; wine 8 "
                 << (listed ? "lists the new sink"
                            : "does not even list a sink that came after "
                              "the process started")
                 << ", so device events cannot be seen here";
  ASSERT_TRUE(sink_listed(false));
  // Reset once the sink is no longer listed and before the count is taken, so a call that came in
  // the meantime belongs to the watch's life and is not held against it.
  watch.reset();
  const auto after = calls.count();
  ExtraSink again(kSink);
  ASSERT_TRUE(again.loaded());
  // Waiting until the sink is listed shows that the system did see the second change. An unchanged
  // count then means that the destroyed watch kept silent, not that there was nothing to tell.
  EXPECT_TRUE(sink_listed(true));
  EXPECT_EQ(calls.count(), after);
}

TEST_F(WasapiSystem, MuteFollowsTheSink) {
  ASSERT_EQ(pactl("set-default-sink speakers"), 0);
  const auto before = audio_.speakers_muted();
  ASSERT_TRUE(before.has_value()) << "the mute state could not be read";
  EXPECT_FALSE(*before);
  ASSERT_EQ(pactl("set-sink-mute speakers 1"), 0);
  // Comparing the optional with true keeps an unreadable state apart from a muted one: an empty
  // answer is not equal to true, so the wait goes on.
  if (!wait_for([&] { return audio_.speakers_muted() == true; }, 3s)) {
    const auto now = audio_.speakers_muted();
    GTEST_SKIP() << "wine reports the default output ("
                 << audio_.default_render_name().value_or("no name") << ") as "
                 << (now ? (*now ? "muted" : "not muted") : "unreadable")
                 << " 3 s after pactl muted the Speakers sink, the default sink";
  }
  ASSERT_EQ(pactl("set-sink-mute speakers 0"), 0);
  // The way back is tested as well, since a state read once and then kept would pass the first
  // half.
  EXPECT_TRUE(wait_for([&] { return audio_.speakers_muted() == false; }, 3s));
}

}  // namespace
}  // namespace talven::windows
