#include "platform/linux/x11_window_list.h"

#include <xcb/xcb.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb_ewmh.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <type_traits>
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

// The names the call table knows for the window classes (WM_CLASS, compared in lower case) of
// the meeting apps and browsers as their Linux builds, Flathub's included, set them. Used when a
// window's process cannot be looked up here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kClassNames = {{
    {"zoom", "zoom"},                        // Zoom, native and us.zoom.Zoom
    {"google-chrome", "chrome"},             // Google Chrome, native and com.google.Chrome
    {"chromium", "chrome"},                  // Debian's Chromium
    {"chromium-browser", "chrome"},          // org.chromium.Chromium and other distributions
    {"microsoft-edge", "msedge"},            // Edge, native and com.microsoft.Edge
    {"brave-browser", "brave"},              // Brave, native and com.brave.Browser
    {"opera", "opera"},                      // Opera
    {"firefox", "firefox"},                  // Firefox, native and org.mozilla.firefox
    {"firefox-esr", "firefox"},              // Debian's Firefox
    {"teams-for-linux", "teams"},            // the community Teams client
    {"microsoft teams - preview", "teams"},  // Microsoft's own Linux client
    {"microsoft teams", "teams"},            //   and its later name
    {"ciscocollabhost", "CiscoCollabHost"},  // Webex
    {"webex", "webex"},                      // Webex's launcher windows
}};

// X-Resource's client id selector ({client, mask}), the type its query takes, and the selector
// each answer begins with (its first member, so at the answer's own address).
template <typename R, typename... A>
std::tuple<A...> arguments_of(R (*)(A...));
using ClientIdSelector = std::remove_const_t<std::remove_pointer_t<
    std::tuple_element_t<2, decltype(arguments_of(&xcb_res_query_client_ids))>>>;
static_assert(std::is_standard_layout_v<xcb_res_client_id_value_t>);
const ClientIdSelector& selector_of(const xcb_res_client_id_value_t& value) {
  return *reinterpret_cast<const ClientIdSelector*>(&value);
}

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

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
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

std::string_view windows_name_of_class(std::string_view instance, std::string_view class_name) {
  // The class first: it names the application; the instance often names the binary or the role
  // ("Navigator" for Firefox).
  for (const std::string& name : {ascii_lower(class_name), ascii_lower(instance)})
    for (const auto& [known, windows_form] : kClassNames)
      if (known == name) return windows_form;
  return {};
}

bool same_machine(std::string_view client_machine, std::string_view host) {
  if (client_machine.empty()) return true;  // most clients never set it: taken as local
  const std::string a = ascii_lower(client_machine), b = ascii_lower(host);
  if (a == b) return true;
  // One may be the fully qualified form of the other.
  return (a.size() > b.size() && a.starts_with(b) && a[b.size()] == '.') ||
         (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '.');
}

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
  bool has_res = false;  // the X-Resource extension (remote and nested servers may lack it)

  Connection() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &ewmh);
    ewmh_ready = xcb_ewmh_init_atoms_replies(&ewmh, cookies, nullptr) != 0;
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    has_res = res != nullptr && res->present;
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

  // A STRING property such as WM_CLASS ("instance\0class\0") or WM_CLIENT_MACHINE, whole.
  xcb_get_property_cookie_t request_text(xcb_window_t w, xcb_atom_t property) {
    return xcb_get_property(c, 0, w, property, XCB_ATOM_STRING, 0, 256);
  }
  std::string text(xcb_get_property_cookie_t cookie) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    if (reply == nullptr) return {};
    std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return value;
  }

  // The pid of the client that made the window, as the X server knows it from the connection
  // (X-Resource): true in this machine's process namespace, whatever the client claims.
  xcb_res_query_client_ids_cookie_t request_owner(xcb_window_t w) {
    if (!has_res) return {};
    const ClientIdSelector wanted{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return xcb_res_query_client_ids(c, 1, &wanted);
  }
  std::optional<std::uint32_t> owner(xcb_res_query_client_ids_cookie_t cookie) {
    if (!has_res) return std::nullopt;
    xcb_res_query_client_ids_reply_t* reply = xcb_res_query_client_ids_reply(c, cookie, nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::uint32_t> pid;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
      if ((selector_of(*it.data).mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
          xcb_res_client_id_value_value_length(it.data) >= 1)
        pid = *xcb_res_client_id_value_value(it.data);
    }
    std::free(reply);
    return pid;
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
    xcb_get_property_cookie_t state, pid, name, window_class, machine;
    xcb_res_query_client_ids_cookie_t owner;
  };
  std::vector<Pending> pending;
  pending.reserve(clients.windows_len);
  for (std::uint32_t i = 0; i < clients.windows_len; ++i) {
    const xcb_window_t w = clients.windows[i];
    pending.push_back({w, conn.request_state(w), xcb_ewmh_get_wm_pid(&conn.ewmh, w),
                       xcb_ewmh_get_wm_name(&conn.ewmh, w), conn.request_text(w, XCB_ATOM_WM_CLASS),
                       conn.request_text(w, XCB_ATOM_WM_CLIENT_MACHINE), conn.request_owner(w)});
  }
  xcb_ewmh_get_windows_reply_wipe(&clients);
  const std::string host = host_name();
  for (const Pending& p : pending) {
    const bool visible = conn.visible(p.state);
    std::uint32_t pid = 0;
    const bool has_pid = xcb_ewmh_get_wm_pid_reply(&conn.ewmh, p.pid, &pid, nullptr) && pid != 0;
    std::string title = conn.title(p.window, p.name);
    const std::string window_class = conn.text(p.window_class);
    const std::string machine = conn.text(p.machine);
    const std::optional<std::uint32_t> owner = conn.owner(p.owner);
    if (!visible || title.empty()) continue;
    // _NET_WM_PID is what the client says of itself: a sandboxed app says it from inside its
    // own process namespace, a remote one from another machine. Only a pid of this machine
    // whose process is the one the X server sees on the window's connection names the program.
    const bool pid_trusted =
        has_pid && same_machine(machine, host) && (!owner || *owner == pid);
    std::string name;
    if (pid_trusted) name = windows_process_name(process_file_of(pid));
    if (name.empty()) {
      const std::size_t cut = window_class.find('\0');
      const std::string_view instance = std::string_view(window_class).substr(0, cut);
      std::string_view class_name;
      if (cut != std::string::npos) class_name = std::string_view(window_class).substr(cut + 1);
      if (const auto nul = class_name.find('\0'); nul != std::string_view::npos)
        class_name = class_name.substr(0, nul);
      name = windows_name_of_class(instance, class_name);
    }
    if (name.empty()) continue;
    entries.push_back({std::move(name), std::move(title), true});
  }
  return entries;
}

}  // namespace talven::linux_platform
