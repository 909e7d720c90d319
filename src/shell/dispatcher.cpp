#include "shell/dispatcher.h"

#include "shell/app.h"
#include "shell/policy.h"

namespace talven::shell {

void Dispatcher::dispatch(const std::string& command, const Json& args,
                          const std::string& page_url, Invocation invocation,
                          std::function<void(CommandResult)> reply) {
  const CommandInfo* info = find_command(command);
  if (info == nullptr) {
    reply(CommandResult::failure("unknown command: " + command));
    return;
  }
  if (!is_granted(invocation.window_label, page_url, allow_permission(command),
                  app_.config().service_origins)) {
    // The framework's own refusal; it says "not allowed" like the command guard so that pages
    // handle both the same way.
    reply(CommandResult::failure(std::string(kNotAllowed) + ": " + command +
                                 " is not permitted for this page"));
    return;
  }
  auto decoded = std::make_shared<DecodedArgs>();
  if (auto error = decode_args(*info, args, invocation, *decoded)) {
    reply(CommandResult::failure(*error));
    return;
  }
  app_.workers().post([this, info, decoded, invocation = std::move(invocation),
                       reply = std::move(reply)] {
    reply(app_.run_command(*info, invocation, *decoded));
  });
}

bool Dispatcher::may(const std::string& window_label, const std::string& page_url,
                     const std::string& permission) const {
  return is_granted(window_label, page_url, permission, app_.config().service_origins);
}

}  // namespace talven::shell
