#pragma once
// The notification-area icon through QSystemTrayIcon.
#include <QEvent>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <map>
#include <memory>
#include <string>

#include "platform/tray.h"

namespace talven::qt {

class QtTray final : public Tray, private QObject {
 public:
  QtTray() = default;
  ~QtTray() override;
  std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                    const std::vector<MenuItem>& menu,
                                    std::function<void(const std::string& item_id)> on_item,
                                    std::function<void(TrayClick)> on_click) override;
  // Qt's own order: StatusNotifierItem when a host is registered on the session bus, else the
  // XEmbed system tray selection.
  std::string protocol() const override;
  // Each icon keeps one menu, whose items are replaced: a menu the person has open shows the
  // new items where it is, and the one about to open is filled from `current_menu` first.
  bool set_menu(const std::string& id, const std::vector<MenuItem>& menu) override;
  bool refresh_on_open(const std::string& id,
                       std::function<std::vector<MenuItem>()> current_menu) override;

 private:
  struct Icon {
    std::unique_ptr<QSystemTrayIcon> icon;
    std::unique_ptr<QMenu> menu;
    std::function<void(const std::string&)> on_item;
    std::function<std::vector<MenuItem>()> current_menu;
  };
  // Replaces the menu's items with `items`.
  static void fill(QMenu& menu, const std::vector<MenuItem>& items, const Icon& icon);
  // Qt reports a left click on the X11 tray when the button goes down; the click counts when it
  // comes up, so the release is watched on the icon's own widget.
  bool eventFilter(QObject* watched, QEvent* event) override;
  std::function<void(TrayClick)> on_left_release_;
  std::map<std::string, Icon> icons_;
};

}  // namespace talven::qt
