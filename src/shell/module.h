#pragma once

namespace talven::shell {

class CommandTable;

// One subsystem of the program: it owns its threads and their stop signals, and brings its
// commands. `App` builds the modules in start-up order and calls them; it knows no command.
class Module {
 public:
  virtual ~Module() = default;
  // Adds the module's commands, each with its handler and pool. Runs once, before any page.
  virtual void register_commands(CommandTable& commands) = 0;
  // The module's start-up step. Thread: UI; after the main window and the start-up link.
  virtual void start() {}
  // The exit was requested: ask background threads to stop. Thread: UI.
  virtual void stop() {}
};

}  // namespace talven::shell
