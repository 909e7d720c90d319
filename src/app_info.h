#pragma once
#include <string_view>

#include "build_config.h"

// Constants of the program as a whole.
namespace talven {
inline constexpr std::string_view kProductName = "TALVEN";
inline constexpr std::string_view kVersion = build::kVersion;  // "0.4.6"
// Names the per-user folders and keys the single-instance lock.
inline constexpr std::string_view kAppIdentifier = "app.talven.desktop";
inline constexpr std::string_view kLinkScheme = "talven";
}  // namespace talven
