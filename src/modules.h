#pragma once
#include <memory>
#include <vector>

#include "shell/module.h"

namespace talven::shell {
class App;
}

namespace talven {

class AudioSystem;
class PackageUpdates;
class Recorders;
class Screens;
class VerifiedLauncher;
class WindowList;

// What the subsystems reach of the system beyond the shell's own ports.
struct SubsystemPorts {
  WindowList& windows;
  AudioSystem& audio;
  // Starts verified installers.
  VerifiedLauncher& launcher;
  Screens& screens;
  // The programs recording from input devices, for the call detector.
  Recorders& recorders;
  // The system's package manager, where it delivers the updates (Linux); none where the
  // program updates itself with its signed installers (Windows).
  PackageUpdates* packages = nullptr;
};

// The program's subsystems, in start-up order: call audio, screen, calls, overlay, updates.
std::vector<std::unique_ptr<shell::Module>> subsystem_modules(shell::App& app,
                                                              const SubsystemPorts& ports);

}  // namespace talven
