#pragma once
#include "shell/module.h"

namespace talven::update {

// Signed self-updates: the periodic and manual checks, the download and its verification, and
// the restart once no call is going on.
class UpdateModule final : public shell::Module {
 public:
  void register_commands(shell::CommandTable& commands) override;
};

}  // namespace talven::update
