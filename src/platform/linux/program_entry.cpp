#include "platform/linux/program_entry.h"

#include "app_info.h"
#include "i18n/i18n.h"
#include "shell/launch_actions.h"

namespace talven::linux_platform {

ProgramEntry talven_program_entry() {
  ProgramEntry entry;
  entry.file_name = std::string(kAppIdentifier) + ".desktop";
  entry.product_name = std::string(kProductName);
  entry.icon = std::string(kAppIdentifier);
  // Qt's X11 windows take the application name (main_linux.cpp sets it) as their WM_CLASS class.
  entry.wm_class = std::string(kProductName);
  entry.categories = {"Network"};
  // Desktop entries name Serbian in Latin script "sr@latin"; the other codes are theirs as they
  // are.
  for (const shell::LaunchActionInfo& info : shell::kLaunchActions) {
    DesktopAction action{std::string(info.id), std::string(info.argument), {}};
    for (std::size_t lang = 0; lang < i18n::kLangCount; ++lang) {
      const std::string_view code = i18n::kLangCodes[lang];
      const std::string locale = lang == 0 ? "" : code == "sr" ? "sr@latin" : std::string(code);
      action.names.emplace_back(locale,
                                shell::launch_action_name(info.action, i18n::kUiTexts[lang]));
    }
    entry.actions.push_back(std::move(action));
  }
  return entry;
}

}  // namespace talven::linux_platform
