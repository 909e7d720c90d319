#pragma once
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_list.h"

// Call detection: which meeting application has a call window open, from the computer's
// top-level windows.
namespace talven::calls {

// Call application identifiers.
inline constexpr std::string_view kZoom = "zoom";
inline constexpr std::string_view kTeams = "teams";
inline constexpr std::string_view kMeet = "meet";
inline constexpr std::string_view kWebex = "webex";

inline constexpr std::chrono::milliseconds kPollInterval{4000};

// The call application a window belongs to, from its process's file name and its title; none
// for any other window. Pure.
std::optional<std::string_view> classify_window(std::string_view process_file,
                                                std::string_view title);

// The applications with a call window among `windows`, each once.
std::set<std::string_view> calls_in(const std::vector<WindowEntry>& windows);

// One detector's memory between polls: which applications had a call window last time.
class CallTracker {
 public:
  // The applications whose call window is new since the previous poll (all of them at the first).
  std::vector<std::string_view> poll(const std::vector<WindowEntry>& windows);

 private:
  std::set<std::string_view> previous_;
};

}  // namespace talven::calls
