#pragma once
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/package_updates.h"
#include "update/updater.h"

namespace talven {
struct AppState;
class Clock;
class Dialogs;
}  // namespace talven

namespace talven::update {

struct PackageUpdaterPorts {
  PackageUpdates& packages;
  Dialogs& dialogs;
  Clock& clock;
};

// Updates of a program installed from the system's package: the system's package manager finds
// and installs them, from the repository the package brought and with the system's own
// authorization, so nothing is downloaded or started by the program itself. The checks keep the
// self-updater's times (at start, every 4 hours, and when the person asks) and its call rule:
// the restart question never comes during a call or within a minute after one. "Restart now"
// installs, then the program starts again as the new version; "Later" installs nothing and the
// next check asks again. When another package manager replaced the program on disk, it asks once
// to restart into that version.
class PackageUpdater {
 public:
  PackageUpdater(AppState& state, PackageUpdaterPorts ports, UpdaterHooks hooks,
                 std::string running_version);
  // Cancels what runs and joins every thread.
  ~PackageUpdater();
  PackageUpdater(const PackageUpdater&) = delete;
  PackageUpdater& operator=(const PackageUpdater&) = delete;

  // Start-up: the watcher (call end, replaced program), then the periodic check.
  void start();
  // Exit requested: every thread is asked to end. Nothing installs at exit: an install needs the
  // person's authorization, which is asked for only when they chose "Restart now".
  void stop();
  // Runs one check on a new thread; a manual check asked for while another manual one runs joins
  // it. Thread: any.
  void start_update_check(CheckKind kind);

  // ---- the steps, each on the calling thread ----
  void check_for_update(CheckKind kind, std::stop_token cancel = {});
  void offer_update(CheckKind kind);
  // Shows the restart question and acts on the answer.
  void ask_restart(std::stop_token cancel = {});
  // One look of the watcher (after its 15 s sleep).
  void watch();

 private:
  // What the question offers: a version to install, or one already installed by someone else.
  struct Offer {
    std::string version;
    std::optional<PackageUpdate> install;
  };
  std::optional<Offer> offer() const;
  bool call_too_recent(bool in_call);
  void failed(CheckKind kind, std::string_view prefix, const PackageFailure& failure,
              const std::stop_token& cancel);
  // The replaced program, offered once for each version (a manual check offers it again).
  bool offer_replaced(CheckKind kind);

  AppState& state_;
  PackageUpdaterPorts ports_;
  UpdaterHooks hooks_;
  std::string running_;

  mutable std::mutex offer_mutex_;
  std::optional<Offer> offer_;
  std::string replaced_offered_;  // under offer_mutex_
  std::atomic<bool> unpackaged_said_{false};
  // Set once the restart into a new version was asked for: nothing more is offered.
  std::atomic<bool> restarting_{false};

  struct Check {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    CheckKind kind;
  };
  std::mutex threads_mutex_;
  bool stopping_ = false;
  std::list<Check> checks_;
  std::jthread watcher_;
  std::jthread timer_;
};

}  // namespace talven::update
