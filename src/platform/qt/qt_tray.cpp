#include "platform/qt/qt_tray.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QIcon>
#include <QMouseEvent>
#include <QWidget>
#include <algorithm>
#include <optional>

namespace talven::qt {

namespace {

// "&" marks a mnemonic in Qt; the texts are shown as they are. A tab puts the rest in the
// column where menus show key combinations.
QString action_text(const MenuItem& item) {
  QString text = QString::fromStdString(item.text).replace(QLatin1Char('&'), QStringLiteral("&&"));
  if (!item.accelerator.empty())
    text += QLatin1Char('\t') + QString::fromStdString(item.accelerator);
  return text;
}

void add_items(QMenu& menu, const std::vector<MenuItem>& items,
               const std::function<void(const std::string&)>& on_item) {
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItemKind::Separator:
        menu.addSeparator();
        continue;
      case MenuItemKind::Submenu: {
        QMenu* sub = menu.addMenu(action_text(item));
        sub->setEnabled(item.enabled);
        add_items(*sub, item.submenu, on_item);
        continue;
      }
      case MenuItemKind::Normal:
      case MenuItemKind::Check:
        break;
    }
    QAction* action = menu.addAction(action_text(item));
    action->setEnabled(item.enabled);
    if (item.kind == MenuItemKind::Check) {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    if (!item.id.empty()) {
      QObject::connect(action, &QAction::triggered, action,
                       [on_item, id = item.id] { on_item(id); });
    }
  }
}

// The widget that Qt docks into an XEmbed notification area; other trays (StatusNotifierItem
// over D-Bus) have none and report clicks by themselves.
constexpr const char* kXEmbedIconWidget = "QSystemTrayIconSys";

bool has_xembed_icon_widget() {
  const auto widgets = QApplication::allWidgets();
  return std::any_of(widgets.begin(), widgets.end(), [](const QWidget* w) {
    return w->objectName() == QLatin1String(kXEmbedIconWidget);
  });
}

// The click a reason stands for; a middle click (and anything Qt cannot name) is none of the
// port's clicks, and is not reported.
std::optional<TrayClick> click_of(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      return TrayClick::Left;
    case QSystemTrayIcon::DoubleClick:
      return TrayClick::Double;
    case QSystemTrayIcon::Context:
      return TrayClick::Right;
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace

QtTray::~QtTray() {
  qApp->removeEventFilter(this);
  for (auto& [id, icon] : icons_) icon.icon->hide();
}

bool QtTray::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && on_left_release_ &&
      watched->objectName() == QLatin1String(kXEmbedIconWidget) &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    const auto report = on_left_release_;
    report(TrayClick::Left);
  }
  return false;
}

std::string QtTray::protocol() const {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                           QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    if (watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool())
      return "StatusNotifierItem over D-Bus";
  }
  if (QSystemTrayIcon::isSystemTrayAvailable()) return "XEmbed";
  return {};
}

// The items go once the event loop is back: one of them may be on its way out of its own
// signal. The menu stays, so a menu the person has open shows the new items in place.
void QtTray::fill(QMenu& menu, const std::vector<MenuItem>& items, const Icon& icon) {
  for (QAction* action : menu.actions()) {
    menu.removeAction(action);
    if (action->parent() == &menu) action->deleteLater();
  }
  // A submenu's own action belongs to it; it goes with the submenu, a child of the menu.
  for (QMenu* sub : menu.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
    sub->deleteLater();
  add_items(menu, items, icon.on_item);
}

bool QtTray::refresh_on_open(const std::string& id,
                             std::function<std::vector<MenuItem>()> current_menu) {
  const auto it = icons_.find(id);
  if (it == icons_.end()) return false;
  it->second.current_menu = std::move(current_menu);
  return true;
}

std::optional<std::string> QtTray::create(const std::string& id, const std::string& tooltip,
                                          const std::vector<MenuItem>& menu,
                                          std::function<void(const std::string&)> on_item,
                                          std::function<void(TrayClick)> on_click) {
  if (icons_.count(id)) return "a tray icon " + id + " exists already";
  const QIcon image = QApplication::windowIcon();
  if (image.isNull()) return std::string("the program has no icon");
  Icon entry;
  entry.on_item = std::move(on_item);
  entry.icon = std::make_unique<QSystemTrayIcon>(image);
  entry.icon->setObjectName(QString::fromStdString(id));
  entry.icon->setToolTip(QString::fromStdString(tooltip));
  entry.menu = std::make_unique<QMenu>();
  fill(*entry.menu, menu, entry);
  QObject::connect(entry.menu.get(), &QMenu::aboutToShow, entry.menu.get(), [this, id] {
    const auto it = icons_.find(id);
    if (it == icons_.end() || !it->second.current_menu) return;
    const auto current_menu = it->second.current_menu;  // a copy: the source may replace itself
    fill(*it->second.menu, current_menu(), it->second);
  });
  // The system opens the context menu on a right click; a left click only reports.
  entry.icon->setContextMenu(entry.menu.get());
  QObject::connect(entry.icon.get(), &QSystemTrayIcon::activated, entry.icon.get(),
                   [on_click](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Context) return;
                     // On the XEmbed tray the release reports the left click (eventFilter).
                     if (reason == QSystemTrayIcon::Trigger && has_xembed_icon_widget()) return;
                     if (const auto click = click_of(reason)) on_click(*click);
                   });
  if (!on_left_release_) {
    on_left_release_ = std::move(on_click);
    qApp->installEventFilter(this);
  }
  entry.icon->show();
  icons_.emplace(id, std::move(entry));
  return std::nullopt;
}

bool QtTray::set_menu(const std::string& id, const std::vector<MenuItem>& menu) {
  const auto it = icons_.find(id);
  if (it == icons_.end()) return false;
  fill(*it->second.menu, menu, it->second);
  return true;
}

}  // namespace talven::qt
