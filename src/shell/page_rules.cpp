#include "shell/page_rules.h"

#include "shell/origin.h"
#include "util/url.h"

namespace talven::shell {

bool may_open_externally(std::string_view url) {
  const auto scheme = url_scheme(url);
  // The scheme must be written "https" exactly, as it was typed.
  return scheme && url.substr(0, 6) == "https:";
}

NavigationDecision on_service_navigation(std::string_view target,
                                         const std::vector<std::string>& origins) {
  if (target == "about:blank" || is_service_url(target, origins)) return {true, false};
  return {false, may_open_externally(target)};
}

NewWindowDecision on_service_new_window(std::string_view target,
                                        const std::vector<std::string>& origins) {
  if (const auto url = parse_url(target); url && is_service_url(*url, origins)) {
    for (const auto& [key, value] : form_decode(url->query))
      if (key == "overlay") return NewWindowDecision::ShowOverlay;
  }
  return NewWindowDecision::OpenExternally;
}

bool on_local_navigation(std::string_view target) {
  // Both the scheme and the host must be the local origin's: a host match alone would let any
  // scheme in, and a scheme match alone any host.
  return is_local_url(target);
}

bool on_permission_request(std::string_view requesting_url, PagePermission kind,
                           const std::vector<std::string>& origins) {
  if (kind != PagePermission::Microphone && kind != PagePermission::ClipboardRead) return false;
  return is_service_url(requesting_url, origins);
}

}  // namespace talven::shell
