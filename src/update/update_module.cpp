#include "update/update_module.h"

#include "shell/commands.h"

namespace talven::update {

void UpdateModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  commands.add({"check_updates", {}, CallerRule::CheckCaller, Pool::Worker,
                not_available("check_updates")});
}

}  // namespace talven::update
