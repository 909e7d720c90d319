/*
 * Keeps the commands a page can call and decides whether and how a call gets through. App's
 * constructor fills the table, its own commands first and then the modules' ones. refuse_caller
 * judges the calling window and its page, and decode_args checks the JSON arguments against the
 * command's declared list and fills a DecodedArgs. Handlers then read that by name, with getters
 * that fall back to an empty value instead of failing.
 */
#include "shell/commands.h"

#include <cmath>
#include <cstdint>

#include "diag/panic.h"
#include "shell/origin.h"
#include "shell/window_labels.h"

namespace talven::shell {

// A missing or non-boolean value reads as false, so a handler cannot tell an omitted optional flag
// from one sent as false.
bool DecodedArgs::flag(std::string_view name) const {
  const auto it = values.find(std::string(name));
  return it != values.end() && it->is_boolean() && it->get<bool>();
}

std::string DecodedArgs::text(std::string_view name) const {
  const auto it = values.find(std::string(name));
  return it != values.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::shared_ptr<PageChannel> DecodedArgs::channel(std::string_view name) const {
  const auto it = channels.find(name);
  return it == channels.end() ? nullptr : it->second;
}

// Relies on decode_args storing integers as unsigned, even when the page sent 3.0; a signed or
// floating value here would read as absent.
std::optional<std::uint64_t> DecodedArgs::integer(std::string_view name) const {
  const auto it = values.find(std::string(name));
  if (it == values.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

void CommandTable::add(CommandInfo command) {
  // find returns the first match, so a second entry of the same name could never be reached.
  if (find(command.name) != nullptr)
    diag::panic("command registered twice: " + std::string(command.name));
  commands_.push_back(std::move(command));
}

const CommandInfo* CommandTable::find(std::string_view name) const {
  for (const CommandInfo& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

CommandHandler not_available(std::string_view name) {
  // The text is built now and owned by the handler, because the view behind name may be gone when
  // the handler runs.
  return [text = std::string(name) + " is not available in this version"](
             const Invocation&, const DecodedArgs&) { return CommandResult::failure(text); };
}

std::optional<std::string> decode_args(const CommandInfo& command, const Json& args,
                                       const Invocation& invocation, DecodedArgs& out) {
  const auto fail = [&](std::string_view arg, std::string_view problem) {
    return "invalid arguments for command " + std::string(command.name) + ": \"" +
           std::string(arg) + "\" " + std::string(problem);
  };
  // Only declared arguments are looked at: extra keys are ignored, and a command without arguments
  // accepts any JSON. On failure, out may already hold the earlier arguments.
  for (const ArgInfo& arg : command.args) {
    const std::string key(arg.name);
    const auto it = args.is_object() ? args.find(key) : args.end();
    // For an optional argument, null counts as absent; for a required one it goes on to the kind's
    // own check.
    if (arg.optional && (!args.is_object() || it == args.end() || it->is_null())) continue;
    if (!args.is_object() || it == args.end()) return fail(arg.name, "is missing");
    const Json& value = *it;
    switch (arg.kind) {
      case ArgKind::Boolean:
        if (!value.is_boolean()) return fail(arg.name, "must be a boolean");
        out.values[key] = value;
        break;
      case ArgKind::Text:
        if (!value.is_string()) return fail(arg.name, "must be a string");
        out.values[key] = value;
        break;
      case ArgKind::Integer: {
        // 2^53: beyond it a page's number is no longer exact, so no page can mean it.
        constexpr std::uint64_t kLargest = std::uint64_t{1} << 53;
        // Accepts 3 and 3.0 but not -1 or 3.5. The upper bound on floats must hold before the cast
        // below, since converting an out-of-range double is undefined.
        const bool whole = value.is_number_unsigned() ||
                           (value.is_number_integer() && value.get<std::int64_t>() >= 0) ||
                           (value.is_number_float() && value.get<double>() >= 0 &&
                            value.get<double>() <= static_cast<double>(kLargest) &&
                            value.get<double>() == std::floor(value.get<double>()));
        if (!whole) return fail(arg.name, "must be a whole number");
        const auto number = value.is_number_float()
                                ? static_cast<std::uint64_t>(value.get<double>())
                                : value.get<std::uint64_t>();
        // Catches integers sent as such: 2^53 passes, 2^53 + 1 does not.
        if (number > kLargest) return fail(arg.name, "must be a whole number");
        out.values[key] = number;
        break;
      }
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
  if (invocation.window_label != kMainWindow && invocation.window_label != kOverlayWindow)
    return kNotAllowed;
  // A page whose address cannot be told is refused like a foreign one.
  const auto url = invocation.page_url ? invocation.page_url() : std::nullopt;
  if (!url || !is_service_url(*url, service_origins)) return kNotAllowed;
  return std::nullopt;
}

// An empty result lets the command go ahead; otherwise the result is the finished reply.
std::optional<CommandResult> refuse_caller(const CommandInfo& command, const Invocation& invocation,
                                           const std::vector<std::string>& service_origins) {
  switch (command.caller) {
    case CallerRule::None:
      return std::nullopt;
    case CallerRule::CheckCaller:
      if (auto refused = check_caller(invocation, service_origins))
        return CommandResult::failure(*refused);
      return std::nullopt;
    case CallerRule::PromptWindow:
      if (invocation.window_label != kPromptWindow) return CommandResult::failure(kNotAllowed);
      return std::nullopt;
    case CallerRule::SigninWindow:
      // A successful false, the same answer signin_link gives for a link it does not accept.
      if (invocation.window_label != kSigninWindow) return CommandResult::success(false);
      return std::nullopt;
  }
  // Reached only by a value outside the listed rules, which is refused.
  return CommandResult::failure(kNotAllowed);
}

}  // namespace talven::shell
