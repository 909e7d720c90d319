#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"

namespace talven::shell {

// What a launcher's or dock's menu can ask of the program (desktop-entry actions), as the one
// command-line option of a start. A second start hands it to the running instance; a desktop
// without a tray reaches the tray's main items this way.
enum class LaunchAction { Open, SignIn, ToggleOverlay, Quit };

struct LaunchActionInfo {
  LaunchAction action;
  std::string_view id;        // the desktop entry's action key
  std::string_view argument;  // the command-line option
};

inline constexpr std::array<LaunchActionInfo, 4> kLaunchActions = {{
    {LaunchAction::Open, "open", "--open"},
    {LaunchAction::SignIn, "signin", "--sign-in"},
    {LaunchAction::ToggleOverlay, "overlay", "--toggle-overlay"},
    {LaunchAction::Quit, "quit", "--quit"},
}};

// The first action option among a start's arguments (the program's path first, as argv has
// it); none when there is none. Any other argument is passed over.
std::optional<LaunchAction> launch_action_in(const std::vector<std::string>& arguments);

// The action's name in a launcher's menu, in the language of `texts`.
std::string launch_action_name(LaunchAction action, const i18n::UiTexts& texts);

}  // namespace talven::shell
