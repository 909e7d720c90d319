#pragma once
#include "platform/window_list.h"

namespace talven::windows {

// The desktop's visible, titled top-level windows (EnumWindows) with the file name of each one's
// process image. Windows that cannot be read (no title, a process this user may not open, an
// image name the system will not give) are left out. Thread: any; holds no state between calls.
class WinWindowList final : public WindowList {
 public:
  std::vector<WindowEntry> enumerate() override;
};

}  // namespace talven::windows
