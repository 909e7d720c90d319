#include "shell/launch_actions.h"

#include "app_info.h"

namespace talven::shell {

namespace {

bool is_program_link(std::string_view argument) {
  const std::size_t scheme = kLinkScheme.size();
  if (argument.size() <= scheme || argument[scheme] != ':') return false;
  for (std::size_t i = 0; i < scheme; ++i) {
    char c = argument[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLinkScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> arguments_in_effect(std::vector<std::string> arguments) {
  if (arguments.size() > 2 && is_program_link(arguments[1])) arguments.resize(2);
  return arguments;
}

std::optional<LaunchAction> launch_action_in(const std::vector<std::string>& arguments) {
  const std::vector<std::string> in_effect = arguments_in_effect(arguments);
  for (std::size_t i = 1; i < in_effect.size(); ++i)
    for (const LaunchActionInfo& info : kLaunchActions)
      if (in_effect[i] == info.argument) return info.action;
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
    case LaunchAction::Background: break;
  }
  return {};
}

}  // namespace talven::shell
