#pragma once
#include <memory>
#include <vector>

#include "shell/module.h"

namespace talven::shell {
class App;
}

namespace talven {

// The program's subsystems, in start-up order: call audio, screen, calls, overlay, updates.
std::vector<std::unique_ptr<shell::Module>> subsystem_modules(shell::App& app);

}  // namespace talven
