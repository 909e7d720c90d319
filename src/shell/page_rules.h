#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

// What a window's page may do: navigation, new windows and permissions, as pure decisions.
namespace talven::shell {

struct NavigationDecision {
  bool allow = false;
  bool open_externally = false;  // hand the target to the default browser (https only)
  bool operator==(const NavigationDecision&) const = default;
};

enum class NewWindowDecision { ShowOverlay, OpenExternally };

// Only https addresses go to the default browser; every other scheme is dropped.
bool may_open_externally(std::string_view url);
// Service windows stay on the service origins and "about:blank".
NavigationDecision on_service_navigation(std::string_view target,
                                         const std::vector<std::string>& origins);
// New windows are always refused; a service address with the query key "overlay" shows the
// overlay instead, anything else opens externally.
NewWindowDecision on_service_new_window(std::string_view target,
                                        const std::vector<std::string>& origins);
// Windows of local pages stay on the local origin.
bool on_local_navigation(std::string_view target);
// Microphone and clipboard reading for service pages; everything else is denied.
bool on_permission_request(std::string_view requesting_url, PagePermission kind,
                           const std::vector<std::string>& origins);

}  // namespace talven::shell
