#include "platform/linux/x11_shortcuts.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace talven::linux_platform {

namespace {

constexpr xcb_keysym_t kNumLockKeysym = 0xff7f;
constexpr std::uint8_t kBadAccess = 10;
// How long a release waits for the press that would make it part of a key repeat.
constexpr int kRepeatPairWaitMs = 20;
// Repeats come every few tens of milliseconds once they start (660 ms after the press by
// default); a press of a key "down" for longer than this without one is a new press.
constexpr xcb_timestamp_t kRepeatGapMs = 1000;

std::string combination_name(const Shortcut& s) { return shortcut_name(s); }

}  // namespace

struct X11Shortcuts::Impl {
  struct Grab {
    Shortcut shortcut;
    std::function<void(const Shortcut&, KeyState)> handler;
  };

  explicit Impl(UiThread& ui_thread) : ui(ui_thread) {
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    root = xcb_setup_roots_iterator(setup).data->root;
    symbols = xcb_key_symbols_alloc(connection);
    num_lock = num_lock_mask();
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return;
    reader = std::jthread([this](std::stop_token stop) { read_events(stop); });
  }

  ~Impl() {
    if (reader.joinable()) {
      reader.request_stop();
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
      reader.join();
    }
    if (wake >= 0) ::close(wake);
    if (symbols) xcb_key_symbols_free(symbols);
    xcb_disconnect(connection);
  }

  bool ready() const { return xcb_connection_has_error(connection) == 0 && reader.joinable(); }

