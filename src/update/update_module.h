#pragma once
#include <functional>
#include <memory>

#include "shell/module.h"
#include "update/package_updater.h"
#include "update/updater.h"

namespace talven {
class PackageUpdates;
class VerifiedLauncher;
}
namespace talven::shell {
class App;
}

namespace talven::update {

// Signed self-updates: the periodic and manual checks, the download and its verification, and
// the restart once no call is going on.
class UpdateModule final : public shell::Module {
 public:
  // `call_in_progress` answers whether a call is going on (and refreshes when one was seen).
  // With `packages`, the system's package manager finds and installs the updates and nothing is
  // downloaded; without, the signed installers of the download folder update the program.
  UpdateModule(shell::App& app, VerifiedLauncher& launcher, std::function<bool()> call_in_progress,
               PackageUpdates* packages = nullptr);
  void register_commands(shell::CommandTable& commands) override;
  // Start-up: the call-end watcher, then the periodic check.
  void start() override;
  // Exit requested: a pending update is installed now, then the threads are told to end.
  void stop() override;

  // A check the person asked for (the tray's "Check for updates..."). Thread: any; returns at
  // once, the check runs on its own thread, or joins the manual check already running.
  void check_now_manual();

  Updater& updater() { return *updater_; }

 private:
  std::unique_ptr<Updater> updater_;
  // Set instead of `updater_` when the system's packages bring the updates.
  std::unique_ptr<PackageUpdater> package_updater_;
};

}  // namespace talven::update
