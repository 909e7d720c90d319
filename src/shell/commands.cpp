#include "shell/commands.h"

#include "shell/origin.h"

namespace talven::shell {

const std::vector<CommandInfo>& command_table() {
  using enum ArgKind;
  using enum CallerRule;
  static const std::vector<CommandInfo> table = {
      {"app_version", {}, None},
      {"main_show", {}, CheckCaller},
      {"set_title_bar_theme", {{"dark", Boolean}}, CheckCaller},
      {"ui_lang", {{"lang", Text}}, CheckCaller},
      {"capture_start", {{"onFrame", Channel}}, CheckCaller},
      {"capture_stop", {}, CheckCaller},
      {"capture_permit", {}, CheckCaller},
      {"capture_screen", {}, CheckCaller},
      {"capture_hidden_get", {}, CheckCaller},
      {"capture_hidden_set", {{"on", Boolean}}, CheckCaller},
      {"overlay_open", {}, CheckCaller},
      {"overlay_hide", {}, CheckCaller},
      {"overlay_visible_get", {}, CheckCaller},
      {"session_active", {{"on", Boolean}}, CheckCaller},
      {"detect_calls_get", {}, CheckCaller},
      {"detect_calls_set", {{"on", Boolean}}, CheckCaller},
      {"check_updates", {}, CheckCaller},
      {"prompt_choose", {{"choice", Text}}, PromptWindow},
      {"signin_link", {{"value", Text}}, SigninWindow},
  };
  return table;
}

const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& command : command_table())
    if (command.name == name) return &command;
  return nullptr;
}

std::optional<std::string> decode_args(const CommandInfo& command, const Json& args,
                                       const Invocation& invocation, DecodedArgs& out) {
  const auto fail = [&](std::string_view arg, std::string_view problem) {
    return "invalid arguments for command " + std::string(command.name) + ": \"" +
           std::string(arg) + "\" " + std::string(problem);
  };
  for (const ArgInfo& arg : command.args) {
    const std::string key(arg.name);
    if (!args.is_object() || !args.contains(key)) return fail(arg.name, "is missing");
    const Json& value = args.at(key);
    switch (arg.kind) {
      case ArgKind::Boolean:
        if (!value.is_boolean()) return fail(arg.name, "must be a boolean");
        out.values[key] = value;
        break;
      case ArgKind::Text:
        if (!value.is_string()) return fail(arg.name, "must be a string");
        out.values[key] = value;
        break;
      case ArgKind::Channel: {
        auto channel = invocation.open_channel ? invocation.open_channel(value) : nullptr;
        if (!channel) return fail(arg.name, "must be a channel");
        out.channels.emplace(key, std::move(channel));
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_caller(const Invocation& invocation,
                                        const std::vector<std::string>& service_origins) {
  if (invocation.window_label != "main" && invocation.window_label != "overlay") return kNotAllowed;
  const auto url = invocation.page_url ? invocation.page_url() : std::nullopt;
  if (!url || !is_service_url(*url, service_origins)) return kNotAllowed;
  return std::nullopt;
}

}  // namespace talven::shell
