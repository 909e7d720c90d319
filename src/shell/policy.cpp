#include "shell/policy.h"

#include <algorithm>

#include "shell/commands.h"
#include "shell/origin.h"
#include "shell/window_labels.h"

namespace talven::shell {

namespace {
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id = std::string(prefix) + std::string(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

bool for_local_window(CallerRule rule) {
  return rule == CallerRule::PromptWindow || rule == CallerRule::SigninWindow;
}
}  // namespace

std::string allow_permission(std::string_view command) { return permission_id("allow-", command); }
std::string deny_permission(std::string_view command) { return permission_id("deny-", command); }

std::vector<Grant> derive_access_policy(const CommandTable& commands) {
  Grant service{"service windows",
                {std::string(kMainWindow), std::string(kOverlayWindow)},
                true,
                true,
                {}};
  Grant local{"local windows",
              {std::string(kPromptWindow), std::string(kSigninWindow)},
              true,
              false,
              {}};
  for (const CommandInfo& command : commands.all())
    (for_local_window(command.caller) ? local : service)
        .permissions.push_back(allow_permission(command.name));
  service.permissions.insert(service.permissions.end(),
                             {kPermListen, kPermUnlisten, kPermClose, kPermMinimize,
                              kPermStartDragging, kPermToggleMaximize});
  local.permissions.emplace_back(kPermStartDragging);
  return {service, local};
}

AccessPolicy::AccessPolicy(const CommandTable& commands, std::vector<std::string> service_origins)
    : grants_(derive_access_policy(commands)), service_origins_(std::move(service_origins)) {}

bool AccessPolicy::is_granted(std::string_view window_label, std::string_view page_url,
                              std::string_view permission) const {
  const bool local = is_local_url(page_url);
  const bool service = !local && is_service_url(page_url, service_origins_);
  const auto has = [](const auto& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  for (const Grant& grant : grants_) {
    if (!has(grant.windows, window_label)) continue;
    if (!((grant.local_pages && local) || (grant.service_pages && service))) continue;
    if (has(grant.permissions, permission)) return true;
  }
  return false;
}

}  // namespace talven::shell
