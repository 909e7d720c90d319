#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"

namespace talven::shell {

// What a start can ask of the program, as the one command-line option of a start. A launcher's
// or dock's menu offers most of them (desktop-entry actions); a second start hands them to the
// running instance, so a desktop without a tray reaches the tray's main items this way.
// Background is the start at sign-in: the program runs, its main window hidden until asked for.
enum class LaunchAction { Open, SignIn, ToggleOverlay, Quit, Background };

struct LaunchActionInfo {
  LaunchAction action;
  std::string_view id;        // the desktop entry's action key
  std::string_view argument;  // the command-line option
  // Offered in launchers' menus. A quiet start is the system's to make at sign-in; from a
  // launcher it would start a program that shows nothing.
  bool in_launchers;
};

inline constexpr std::array<LaunchActionInfo, 5> kLaunchActions = {{
    {LaunchAction::Open, "open", "--open", true},
    {LaunchAction::SignIn, "signin", "--sign-in", true},
    {LaunchAction::ToggleOverlay, "overlay", "--toggle-overlay", true},
    {LaunchAction::Quit, "quit", "--quit", true},
    {LaunchAction::Background, "background", "--background", false},
}};

// The option that starts the program quietly, as the system's sign-in record holds it.
inline constexpr std::string_view kBackgroundArgument = "--background";

// A start's arguments (the program's path first, as argv has it) as the program reads them.
// When the first argument after the path is a link of the program's scheme ("talven:", in any
// case), that link is the whole start: the system hands a link over as one quoted argument, so
// a link carrying a quote of its own would otherwise add options such as "--quit".
std::vector<std::string> arguments_in_effect(std::vector<std::string> arguments);

// The first action option among a start's arguments in effect; none when there is none. Any
// other argument is passed over.
std::optional<LaunchAction> launch_action_in(const std::vector<std::string>& arguments);

// The action's name in a launcher's menu, in the language of `texts`; empty for one that
// launchers do not offer.
std::string launch_action_name(LaunchAction action, const i18n::UiTexts& texts);

}  // namespace talven::shell
