#pragma once
#include <string_view>

#include "build_config.h"

// Constants of the program as a whole.
namespace talven {
inline constexpr std::string_view kProductName = "TALVEN";
// The program's version ("0.4.6"), held by version.cpp alone: a build of another version of
// the same program (the update tests' next release) recompiles that one file.
extern const std::string_view kVersion;
// Names the per-user folders and keys the single-instance lock.
inline constexpr std::string_view kAppIdentifier = "app.talven.desktop";
inline constexpr std::string_view kLinkScheme = "talven";
}  // namespace talven
