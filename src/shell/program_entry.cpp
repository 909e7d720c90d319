#include "shell/program_entry.h"

#include "app_info.h"
#include "i18n/i18n.h"
#include "shell/launch_actions.h"

namespace talven::shell {

ProgramEntry program_entry() {
  ProgramEntry entry;
  entry.file_name = std::string(kAppIdentifier) + ".desktop";
  entry.product_name = std::string(kProductName);
  entry.icon = std::string(kAppIdentifier);
  // Qt's X11 windows take the application name (main_linux.cpp sets it) as their WM_CLASS class.
  entry.wm_class = std::string(kProductName);
  entry.categories = {"Network"};
  for (const LaunchActionInfo& info : kLaunchActions) {
    if (!info.in_launchers) continue;
    LauncherAction action{std::string(info.id), std::string(info.argument), {}};
    // The first language is the default one, named without a code.
    for (std::size_t lang = 0; lang < i18n::kLangCount; ++lang)
      action.names.emplace_back(lang == 0 ? std::string() : std::string(i18n::kLangCodes[lang]),
                                launch_action_name(info.action, i18n::kUiTexts[lang]));
    entry.actions.push_back(std::move(action));
  }
  return entry;
}

}  // namespace talven::shell
