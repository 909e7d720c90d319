#include "update/package_updater.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "i18n/i18n.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/os.h"
#include "shell/app_state.h"
#include "update/manifest.h"

namespace talven::update {

namespace {

using i18n::Text;

std::string text(Text key) { return std::string(i18n::ui_text(key)); }
std::string text(Text key, std::string_view version) {
  return i18n::fill_version(i18n::ui_text(key), version);
}

// What the person can do about a failure. `installing`: the failure came after "Restart now".
Text failure_text(PackageFailureKind kind, bool installing) {
  switch (kind) {
    case PackageFailureKind::NoPackageManager: return Text::update_pkg_no_manager_text;
    case PackageFailureKind::NotAuthorized: return Text::update_pkg_not_authorized_text;
    case PackageFailureKind::BadSignature: return Text::update_pkg_bad_signature_text;
    case PackageFailureKind::NoNetwork: return Text::update_pkg_no_network_text;
    case PackageFailureKind::Locked: return Text::update_pkg_locked_text;
    case PackageFailureKind::Other: break;
  }
  return installing ? Text::update_pkg_failed_text : Text::update_failed_text;
}

std::string_view kind_name(PackageFailureKind kind) {
  switch (kind) {
    case PackageFailureKind::NoPackageManager: return "no package manager";
    case PackageFailureKind::NotAuthorized: return "not authorized";
    case PackageFailureKind::BadSignature: return "bad signature";
    case PackageFailureKind::NoNetwork: return "no network";
    case PackageFailureKind::Locked: return "package manager busy";
    case PackageFailureKind::Other: break;
  }
  return "failed";
}

// A version the question may show: the repository's text reaches a dialog, so it must look like
// a Debian version and be short.
bool plain_version(std::string_view v) {
  if (v.empty() || v.size() > kMaxVersionChars) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '.' || c == '+' || c == '~' || c == '-' || c == ':';
  });
}

}  // namespace

PackageUpdater::PackageUpdater(AppState& state, PackageUpdaterPorts ports, UpdaterHooks hooks,
                               std::string running_version)
    : state_(state), ports_(ports), hooks_(std::move(hooks)), running_(std::move(running_version)) {}

PackageUpdater::~PackageUpdater() {
  std::list<Check> checks;
  {
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
    checks.swap(checks_);
  }
  watcher_.request_stop();
  timer_.request_stop();
  for (Check& check : checks) check.thread.request_stop();
}

void PackageUpdater::start() {
  std::lock_guard lock(threads_mutex_);
  if (stopping_ || watcher_.joinable()) return;
  watcher_ = std::jthread([this](std::stop_token stop) {
    os::set_current_thread_name("talven-upd-watch");
    while (ports_.clock.sleep_for(kWatchEvery, stop)) watch();
  });
  timer_ = std::jthread([this](std::stop_token stop) {
    os::set_current_thread_name("talven-upd-timer");
    do start_update_check(CheckKind::Automatic);
    while (ports_.clock.sleep_for(kCheckEvery, stop));
  });
}

void PackageUpdater::stop() {
  std::lock_guard lock(threads_mutex_);
  stopping_ = true;
  watcher_.request_stop();
  timer_.request_stop();
  for (Check& check : checks_) check.thread.request_stop();
}

