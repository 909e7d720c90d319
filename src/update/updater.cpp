#include "update/updater.h"

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "i18n/i18n.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/http.h"
#include "platform/launcher.h"
#include "platform/os.h"
#include "platform/system.h"
#include "shell/app_state.h"
#include "update/signature.h"

namespace talven::update {

namespace {

using i18n::Text;

const Http::Headers kNoStore = {{"Cache-Control", "no-store"}};

std::string text(Text key) { return std::string(i18n::ui_text(key)); }
std::string text(Text key, std::string_view version) {
  return i18n::fill_version(i18n::ui_text(key), version);
}

// The address of a file in the download folder: the name percent-encoded as one path segment, so
// spaces, "#", "?", "%" and letters of any script reach the server as the name they are.
std::optional<std::string> file_address(const std::string& base, const std::string& name) {
  if (name.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size())), &curl_free);
  if (!escaped) return std::nullopt;
  return base + "/" + escaped.get();
}

// The saved installer's path; none unless it is a file directly inside `folder`. The feed reader
// refuses names that could leave it; this holds whatever name reaches the download.
std::optional<std::filesystem::path> installer_path(const std::filesystem::path& folder,
                                                    const std::string& name) {
  // Built from UTF-8 explicitly: a Windows path from a plain string would use the code page.
  std::filesystem::path path =
      folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
  if (path.parent_path() != folder || path.filename().empty() || path.filename() == "." ||
      path.filename() == "..")
    return std::nullopt;
  return path;
}

}  // namespace

Updater::Updater(AppState& state, UpdaterPorts ports, UpdaterHooks hooks, UpdaterConfig config)
    : state_(state), ports_(ports), hooks_(std::move(hooks)), config_(std::move(config)) {}

Updater::~Updater() {
  std::list<Check> checks;
  {
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
    checks.swap(checks_);
  }
  watcher_.request_stop();
  timer_.request_stop();
  for (Check& check : checks) check.thread.request_stop();
  // jthreads join as they go out of scope.
}

// ---------------------------------------------------------------------------------------------
// Threads

void Updater::start() {
  std::lock_guard lock(threads_mutex_);
  if (stopping_ || watcher_.joinable()) return;
  watcher_ = std::jthread([this](std::stop_token stop) {
    os::set_current_thread_name("talven-upd-watch");
    while (ports_.clock.sleep_for(kWatchEvery, stop)) watch_call_end();
  });
  timer_ = std::jthread([this](std::stop_token stop) {
    os::set_current_thread_name("talven-upd-timer");
    do start_update_check(CheckKind::Automatic);
    while (ports_.clock.sleep_for(kCheckEvery, stop));
  });
}

void Updater::stop() {
  install_at_exit();
  std::lock_guard lock(threads_mutex_);
  stopping_ = true;
  watcher_.request_stop();
  timer_.request_stop();
  for (Check& check : checks_) check.thread.request_stop();
}

void Updater::start_update_check(CheckKind kind) {
  std::lock_guard lock(threads_mutex_);
  if (stopping_) return;
  // Checks that ended are joined here, so the list holds only running ones.
  checks_.remove_if([](const Check& check) { return check.done->load(); });
  // A manual check asked for while one runs joins it: its dialogs answer both requests, so
  // repeated asking (a page script, a double click in the tray) stacks no threads or dialogs.
  if (kind == CheckKind::Manual &&
      std::any_of(checks_.begin(), checks_.end(),
                  [](const Check& check) { return check.kind == CheckKind::Manual; }))
    return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  checks_.push_back({std::jthread([this, kind, done](std::stop_token stop) {
                       os::set_current_thread_name("talven-upd-check");
                       check_for_update(kind, stop);
                       done->store(true);
                     }),
                     done, kind});
}

// ---------------------------------------------------------------------------------------------
// Check

