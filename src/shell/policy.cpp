#include "shell/policy.h"

#include <algorithm>

#include "shell/commands.h"
#include "shell/origin.h"

namespace talven::shell {

std::string allow_permission(std::string_view command) {
  std::string id = "allow-" + std::string(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

std::string deny_permission(std::string_view command) {
  std::string id = "deny-" + std::string(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

const std::vector<Grant>& access_policy() {
  static const std::vector<Grant> policy = [] {
    Grant service{"service windows", {"main", "overlay"}, true, true, {}};
    for (const CommandInfo& command : command_table())
      if (command.name != "prompt_choose" && command.name != "signin_link")
        service.permissions.push_back(allow_permission(command.name));
    service.permissions.insert(service.permissions.end(),
                               {kPermListen, kPermUnlisten, kPermClose, kPermMinimize,
                                kPermStartDragging, kPermToggleMaximize});
    Grant local{"local windows",
                {"prompt", "signin"},
                true,
                false,
                {allow_permission("prompt_choose"), allow_permission("signin_link"),
                 kPermStartDragging}};
    return std::vector<Grant>{service, local};
  }();
  return policy;
}

bool is_granted(std::string_view window_label, std::string_view page_url,
                std::string_view permission, const std::vector<std::string>& service_origins) {
  const bool local = is_local_url(page_url);
  const bool service = !local && is_service_url(page_url, service_origins);
  for (const Grant& grant : access_policy()) {
    const auto has = [](const auto& list, std::string_view item) {
      return std::find(list.begin(), list.end(), item) != list.end();
    };
    if (!has(grant.windows, window_label)) continue;
    if (!((grant.local_pages && local) || (grant.service_pages && service))) continue;
    if (has(grant.permissions, permission)) return true;
  }
  return false;
}

}  // namespace talven::shell
