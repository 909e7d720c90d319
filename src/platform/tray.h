#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talven {

struct MenuItem {
  std::string id;    // empty for a separator
  std::string text;
  bool enabled = true;
  std::optional<bool> checked;  // a check item when set
  std::vector<MenuItem> submenu;
};

enum class TrayClick { Left, Double, Right };

// The notification-area icon and its menu. Thread: UI only.
class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the icon; the menu opens on a right click only. An error text when it cannot.
  virtual std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                            const std::vector<MenuItem>& menu,
                                            std::function<void(const std::string& item_id)> on_item,
                                            std::function<void(TrayClick)> on_click) = 0;
  // Replaces the menu of the icon `id`; false when there is no such icon.
  virtual bool set_menu(const std::string& id, const std::vector<MenuItem>& menu) = 0;
};

}  // namespace talven
