#pragma once
#include <string>
#include <string_view>
#include <vector>

// Which window and page may call what, as data derived from the command table, and the decision
// over it.
namespace talven::shell {

class CommandTable;

// Operations of the page API that are not commands.
inline constexpr const char* kPermListen = "core:event:allow-listen";
inline constexpr const char* kPermUnlisten = "core:event:allow-unlisten";
inline constexpr const char* kPermClose = "core:window:allow-close";
inline constexpr const char* kPermMinimize = "core:window:allow-minimize";
inline constexpr const char* kPermToggleMaximize = "core:window:allow-toggle-maximize";
inline constexpr const char* kPermStartDragging = "core:window:allow-start-dragging";

// "allow-" + the command name with its underscores turned into hyphens.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

struct Grant {
  std::string name;
  std::vector<std::string> windows;
  bool local_pages = false;    // the program's own pages
  bool service_pages = false;  // pages of the service origins
  std::vector<std::string> permissions;
};

// The two grants. Service windows ("main", "overlay") hold every command that is not tied to a
// local window, events and their own window operations; local windows ("prompt", "signin") hold
// the commands tied to them and dragging.
std::vector<Grant> derive_access_policy(const CommandTable& commands);

class AccessPolicy {
 public:
  AccessPolicy(const CommandTable& commands, std::vector<std::string> service_origins);
  // Whether a page at `page_url` in the window `window_label` holds `permission`.
  bool is_granted(std::string_view window_label, std::string_view page_url,
                  std::string_view permission) const;
  const std::vector<Grant>& grants() const { return grants_; }

 private:
  std::vector<Grant> grants_;
  std::vector<std::string> service_origins_;
};

}  // namespace talven::shell
