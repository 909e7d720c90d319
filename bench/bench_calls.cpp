// One poll of the call detector against a real X server with 50 client windows and the sound
// server's recorders, beside the floor of any poll (one _NET_CLIENT_LIST round trip), the
// recorder listing alone and the classification alone.
//
// Needs a display with an EWMH window manager and a sound server (scripts/desktop-env.sh starts
// Xvfb, icewm and PulseAudio); without a sound server the listing answers none at once.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "calls/calls.h"
#include "platform/linux/pulse_recorders.h"
#include "platform/linux/x11_window_list.h"

namespace {

constexpr int kWindows = 50;

// 50 mapped windows of this process, with titles like those of a desktop in use.
class Desktop {
 public:
  Desktop() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c_, &ewmh_);
    if (!xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    for (int i = 0; i < kWindows; ++i) {
      const xcb_window_t w = xcb_generate_id(c_);
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 10 * i, 10, 100, 60, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
      const std::string title = "Document " + std::to_string(i) + " – Editor";
      xcb_ewmh_set_wm_name(&ewmh_, w, static_cast<std::uint32_t>(title.size()), title.c_str());
      xcb_ewmh_set_wm_pid(&ewmh_, w, static_cast<std::uint32_t>(::getpid()));
      xcb_map_window(c_, w);
    }
    xcb_flush(c_);
    ready_ = true;
  }
  ~Desktop() {
    if (ready_) xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(c_);
  }
  bool ready() const { return ready_; }
  std::uint32_t listed() {
    xcb_ewmh_get_windows_reply_t list{};
    if (!xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, 0), &list,
                                        nullptr))
      return 0;
    const std::uint32_t n = list.windows_len;
    xcb_ewmh_get_windows_reply_wipe(&list);
    return n;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ready_ = false;
};

Desktop& desktop() {
  static Desktop d;
  static const bool listed = [] {
    for (int i = 0; i < 200 && d.ready() && d.listed() < kWindows; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return d.ready() && d.listed() >= kWindows;
  }();
  if (!listed) std::fprintf(stderr, "no window manager lists the windows; is DISPLAY set?\n");
  return d;
}

void BM_DetectorPoll(benchmark::State& state) {
  desktop();
  talven::linux_platform::X11WindowList list;
  talven::linux_platform::PulseRecorders recorders(static_cast<std::uint32_t>(::getpid()));
  std::size_t windows = 0;
  for (auto _ : state) {
    const auto recording = recorders.recording();
    const auto entries = list.enumerate();
    benchmark::DoNotOptimize(talven::calls::calls_in(entries, recording));
    windows = entries.size();
  }
  state.counters["windows"] = static_cast<double>(windows);
}
BENCHMARK(BM_DetectorPoll)->Unit(benchmark::kMicrosecond);

// Who records, on its own (one connection kept open, as the detector keeps it).
void BM_RecorderListing(benchmark::State& state) {
  talven::linux_platform::PulseRecorders recorders(static_cast<std::uint32_t>(::getpid()));
  for (auto _ : state) benchmark::DoNotOptimize(recorders.recording());
}
BENCHMARK(BM_RecorderListing)->Unit(benchmark::kMicrosecond);

// The reference: the one request no poll can do without.
void BM_ClientListRoundTrip(benchmark::State& state) {
  Desktop& d = desktop();
  for (auto _ : state) benchmark::DoNotOptimize(d.listed());
}
BENCHMARK(BM_ClientListRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_Classify50(benchmark::State& state) {
  std::vector<talven::WindowEntry> entries;
  for (int i = 0; i < kWindows; ++i)
    entries.push_back(
        {i % 3 == 0 ? "chrome" : "code", "Document " + std::to_string(i) + " – Editor", true});
  entries[7] = {"zoom", "Zoom Meeting", true};
  talven::RecordingState recording{true, {}};
  recording.recorders.push_back({});
  recording.recorders.back().executable = "chromium";
  for (auto _ : state) benchmark::DoNotOptimize(talven::calls::calls_in(entries, recording));
}
BENCHMARK(BM_Classify50)->Unit(benchmark::kMicrosecond);

}  // namespace