void Updater::check_for_update(CheckKind kind, std::stop_token cancel) {
  const std::string& running = config_.running_version;
  if (state_.pending_update.get()) {
    if (kind == CheckKind::Manual) offer_update(CheckKind::Manual);
    return;
  }
  auto [response, error] =
      ports_.http.get(config_.download_base + "/latest.yml", kNoStore, kMaxFeedBytes, cancel);
  if (!response) return check_failed(kind, error, cancel);
  auto read = read_manifest(response->body);
  if (const auto* failure = std::get_if<std::string>(&read))
    return check_failed(kind, *failure, cancel);
  const UpdateManifest& manifest = std::get<UpdateManifest>(read);

  if (!is_newer(manifest.version, running)) {
    if (kind == CheckKind::Manual)
      ports_.dialogs.tell(text(Text::update_none_title, running),
                          text(Text::update_none_text, running));
    return;
  }
  if (kind == CheckKind::Manual)
    ports_.dialogs.tell(text(Text::update_found_title, manifest.version),
                        text(Text::update_found_text, manifest.version));
  download_and_verify(manifest, kind, std::move(cancel));
}

void Updater::check_failed(CheckKind kind, std::string_view description,
                           const std::stop_token& cancel) {
  hooks_.error_line("update check failed: " + std::string(description));
  // A check cancelled because the program quits tells nobody: the person asked to leave.
  if (kind == CheckKind::Manual && !cancel.stop_requested())
    ports_.dialogs.tell(text(Text::update_failed_title), text(Text::update_failed_text));
}

// ---------------------------------------------------------------------------------------------
// Download and verification

void Updater::rejected(std::string_view reason) {
  hooks_.error_line("update rejected: " + std::string(reason));
}

bool Updater::download_and_verify(const UpdateManifest& manifest, CheckKind kind,
                                  std::stop_token cancel) {
  {
    std::unique_lock serial(download_mutex_);
    // A check that waited for another one's download finds its result instead of fetching the
    // same installer again.
    if (const auto pending = state_.pending_update.get();
        pending && pending->version == manifest.version) {
      serial.unlock();
      offer_update(kind);
      return true;
    }
    const auto temp = ports_.folders.temp();
    if (!temp) {
      rejected("no temporary folder");
      return false;
    }
    const std::filesystem::path folder = *temp / kDownloadFolder;
    const auto installer = installer_path(folder, manifest.installer);
    const auto base = file_address(config_.download_base, manifest.installer);
    if (!installer || !base) {
      rejected(kBadFeed);
      return false;
    }
    auto [signature, error] = ports_.http.get(*base + ".vsig", kNoStore, kMaxFeedBytes, cancel);
    if (!signature) {
      rejected(error);
      return false;
    }

    // An installer left by a quit that kept the update (the installers' --quit) is used when it
    // verifies against the signature just fetched; anything else is downloaded afresh.
    if (auto kept = kept_installer(manifest, *installer, signature->body)) {
      hooks_.log("using the installer kept from before: " + manifest.version);
      *state_.pending_update.lock() = PendingUpdate{manifest.version, *installer, std::move(*kept)};
    } else {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (!std::filesystem::create_directories(folder, ec) && ec) {
        rejected("cannot create " + folder.string() + ": " + ec.message());
        return false;
      }

      const DownloadResult saved = ports_.http.download(*base, kNoStore, *installer,
                                                        config_.max_installer_bytes, cancel, {});
      if (saved.error) {
        rejected(*saved.error);
        return false;
      }
      const Digest digest = sha256_file_hex(*installer);
      if (!digest.hex) {
        rejected(digest.error);
        return false;
      }
      if (!signature_valid(signature->body,
                           signed_message(manifest.version, manifest.installer, *digest.hex),
                           config_.public_key)) {
        std::filesystem::remove(*installer, ec);
        rejected(kBadSignature);
        return false;
      }
      *state_.pending_update.lock() = PendingUpdate{manifest.version, *installer, *digest.hex};
    }
  }
  offer_update(kind);
  return true;
}

