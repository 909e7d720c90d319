#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "update/manifest.h"

namespace talven {
struct AppState;
class Clock;
class Dialogs;
class Folders;
class Http;
class VerifiedLauncher;
}  // namespace talven

namespace talven::update {

// Only checks the person asked for answer with dialogs; automatic ones are silent.
enum class CheckKind { Manual, Automatic };

inline constexpr std::uint64_t kMaxInstallerBytes = 419'430'400;  // 400 MiB
// The feed and the signature are a few lines; a larger answer is no feed.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;
inline constexpr std::chrono::seconds kCheckEvery{14'400};
inline constexpr std::chrono::seconds kWatchEvery{15};
// The restart question waits this long after a call was last seen: people often rejoin.
inline constexpr std::chrono::seconds kQuietAfterCall{60};
inline constexpr std::string_view kDownloadFolder = "talven-update";
inline constexpr std::string_view kBadSignature = "missing or invalid signature";
inline constexpr std::string_view kInstallerChanged = "installer changed after it was verified";

struct UpdaterPorts {
  Http& http;
  Dialogs& dialogs;
  Clock& clock;
  Folders& folders;
  VerifiedLauncher& launcher;
};

// What the updater asks of the rest of the program.
struct UpdaterHooks {
  // Whether a call is going on; a yes refreshes `AppState::call_seen_at`.
  std::function<bool()> call_in_progress;
  // Quits through the shell's quit-during-a-call path, which ends the session first.
  std::function<void()> quit_app;
  // Ends the event loop with this exit code.
  std::function<void(int)> exit;
  // A line of the diagnostic log.
  std::function<void(std::string_view)> log;
  // A line of the process's standard error stream (without its line feed).
  std::function<void(std::string_view)> error_line;
};

struct UpdaterConfig {
  // Every update address starts with this, e.g. "https://www.talven.app/download".
  std::string download_base;
  std::string running_version;
  // Base64 DER SubjectPublicKeyInfo of the signer's Ed25519 key.
  std::string public_key;
  std::uint64_t max_installer_bytes = kMaxInstallerBytes;
};

// Signed self-updates: the checks, the download and its verification, the restart question
// (never during a call) and the start of the installer. The verified update and the four flags
// live in `AppState`; this object owns the threads.
class Updater {
 public:
  Updater(AppState& state, UpdaterPorts ports, UpdaterHooks hooks, UpdaterConfig config);
  // Cancels what runs and joins every thread.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Start-up: the call-end watcher, then the periodic check (which checks at once).
  void start();
  // Exit requested: installs a pending update not yet started, then asks every thread to end.
  // Thread: UI.
  void stop();

  // Runs one check on a new thread; returns at once. A manual check asked for while another
  // manual one runs joins it instead: no second thread, the running check's dialogs answer it.
  // Automatic checks always run on their own. Thread: any.
  void start_update_check(CheckKind kind);

  // ---- the steps, each on the calling thread ----
  void check_for_update(CheckKind kind, std::stop_token cancel = {});
  // Downloads and verifies the installer of `manifest`; stores it as the pending update and
  // offers it. False when rejected (the standard-error line is written).
  bool download_and_verify(const UpdateManifest& manifest, CheckKind kind,
                           std::stop_token cancel = {});
  void offer_update(CheckKind kind);
  void ask_restart();
  // Starts the pending installer ("/S", with "--force-run" when `restart`); whether it started.
  bool install_update(bool restart);
  // One look of the call-end watcher (after its 15 s sleep).
  void watch_call_end();
  // The exit step: a pending update not yet started is installed now, unless the exit was
  // asked for with the quit option (`AppState::keep_update_at_exit`).
  void install_at_exit();

 private:
  void check_failed(CheckKind kind, std::string_view description, const std::stop_token& cancel);
  void rejected(std::string_view text);
  // The digest of an installer already in the download folder under `installer`: a regular file
  // within the size limit whose signature over this manifest's version and name verifies; none
  // otherwise.
  std::optional<std::string> kept_installer(const UpdateManifest& manifest,
                                            const std::filesystem::path& installer,
                                            const std::string& signature) const;
  // Whether the restart question must wait: a call now, or one seen less than a minute ago.
  bool call_too_recent(bool in_call);

  AppState& state_;
  UpdaterPorts ports_;
  UpdaterHooks hooks_;
  UpdaterConfig config_;
  // Overlapping checks share one download folder; one download and verification at a time, so
  // a second check never truncates the file the first is writing or hashing.
  std::mutex download_mutex_;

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
