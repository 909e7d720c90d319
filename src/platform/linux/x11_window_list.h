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

// Top-level client windows of the X11 desktop, as the window manager lists them
// (_NET_CLIENT_LIST), with their titles and owning processes. Thread: any; calls are serialized
// on one connection, opened on first use and again after it broke.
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