std::optional<std::string> Updater::kept_installer(const UpdateManifest& manifest,
                                                   const std::filesystem::path& installer,
                                                   const std::string& signature) const {
  std::error_code ec;
  // Not through a link: the folder is the user's to write, and a link could point anywhere.
  if (!os::is_plain_file(installer)) return std::nullopt;
  // Nothing larger than a download may be, so a huge file is never read through.
  const std::uintmax_t size = std::filesystem::file_size(installer, ec);
  if (ec || size > config_.max_installer_bytes) return std::nullopt;
  Digest digest = sha256_file_hex(installer);
  if (!digest.hex ||
      !signature_valid(signature, signed_message(manifest.version, manifest.installer, *digest.hex),
                       config_.public_key))
    return std::nullopt;
  return std::move(digest.hex);
}

// ---------------------------------------------------------------------------------------------
// The restart question

bool Updater::call_too_recent(bool in_call) {
  if (in_call) return true;
  const auto seen = state_.call_seen_at.get();
  if (!seen) return false;
  const MonoTime now = ports_.clock.mono();
  // A clock that went backwards cannot say how long ago it was: wait.
  if (now < *seen) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *seen) < kQuietAfterCall;
}

void Updater::offer_update(CheckKind kind) {
  const auto pending = state_.pending_update.get();
  if (!pending) return;
  const bool in_call = hooks_.call_in_progress();
  if (kind == CheckKind::Manual) {
    if (in_call) {
      state_.update_waiting_for_call_end.store(true);
      ports_.dialogs.tell(text(Text::update_ready_title, pending->version),
                          text(Text::update_in_call_text, pending->version));
    } else {
      ask_restart();
    }
    return;
  }
  if (!call_too_recent(in_call)) return ask_restart();
  if (!state_.update_waiting_for_call_end.exchange(true))
    hooks_.log("update " + pending->version + " ready: asking after the call");
}

void Updater::watch_call_end() {
  if (!state_.update_waiting_for_call_end.load()) return;
  if (!state_.pending_update.get() || state_.update_launched.load()) {
    state_.update_waiting_for_call_end.store(false);
    return;
  }
  if (call_too_recent(hooks_.call_in_progress())) return;
  state_.update_waiting_for_call_end.store(false);
  hooks_.log("call over: asking about the update");
  ask_restart();
}

void Updater::ask_restart() {
  const auto pending = state_.pending_update.get();
  if (!pending) return;
  if (state_.update_asking.exchange(true)) return;  // one question at a time
  const bool restart = ports_.dialogs.ask(
      text(Text::update_ready_title, pending->version),
      text(Text::update_ready_text, pending->version), text(Text::update_restart),
      text(Text::update_later));
  state_.update_asking.store(false);
  if (!restart) return;  // installs when the program quits
  if (state_.session_active.load()) {
    // The page must end its call first; the installer then starts at exit, with restart.
    state_.restart_after_install.store(true);
    hooks_.quit_app();
    return;
  }
  if (install_update(true)) hooks_.exit(0);
}

// ---------------------------------------------------------------------------------------------
// Installing

bool Updater::install_update(bool restart) {
  if (state_.update_launched.exchange(true)) return true;  // started, or being started
  const auto pending = state_.pending_update.get();
  if (!pending) {
    state_.update_launched.store(false);
    return false;
  }
  std::vector<std::string> arguments{"/S"};
  if (restart) arguments.emplace_back("--force-run");
  // Hashing and starting use one open file, so the bytes that run are the bytes compared here.
  const auto failure = ports_.launcher.start_verified(
      pending->installer, arguments, [&](const ByteReader& read) -> std::optional<std::string> {
        const Digest digest = sha256_hex(read);
        if (!digest.hex) return digest.error;
        if (*digest.hex != pending->digest) return std::string(kInstallerChanged);
        return std::nullopt;
      });
  if (!failure) {
    hooks_.log("installing " + pending->version + " (" + (restart ? "restart" : "on quit") + ")");
    return true;
  }
  rejected(*failure);
  state_.pending_update.take();
  state_.update_launched.store(false);
  return false;
}

void Updater::install_at_exit() {
  const auto pending = state_.pending_update.get();
  if (!pending || state_.update_launched.load()) return;
  if (state_.keep_update_at_exit.load()) {
    hooks_.log("update kept for the next start: " + pending->version);
    return;
  }
  install_update(state_.restart_after_install.load());
}

}  // namespace talven::update
