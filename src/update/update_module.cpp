#include "update/update_module.h"

#include <iostream>
#include <string>

#include "diag/diag.h"
#include "platform/ui_thread.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "update_key.h"

namespace talven::update {

UpdateModule::UpdateModule(shell::App& app, VerifiedLauncher& launcher,
                           std::function<bool()> call_in_progress, PackageUpdates* packages) {
  UpdaterHooks hooks;
  hooks.call_in_progress = std::move(call_in_progress);
  hooks.quit_app = [&app] { app.quit_app(); };
  hooks.exit = [&app](int code) { app.ports().loop.request_exit(code); };
  hooks.log = [](std::string_view line) { diag::log(line); };
  hooks.error_line = [](std::string_view line) {
    std::cerr << (std::string(line) + "\n") << std::flush;  // one write: lines never interleave
  };
  if (packages) {
    package_updater_ = std::make_unique<PackageUpdater>(
        app.state(), PackageUpdaterPorts{*packages, app.ports().dialogs, app.ports().clock},
        std::move(hooks), app.config().version);
    return;
  }
  UpdaterConfig config;
  config.download_base = app.config().service_origins.front() + "/download";
  config.running_version = app.config().version;
  config.public_key = build::kUpdatePublicKey;
  updater_ =
      std::make_unique<Updater>(app.state(),
                                UpdaterPorts{app.ports().http, app.ports().dialogs,
                                             app.ports().clock, app.ports().folders, launcher},
                                std::move(hooks), std::move(config));
}

void UpdateModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  // Success here means the request was passed on, not that an update exists: the outcome reaches
  // the person through dialogs.
  commands.add({"check_updates",
                {},
                CallerRule::CheckCaller,
                Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  check_now_manual();
                  return CommandResult::success();
                }});
}

void UpdateModule::start() {
  if (package_updater_) return package_updater_->start();
  updater_->start();
}

void UpdateModule::stop() {
  if (package_updater_) return package_updater_->stop();
  updater_->stop();
}

void UpdateModule::check_now_manual() {
  if (package_updater_) return package_updater_->start_update_check(CheckKind::Manual);
  updater_->start_update_check(CheckKind::Manual);
}

}  // namespace talven::update
