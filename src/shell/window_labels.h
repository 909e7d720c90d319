#pragma once
#include <string_view>

// The program's windows; at most one of each.
namespace talven::shell {
inline constexpr std::string_view kMainWindow = "main";        // the service's web application
inline constexpr std::string_view kOverlayWindow = "overlay";  // the service's overlay page
inline constexpr std::string_view kPromptWindow = "prompt";    // the call prompt, a local page
inline constexpr std::string_view kSigninWindow = "signin";    // sign-in by link, a local page
}  // namespace talven::shell