  // The modifier bit that Num Lock sets; Mod2 on nearly every layout.
  std::uint16_t num_lock_mask() {
    std::uint16_t mask = XCB_MOD_MASK_2;
    xcb_keycode_t* num = xcb_key_symbols_get_keycode(symbols, kNumLockKeysym);
    xcb_get_modifier_mapping_reply_t* reply =
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (num && reply) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      const int per = reply->keycodes_per_modifier;
      for (int m = 0; m < 8; ++m)
        for (int k = 0; k < per; ++k)
          for (const xcb_keycode_t* n = num; *n != XCB_NO_SYMBOL; ++n)
            if (codes[m * per + k] == *n && *n != 0) mask = static_cast<std::uint16_t>(1u << m);
    }
    std::free(num);
    std::free(reply);
    return mask;
  }

  std::vector<std::uint16_t> lock_variants(std::uint16_t base) const {
    return {base, static_cast<std::uint16_t>(base | XCB_MOD_MASK_LOCK),
            static_cast<std::uint16_t>(base | num_lock),
            static_cast<std::uint16_t>(base | XCB_MOD_MASK_LOCK | num_lock)};
  }

  std::optional<std::string> grab(const Shortcut& s,
                                  std::function<void(const Shortcut&, KeyState)> handler) {
    if (!ready()) return std::string("no X display");
    std::lock_guard keyboard_lock(keyboard_mutex);
    auto error = grab_keys(s, handler);
    if (!error) registered.push_back(Grab{s, std::move(handler)});
    return error;
  }

  // The keyboard's mapping changed (another layout, xmodmap): the letters may sit on other key
  // codes now, and Num Lock on another modifier. Every grab is taken again from the new mapping.
  // Reader thread.
  void remap(const xcb_mapping_notify_event_t* event) {
    if (event->request == XCB_MAPPING_POINTER) return;
    std::lock_guard keyboard_lock(keyboard_mutex);
    xcb_refresh_keyboard_mapping(symbols, const_cast<xcb_mapping_notify_event_t*>(event));
    xcb_ungrab_key(connection, XCB_GRAB_ANY, root, XCB_MOD_MASK_ANY);
    {
      std::lock_guard lock(mutex);
      grabs.clear();
    }
    down.clear();
    num_lock = num_lock_mask();
    for (const Grab& g : registered)
      if (auto error = grab_keys(g.shortcut, g.handler))
        // One write for the whole line, so a line another thread writes cannot split it.
        std::cerr << ("shortcut not available after a keyboard change: " + *error + "\n")
                  << std::flush;
    xcb_flush(connection);
  }

  // The X grabs of one combination; with `keyboard_mutex` held.
  std::optional<std::string> grab_keys(const Shortcut& s,
                                       const std::function<void(const Shortcut&, KeyState)>& handler) {
    if (s.key < 'A' || s.key > 'Z') return "unsupported key " + combination_name(s);
    std::uint16_t base = 0;
    if (s.ctrl) base |= XCB_MOD_MASK_CONTROL;
    if (s.shift) base |= XCB_MOD_MASK_SHIFT;
    if (s.alt) base |= XCB_MOD_MASK_1;
    const auto keysym = static_cast<xcb_keysym_t>(s.key - 'A' + 'a');
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
    if (!codes || *codes == XCB_NO_SYMBOL) {
      std::free(codes);
      return combination_name(s) + ": the keyboard has no such key";
    }
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> taken;
    std::optional<std::string> error;
    for (const xcb_keycode_t* code = codes; *code != XCB_NO_SYMBOL && !error; ++code) {
      for (const std::uint16_t mods : lock_variants(base)) {
        xcb_generic_error_t* refused = xcb_request_check(
            connection, xcb_grab_key_checked(connection, 1, root, mods, *code,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        if (refused) {
          error = combination_name(s) +
                  (refused->error_code == kBadAccess
                       ? " is held by another program (BadAccess)"
                       : ": X error " + std::to_string(refused->error_code));
          std::free(refused);
          break;
        }
        taken.emplace_back(*code, mods);
      }
    }
    std::free(codes);
    if (error) {
      // Half a grab would act with some lock keys and not with others.
      for (const auto& [code, mods] : taken) xcb_ungrab_key(connection, code, root, mods);
      xcb_flush(connection);
      return error;
    }
    std::lock_guard lock(mutex);
    for (const auto& [code, mods] : taken) grabs[code] = Grab{s, handler};
    return std::nullopt;
  }

  void read_events(std::stop_token stop) {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stop.stop_requested()) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection))
        for (xcb_generic_event_t* next = event; next != nullptr;) next = handle(next);
      if (xcb_connection_has_error(connection)) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    }
  }

  // Takes `event` (and frees it); returns an event it read ahead, to be handled next. A held key
  // repeats: the server sends a release and a press of the same key at the same moment, again
  // and again (with XKB's detectable repeat, only the presses). Such a pair is dropped, and so is
  // a press of a key already down: a handler hears one press and one release each time the key
  // goes down.
  xcb_generic_event_t* handle(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (type == XCB_MAPPING_NOTIFY) {
      remap(reinterpret_cast<const xcb_mapping_notify_event_t*>(event));
      std::free(event);
      return nullptr;
    }
    if (type == XCB_KEY_PRESS) {
      // A key whose release never came (the grab was broken meanwhile) is taken as down only
      // while it keeps repeating, so its next real press still counts.
      const auto held = down.find(key->detail);
      const bool repeat = held != down.end() && key->time - held->second < kRepeatGapMs;
      down[key->detail] = key->time;
      if (repeat) {
        std::free(event);
        return nullptr;
      }
    } else if (type == XCB_KEY_RELEASE) {
      xcb_generic_event_t* next = next_event_soon();
      const auto* pressed = reinterpret_cast<const xcb_key_press_event_t*>(next);
      if (next != nullptr && (next->response_type & 0x7f) == XCB_KEY_PRESS &&
          pressed->detail == key->detail && pressed->time == key->time) {
        down[key->detail] = key->time;
        std::free(next);
        std::free(event);
        return nullptr;
      }
      down.erase(key->detail);
      deliver(event);
      std::free(event);
      return next;
    }
    deliver(event);
    std::free(event);
    return nullptr;
  }

  // The event after a release: the server writes a repeat's press together with its release, so
  // it is read already or follows within a moment.
  xcb_generic_event_t* next_event_soon() {
    if (xcb_generic_event_t* next = xcb_poll_for_queued_event(connection)) return next;
    if (xcb_generic_event_t* next = xcb_poll_for_event(connection)) return next;
    pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
    if (::poll(&fd, 1, kRepeatPairWaitMs) <= 0) return nullptr;
    return xcb_poll_for_event(connection);
  }

  void deliver(const xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    Grab grab;
    {
      std::lock_guard lock(mutex);
      const auto it = grabs.find(key->detail);
      if (it == grabs.end()) return;
      grab = it->second;
    }
    const KeyState state = type == XCB_KEY_PRESS ? KeyState::Pressed : KeyState::Released;
    ui.post([grab = std::move(grab), state] { grab.handler(grab.shortcut, state); });
  }

  UiThread& ui;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_key_symbols_t* symbols = nullptr;
  std::uint16_t num_lock = XCB_MOD_MASK_2;
  int wake = -1;
  // Guards `symbols`, `num_lock` and `registered`: registering (UI thread) and a keyboard change
  // (reader thread) both grab.
  std::mutex keyboard_mutex;
  std::vector<Grab> registered;  // what was asked for, to grab again after a keyboard change
  std::mutex mutex;              // guards `grabs`
  std::map<xcb_keycode_t, Grab> grabs;
  // Keys down, with the server time of their last press or repeat; reader thread only.
  std::map<xcb_keycode_t, xcb_timestamp_t> down;
  std::jthread reader;
};

X11Shortcuts::X11Shortcuts(UiThread& ui) : impl_(std::make_unique<Impl>(ui)) {}
X11Shortcuts::~X11Shortcuts() = default;

std::optional<std::string> X11Shortcuts::register_shortcut(
    const Shortcut& shortcut, std::function<void(const Shortcut&, KeyState)> handler) {
  return impl_->grab(shortcut, std::move(handler));
}

}  // namespace talven::linux_platform