void PackageUpdater::start_update_check(CheckKind kind) {
  std::lock_guard lock(threads_mutex_);
  if (stopping_) return;
  checks_.remove_if([](const Check& check) { return check.done->load(); });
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

std::optional<PackageUpdater::Offer> PackageUpdater::offer() const {
  std::lock_guard lock(offer_mutex_);
  return offer_;
}

void PackageUpdater::failed(CheckKind kind, std::string_view prefix,
                            const PackageFailure& failure, const std::stop_token& cancel) {
  hooks_.error_line(std::string(prefix) + std::string(kind_name(failure.kind)) +
                    (failure.detail.empty() ? std::string() : ": " + failure.detail));
  if (kind == CheckKind::Manual && !cancel.stop_requested())
    ports_.dialogs.tell(text(Text::update_failed_title), text(failure_text(failure.kind, false)));
}

bool PackageUpdater::offer_replaced(CheckKind kind) {
  const auto version = ports_.packages.replaced_by();
  if (!version) return false;
  const std::string shown = plain_version(*version) ? *version : running_;
  {
    std::lock_guard lock(offer_mutex_);
    if (kind == CheckKind::Automatic && replaced_offered_ == *version) return true;
    replaced_offered_ = *version;
    offer_ = Offer{shown, std::nullopt};
  }
  hooks_.log("the program was replaced on disk by version " + shown);
  offer_update(kind);
  return true;
}

void PackageUpdater::check_for_update(CheckKind kind, std::stop_token cancel) {
  if (restarting_.load()) return;
  if (const auto why = ports_.packages.not_from_package()) {
    // Said once: every 4 hours the reason is the same.
    if (!unpackaged_said_.exchange(true))
      hooks_.log("updates come with the system's package; this program is not from it: " + *why);
    if (kind == CheckKind::Manual)
      ports_.dialogs.tell(text(Text::update_failed_title), text(Text::update_pkg_unpackaged_text));
    return;
  }
  if (offer_replaced(kind)) return;
  auto found = ports_.packages.find_update(cancel);
  if (const auto* failure = std::get_if<PackageFailure>(&found))
    return failed(kind, "update check failed: ", *failure, cancel);
  const auto& update = std::get<std::optional<PackageUpdate>>(found);
  if (update && !plain_version(update->version))
    return failed(kind, "update check failed: ",
                  {PackageFailureKind::Other, "the package's version is not a version"}, cancel);
  if (!update || !is_newer(update->version, running_)) {
    {
      std::lock_guard lock(offer_mutex_);
      if (offer_ && offer_->install) offer_.reset();
    }
    if (kind == CheckKind::Manual)
      ports_.dialogs.tell(text(Text::update_none_title, running_),
                          text(Text::update_none_text, running_));
    return;
  }
  {
    std::lock_guard lock(offer_mutex_);
    offer_ = Offer{update->version, *update};
  }
  offer_update(kind);
}

bool PackageUpdater::call_too_recent(bool in_call) {
  if (in_call) return true;
  const auto seen = state_.call_seen_at.get();
  if (!seen) return false;
  const MonoTime now = ports_.clock.mono();
  if (now < *seen) return true;  // a clock that went back cannot say how long ago
  return std::chrono::duration_cast<std::chrono::seconds>(now - *seen) < kQuietAfterCall;
}

void PackageUpdater::offer_update(CheckKind kind) {
  const auto pending = offer();
  if (!pending || restarting_.load()) return;
  const bool in_call = hooks_.call_in_progress();
  if (kind == CheckKind::Manual) {
    if (in_call) {
      state_.update_waiting_for_call_end.store(true);
      ports_.dialogs.tell(text(Text::update_ready_title, pending->version),
                          text(Text::update_pkg_in_call_text, pending->version));
    } else {
      ask_restart();
    }
    return;
  }
  if (!call_too_recent(in_call)) return ask_restart();
  if (!state_.update_waiting_for_call_end.exchange(true))
    hooks_.log("update " + pending->version + " ready: asking after the call");
}

void PackageUpdater::watch() {
  if (restarting_.load()) return;
  // A look at the disk is cheap; the package manager is asked only by the checks.
  if (!state_.update_waiting_for_call_end.load() && !state_.update_asking.load() &&
      ports_.packages.not_from_package() == std::nullopt && offer_replaced(CheckKind::Automatic))
    return;
  if (!state_.update_waiting_for_call_end.load()) return;
  if (!offer()) {
    state_.update_waiting_for_call_end.store(false);
    return;
  }
  if (call_too_recent(hooks_.call_in_progress())) return;
  state_.update_waiting_for_call_end.store(false);
  hooks_.log("call over: asking about the update");
  ask_restart();
}

void PackageUpdater::ask_restart(std::stop_token cancel) {
  const auto pending = offer();
  if (!pending || restarting_.load()) return;
  if (state_.update_asking.exchange(true)) return;  // one question at a time
  const bool restart = ports_.dialogs.ask(
      text(Text::update_ready_title, pending->version),
      text(pending->install ? Text::update_pkg_ready_text : Text::update_pkg_replaced_text,
           pending->version),
      text(Text::update_restart), text(Text::update_later));
  if (!restart) {
    // Nothing installs at exit; the next check asks again.
    state_.update_asking.store(false);
    return;
  }
  if (pending->install) {
    // The question stays "open" while installing, so the watcher asks nothing meanwhile.
    if (const auto failure = ports_.packages.install(*pending->install, cancel)) {
      {
        std::lock_guard lock(offer_mutex_);
        offer_.reset();
      }
      state_.update_asking.store(false);
      hooks_.error_line("update rejected: " + std::string(kind_name(failure->kind)) +
                        (failure->detail.empty() ? std::string() : ": " + failure->detail));
      // The person just chose "Restart now": whatever kind of check found the update, they are
      // told why nothing happened.
      if (!cancel.stop_requested())
        ports_.dialogs.tell(text(Text::update_pkg_failed_title, pending->version),
                            text(failure_text(failure->kind, true), pending->version));
      return;
    }
    {
      std::lock_guard lock(offer_mutex_);
      replaced_offered_ = pending->version;
    }
    hooks_.log("installed " + pending->version + " (restart)");
  }
  restarting_.store(true);
  ports_.packages.restart_when_done();
  state_.update_asking.store(false);
  hooks_.log("restarting as " + pending->version);
  // In a session the page ends its call first; the restart follows the exit either way.
  if (state_.session_active.load())
    hooks_.quit_app();
  else
    hooks_.exit(0);
}

}  // namespace talven::update
