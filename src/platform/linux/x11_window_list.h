#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/window_list.h"

namespace talven::linux_platform {

// The name the call table knows for a Linux program, for those whose Linux file name differs
// from their Windows one; other names pass unchanged.
std::string_view windows_process_name(std::string_view linux_name);
// The name the call table knows for a window class (WM_CLASS instance and class); empty for
// classes that belong to no meeting app or browser.
std::string_view windows_name_of_class(std::string_view instance, std::string_view class_name);
// Whether a window's WM_CLIENT_MACHINE names this host (empty: the client never said, taken as
// this host); case-insensitive, a short name matching its fully qualified form.
bool same_machine(std::string_view client_machine, std::string_view host);

// Top-level client windows of the X11 desktop, as the window manager lists them
// (_NET_CLIENT_LIST), with their titles and owning programs. The program is the process of
// _NET_WM_PID when that can be trusted; else the window's class, for the apps the class table
// knows. Thread: any; calls are serialized on one connection, opened on first use and again
// after it broke.
class X11WindowList final : public WindowList {
 public:
  X11WindowList();
  ~X11WindowList() override;
  std::vector<WindowEntry> enumerate() override;

 private:
  struct Connection;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace talven::linux_platform
