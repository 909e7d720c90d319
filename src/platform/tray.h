#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talven {

enum class MenuItemKind { Normal, Check, Separator, Submenu };

// One entry of the tray menu. The menu is always replaced whole, so items carry no handles.
struct MenuItem {
  // Reported to `on_item` when activated; empty for items that report nothing (separators,
  // submenus, information lines).
  std::string id;
  MenuItemKind kind = MenuItemKind::Normal;
  std::string text;
  bool checked = false;  // shown for check items only
  bool enabled = true;
  // The key combination shown beside the text, such as "Ctrl+Shift+O"; empty for none. Display
  // only: the global shortcut itself is registered elsewhere.
  std::string accelerator;
  std::vector<MenuItem> submenu;  // the entries of a submenu item
  bool operator==(const MenuItem&) const = default;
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
  // The notification-area protocol the desktop offers now, by name ("StatusNotifierItem over
  // D-Bus", "XEmbed"); empty when it has none. Without one an icon can still be created; it
  // shows when a notification area appears.
  virtual std::string protocol() const = 0;
  // Replaces the menu of the icon `id`; false when there is no such icon.
  virtual bool set_menu(const std::string& id, const std::vector<MenuItem>& menu) = 0;
  // From now on the icon `id` takes its menu from `current_menu` each time the menu is about
  // to open, so that it shows records that change outside the program (the system's own
  // start-at-sign-in setting) as they are at that moment. False when there is no such icon.
  virtual bool refresh_on_open(const std::string& id,
                               std::function<std::vector<MenuItem>()> current_menu) = 0;
};

}  // namespace talven
