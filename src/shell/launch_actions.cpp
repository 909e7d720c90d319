#include "shell/launch_actions.h"

namespace talven::shell {

std::optional<LaunchAction> launch_action_in(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i)
    for (const LaunchActionInfo& info : kLaunchActions)
      if (arguments[i] == info.argument) return info.action;
  return std::nullopt;
}

std::string launch_action_name(LaunchAction action, const i18n::UiTexts& texts) {
  using i18n::Text;
  const auto text = [&](Text key) { return std::string(texts[static_cast<std::size_t>(key)]); };
  switch (action) {
    case LaunchAction::Open: return text(Text::tray_open);
    case LaunchAction::SignIn: return text(Text::tray_sign_in);
    // One action switches it either way, as the shortcut does.
    case LaunchAction::ToggleOverlay:
      return text(Text::tray_show_overlay) + " / " + text(Text::tray_hide_overlay);
    case LaunchAction::Quit: return text(Text::tray_quit);
  }
  return {};
}

}  // namespace talven::shell
