#pragma once
#include <functional>
#include <string>

#include "shell/commands.h"

namespace talven::shell {

class App;

// Runs one page call: the access policy first (window, page URL at the call, permission), then
// argument decoding, then the command as a task on the worker pool. Nothing runs on the UI
// thread but the two checks.
class Dispatcher {
 public:
  explicit Dispatcher(App& app) : app_(app) {}

  // Thread: UI (where the call arrives). `reply` runs on a worker thread, or at once when the
  // call is refused before the command runs.
  void dispatch(const std::string& command, const Json& args, const std::string& page_url,
                Invocation invocation, std::function<void(CommandResult)> reply);

  // Whether the page may use a page-API operation that is not a command.
  bool may(const std::string& window_label, const std::string& page_url,
           const std::string& permission) const;

 private:
  App& app_;
};

}  // namespace talven::shell
