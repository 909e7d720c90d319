#include "platform/linux/x11_window_list.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "util/text.h"

namespace talven::linux_platform {

namespace {

// Linux file names of the programs the call table knows by their Windows names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLinuxNames = {{
    {"chromium", "chrome"},          // Debian's and most distributions' Chromium
    {"google-chrome", "chrome"},     // the launcher name of Google Chrome's package
    {"firefox-esr", "firefox"},      // Debian's Firefox
    {"firefox-bin", "firefox"},      // Mozilla's own Linux builds
    {"microsoft-edge", "msedge"},    // the launcher name of Edge's package
    {"teams-for-linux", "teams"},    // the community Teams client; Microsoft's own was "teams"
}};
// Zoom's Linux client is "zoom", Webex's "CiscoCollabHost", Brave's "brave", Opera's "opera":
// the same names as on Windows.

// ICCCM WM_STATE values.
constexpr std::uint32_t kNormalState = 1;
constexpr std::uint32_t kIconicState = 3;

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text);
  return text;
}

// The file name of the process's executable, or of its command when the executable is not
// readable (another user's process); empty when neither is.
std::string process_file_of(std::uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(base + "/exe", ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // A replaced executable reads "name (deleted)".
    if (const auto cut = name.find(" (deleted)"); cut != std::string::npos) name.resize(cut);
    if (!name.empty()) return name;
  }
  return read_small_file(base + "/comm");
}

std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  // Invalid bytes become U+FFFD one by one, as a lossy decode does.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    for (std::size_t n = 4; n >= 1; --n)
      if (i + n <= text.size() && is_valid_utf8(text.substr(i, n))) {
        len = n;
        break;
      }
    if (len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) out += "\xEF\xBF\xBD";
    else out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string_view windows_process_name(std::string_view linux_name) {
  for (const auto& [linux_form, windows_form] : kLinuxNames)
    if (linux_form == linux_name) return windows_form;
  return linux_name;
}

struct X11WindowList::Connection {
  xcb_connection_t* c = nullptr;
  xcb_ewmh_connection_t ewmh{};
  xcb_atom_t wm_state = XCB_ATOM_NONE;
  bool ewmh_ready = false;

  Connection() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &ewmh);
    ewmh_ready = xcb_ewmh_init_atoms_replies(&ewmh, cookies, nullptr) != 0;
    const auto cookie = xcb_intern_atom(c, 0, 8, "WM_STATE");
    if (auto* reply = xcb_intern_atom_reply(c, cookie, nullptr)) {
      wm_state = reply->atom;
      std::free(reply);
    }
  }
  ~Connection() {
    if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
    xcb_disconnect(c);
  }
  bool ok() const { return ewmh_ready && xcb_connection_has_error(c) == 0; }

  // Mapped or minimized counts as visible, as a minimized window still does on Windows;
  // withdrawn does not. A window without WM_STATE is taken as the manager lists it: visible.
  xcb_get_property_cookie_t request_state(xcb_window_t w) {
    return xcb_get_property(c, 0, w, wm_state, wm_state, 0, 1);
  }
  bool visible(xcb_get_property_cookie_t cookie) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    if (wm_state == XCB_ATOM_NONE) {
      std::free(reply);
      return true;
    }
    if (reply == nullptr) return false;
    bool result = true;
    if (xcb_get_property_value_length(reply) >= 4) {
      const auto state = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      result = state == kNormalState || state == kIconicState;
    }
    std::free(reply);
    return result;
  }

  std::string title(xcb_window_t w, xcb_get_property_cookie_t net_wm_name) {
    xcb_ewmh_get_utf8_strings_reply_t name{};
    if (xcb_ewmh_get_wm_name_reply(&ewmh, net_wm_name, &name, nullptr)) {
      std::string text(name.strings, name.strings_len);
      xcb_ewmh_get_utf8_strings_reply_wipe(&name);
      if (!text.empty()) return valid_utf8(text);
    }
    // WM_NAME: Latin-1 or compound text by the book, UTF-8 in practice.
    const auto cookie = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    if (reply == nullptr) return {};
    std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return valid_utf8(text);
  }
};

X11WindowList::X11WindowList() = default;
X11WindowList::~X11WindowList() = default;

std::vector<WindowEntry> X11WindowList::enumerate() {
  std::lock_guard lock(mutex_);
  if (!connection_ || !connection_->ok()) connection_ = std::make_unique<Connection>();
  Connection& conn = *connection_;
  std::vector<WindowEntry> entries;
  if (!conn.ok()) return entries;
  xcb_ewmh_get_windows_reply_t clients{};
  if (!xcb_ewmh_get_client_list_reply(&conn.ewmh, xcb_ewmh_get_client_list(&conn.ewmh, 0),
                                      &clients, nullptr))
    return entries;
  // Every request is sent before the first reply is read: one round trip for all windows
  // instead of three per window.
  struct Pending {
    xcb_window_t window;
    xcb_get_property_cookie_t state, pid, name;
  };
  std::vector<Pending> pending;
  pending.reserve(clients.windows_len);
  for (std::uint32_t i = 0; i < clients.windows_len; ++i) {
    const xcb_window_t w = clients.windows[i];
    pending.push_back({w, conn.request_state(w), xcb_ewmh_get_wm_pid(&conn.ewmh, w),
                       xcb_ewmh_get_wm_name(&conn.ewmh, w)});
  }
  xcb_ewmh_get_windows_reply_wipe(&clients);
  for (const Pending& p : pending) {
    const bool visible = conn.visible(p.state);
    std::uint32_t pid = 0;
    const bool has_pid = xcb_ewmh_get_wm_pid_reply(&conn.ewmh, p.pid, &pid, nullptr) && pid != 0;
    std::string title = conn.title(p.window, p.name);
    if (!visible || !has_pid || title.empty()) continue;
    const std::string file = process_file_of(pid);
    if (file.empty()) continue;
    entries.push_back({std::string(windows_process_name(file)), std::move(title), true});
  }
  return entries;
}

}  // namespace talven::linux_platform
