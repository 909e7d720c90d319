#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_list.h"

namespace talven::linux_platform {

// Screen pictures in a Wayland session, where XWayland's root window holds only X clients (black
// elsewhere): the desktop's Screenshot portal takes the picture, without asking for a selection.
// The monitors still come from XWayland, whose outputs follow the compositor's layout.
class PortalScreens final : public Screens {
 public:
  explicit PortalScreens(Screens& layout,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::optional<std::vector<Monitor>> monitors(std::string& error) override;
  std::optional<Image> grab(const Rect& area, std::string& error) override;

 private:
  Screens& layout_;
  std::chrono::milliseconds timeout_;
};

// The pixels of a PNG file, or none with `error` set.
std::optional<Image> image_from_png(std::string_view bytes, std::string& error);

// The part of a picture of the whole desktop (`desktop` in layout coordinates) that shows
// `area`. A picture of another size than the layout (outputs with a scale) is cut in proportion.
// None when the area lies outside the picture.
std::optional<Image> cut_area(const Image& whole, const Rect& desktop, const Rect& area,
                              std::string& error);

// The local file a "file://" URI names; none for any other URI.
std::optional<std::string> file_of_uri(const std::string& uri);

}  // namespace talven::linux_platform
