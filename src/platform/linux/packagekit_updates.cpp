/*
 * Updates a packaged program through PackageKit on the system D-Bus. The constructor settles once
 * whether the running executable belongs to the package. find_update refreshes the package lists
 * and looks for a newer version, and install takes the id it returned. Both go through
 * run_transaction, which gathers the signals of one transaction into an Outcome; outcome_failure
 * then turns that into a PackageFailure or none. After an upgrade replaced_by compares the running
 * file with the one on disk and reads the new version from dpkg's records, and
 * replace_process_with starts a program file in place of this process.
 */
#include "platform/linux/packagekit_updates.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stop_token>
#include <system_error>

namespace talven::linux_platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";

// PkErrorEnum values.
enum : std::uint32_t {
  kErrNoNetwork = 2,
  kErrGpgFailure = 5,
  kErrTransactionCancelled = 17,
  kErrCannotGetLock = 26,
  kErrBadGpgSignature = 30,
  kErrMissingGpgSignature = 31,
  kErrRepoNotAvailable = 37,
  kErrNotAuthorized = 48,
  kErrCannotInstallRepoUnsigned = 50,
  kErrCannotUpdateRepoUnsigned = 51,
  kErrCannotFetchSources = 64,
  kErrLockRequired = 67,
};
// PkExitEnum values.
enum : std::uint32_t { kExitSuccess = 1, kExitKeyRequired = 4, kExitNeedUntrusted = 8 };
// Bit fields: PK_FILTER_ENUM_NONE and PK_TRANSACTION_FLAG_ENUM_ONLY_TRUSTED.
constexpr std::uint64_t kFilterNone = 1ULL << 1;
// PackageKit numbers flags by bit position, so enum value 1 travels as 1 << 1 = 2. The type must
// stay 64 bits wide, because g_variant_new reads a "t" from its variable arguments as exactly
// that.
constexpr std::uint64_t kOnlyTrusted = 1ULL << 1;

// unique_ptr does not call its deleter for a null pointer, so an Error may wrap the untouched null
// GError of a call that succeeded.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using Bus = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Cancellable = std::unique_ptr<GCancellable, ObjectUnref>;

// Works on a copy because stripping rewrites the message in place, and the caller's error is
// const. The strip removes the prefix in which GDBus encodes the remote error's name, so people
// see only the service's own words.
std::string error_text(const GError* error) {
  if (error == nullptr) return "unknown error";
  Error copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether `text` holds `address` as a whole address: what follows it ends it or goes on as its
// path, so ".../apt" is not found in ".../apt2".
bool names_address(std::string_view text, std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  // An empty address would be found at every position, so it must match nothing.
  if (address.empty()) return false;
  // A rejected match does not end the search. For the address "host/apt" in "host/apt2 host/apt",
  // the match at 0 is followed by '2' and is passed over; the one at 10 ends at the text's end,
  // 18, and counts.
  for (auto at = text.find(address); at != std::string_view::npos;
       at = text.find(address, at + 1)) {
    const auto next = at + address.size();
    if (next == text.size() || std::string_view(" \t\r\n/'\"").find(text[next]) != std::string_view::npos)
      return true;
  }
  return false;
}

// Folds ASCII letters only, whatever the locale; the bytes of UTF-8 sequences pass through
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A D-Bus error of a call: no PackageKit when the name has no owner and cannot be started.
PackageFailure call_failure(const GError* error) {
  // Stays empty for an error raised on this side, such as a timeout. None of the name tests below
  // then match and the failure is Other.
  std::string name;
  if (error != nullptr && g_dbus_error_is_remote_error(error)) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    if (remote != nullptr) name = remote;
    g_free(remote);
  }
  const std::string text = error_text(error);
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name == "org.freedesktop.DBus.Error.Spawn.ServiceNotFound" ||
      name == "org.freedesktop.DBus.Error.Spawn.ExecFailed")
    return {PackageFailureKind::NoPackageManager, "PackageKit is not on the system bus: " + text};
  // Matched by part of the name, since the services that refuse a call put their own prefix before
  // these words.
  if (contains(name, "RefusedByPolicy") || contains(name, "NotAuthorized") ||
      contains(name, "PermissionDenied"))
    return {PackageFailureKind::NotAuthorized, text};
  if (name == "org.freedesktop.DBus.Error.AccessDenied")
    return {PackageFailureKind::NotAuthorized, text};
  return {PackageFailureKind::Other, text.empty() ? std::string("PackageKit failed") : text};
}

// D-Bus calls take a gint of milliseconds. The cap of a day is 86,400,000, well below the
// 2,147,483,647 a gint holds, so a very long setting cannot overflow into a negative number.
gint timeout_ms(std::chrono::milliseconds timeout) {
  return static_cast<gint>(std::min<long long>(timeout.count(), 24LL * 3600 * 1000));
}

// What one transaction said.
struct Outcome {
  // Set by Finished or by Destroy. When only Destroy came, `exit` is still 0, which is not
  // kExitSuccess, so outcome_failure reports a failure.
  bool finished = false;
  std::uint32_t exit = 0;
  std::optional<std::uint32_t> error_code;
  std::string error_details;
  // (info, package id) of every Package signal.
  std::vector<std::pair<std::uint32_t, std::string>> packages;
};

// Runs one PackageKit transaction: creates it, gives it its hints, calls `method` with
// `arguments` (a floating tuple, consumed) and waits for its Finished signal. The waiting runs on
// a main context of its own, so any thread may call this.
std::variant<Outcome, PackageFailure> run_transaction(const char* method, GVariant* arguments,
                                                      bool interactive,
                                                      std::chrono::milliseconds timeout,
                                                      const std::stop_token& stop) {
  // Turns the floating reference into one held here. The call further down then takes its own
  // reference, and the arguments are released once on every way out, also when the method is never
  // reached.
  g_variant_ref_sink(arguments);
  struct ArgumentsUnref {
    GVariant* v;
    ~ArgumentsUnref() { g_variant_unref(v); }
  } held{arguments};
  Cancellable cancel(g_cancellable_new());
  // Declared after `cancel`, so it is destroyed first and cannot touch a freed object. If stop was
  // already requested, the callback runs right here, and the calls that take the cancellable fail
  // instead of waiting.
  std::stop_callback on_stop(stop, [c = cancel.get()] { g_cancellable_cancel(c); });

  GError* raw = nullptr;
  Bus bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancel.get(), &raw));
  Error bus_error(raw);
  if (!bus) return PackageFailure{PackageFailureKind::NoPackageManager,
                                  "no system bus: " + error_text(bus_error.get())};
  // The shared connection would otherwise end the whole program (SIGTERM) when the system bus
  // goes away, say while the system's D-Bus restarts; a lost bus is a failed check instead.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  // The connection is shared by the whole process, so it may have been lost before this
  // transaction began.
  if (g_dbus_connection_is_closed(bus.get()))
    return PackageFailure{PackageFailureKind::NoPackageManager, "the system bus is closed"};

  std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
  // GDBus delivers a signal to the context that was the thread's default when the subscription was
  // made, so this must come before the subscribe. Otherwise the handler would wait on a context
  // that the loop below does not run.
  g_main_context_push_thread_default(context.get());
  struct Pop {
    GMainContext* c;
    ~Pop() {
      // Signal callbacks may still be queued; they see `outcome` only while it lives.
      while (g_main_context_iteration(c, FALSE)) {
      }
      g_main_context_pop_thread_default(c);
    }
  };
  Outcome outcome;
  std::optional<PackageFailure> failure;
  guint subscription = 0;
  {
    Pop pop{context.get()};
    raw = nullptr;
    // Creation has its own limit of 30 seconds, whatever `timeout` is. The reply is the object
    // path of the new transaction, to which the later calls and the subscription are addressed.
    GVariant* created = g_dbus_connection_call_sync(
        bus.get(), kService, kPath, "org.freedesktop.PackageKit", "CreateTransaction", nullptr,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30'000, cancel.get(), &raw);
    Error create_error(raw);
    if (created == nullptr) return call_failure(create_error.get());
    const gchar* object = nullptr;
    // "&o" lends a pointer into `created`, so the path is copied before the unref.
    g_variant_get(created, "(&o)", &object);
    const std::string transaction = object;
    g_variant_unref(created);

    // Subscribed before the method is called: a short transaction could otherwise send Finished
    // before anyone listens, and the wait would run to its deadline. The object path filter keeps
    // out the signals of other programs' transactions.
    subscription = g_dbus_connection_signal_subscribe(
        bus.get(), kService, kTransaction, nullptr, transaction.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant* parameters, gpointer data) {
          // Runs on the waiting thread, inside an iteration of `context`, so `outcome` needs no
          // lock. Each signal's type is checked first, because g_variant_get requires a matching
          // format.
          auto* o = static_cast<Outcome*>(data);
          const std::string_view name = signal;
          if (name == "Finished" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 runtime = 0;
            g_variant_get(parameters, "(uu)", &o->exit, &runtime);
            o->finished = true;
          } else if (name == "ErrorCode" &&
                     g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 code = 0;
            const gchar* details = nullptr;
            g_variant_get(parameters, "(u&s)", &code, &details);
            // The first error is the cause; later ones follow from it.
            if (!o->error_code) {
              o->error_code = code;
              o->error_details = details != nullptr ? details : "";
            }
          } else if (name == "Package" &&
                     g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uss)"))) {
            guint32 info = 0;
            const gchar* id = nullptr;
            const gchar* summary = nullptr;
            g_variant_get(parameters, "(u&s&s)", &info, &id, &summary);
            if (id != nullptr) o->packages.emplace_back(info, id);
          } else if (name == "Destroy") {
            // The transaction object is gone and no Finished can follow. An exit code received
            // earlier is kept.
            o->finished = true;
          }
        },
        &outcome, nullptr);

    // Makes one blocking call on the transaction and stores the reason in `failure` when it fails.
    // Signals that arrive meanwhile stay queued on `context` until the loop iterates it.
    auto call = [&](const char* name, GVariant* args) -> bool {
      GError* e = nullptr;
      GVariant* reply =
          g_dbus_connection_call_sync(bus.get(), kService, transaction.c_str(), kTransaction,
                                      name, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                      timeout_ms(timeout), cancel.get(), &e);
      Error owned(e);
      if (reply == nullptr) {
        // Cancellation is asked first, since a cancelled call also comes back as a GError and
        // would otherwise be reported in GLib's words.
        failure = g_cancellable_is_cancelled(cancel.get())
                      ? PackageFailure{PackageFailureKind::Other, "cancelled"}
                      : call_failure(owned.get());
        return false;
      }
      g_variant_unref(reply);
      return true;
    };
    const char* hints[] = {interactive ? "interactive=true" : "interactive=false",
                           "background=false", nullptr};
    // The hints must reach the transaction before its method starts the work; if they fail, the
    // method is not called.
    if (call("SetHints", g_variant_new("(^as)", hints)) &&
        call(method, arguments)) {
      // The time starts only when the method call has returned, and each call before it had the
      // same limit of its own. `timeout` thus bounds each step, not the sum of them.
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!outcome.finished && !g_cancellable_is_cancelled(cancel.get()) &&
             !g_dbus_connection_is_closed(bus.get()) &&
             std::chrono::steady_clock::now() < deadline) {
        // A blocking iteration returns only when some source is ready. This one-shot source wakes
        // it after 100 ms, so a cancel request, a closed bus or the deadline is noticed within
        // about that time even when PackageKit is silent. A signal ends the iteration sooner, and
        // the unused source is then destroyed.
        GSource* tick = g_timeout_source_new(100);
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context.get());
        g_main_context_iteration(context.get(), TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
      }
      if (!outcome.finished && g_dbus_connection_is_closed(bus.get())) {
        // Nothing more can come: PackageKit's Finished would have come over this bus.
        failure = PackageFailure{PackageFailureKind::NoPackageManager,
                                 "the system bus closed during the transaction"};
      } else if (!outcome.finished) {
        failure = PackageFailure{PackageFailureKind::Other,
                                 g_cancellable_is_cancelled(cancel.get())
                                     ? "cancelled"
                                     : "PackageKit did not finish in time"};
        // Nothing is left waiting on the person or the network for a program gone.
        g_dbus_connection_call(bus.get(), kService, transaction.c_str(), kTransaction, "Cancel",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                               nullptr);
      }
    }
    // Must precede the end of the block: no new signals are taken, then Pop runs what is still
    // queued, and only later does `outcome` go out of scope.
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  }
  if (failure) return *failure;
  return outcome;
}

// The failure of a finished transaction; none when it succeeded.
std::optional<PackageFailure> outcome_failure(const Outcome& outcome,
                                             std::string_view repository) {
  // An error code counts as a failure even beside a successful exit, and it is preferred to the
  // exit code below because it tells the cause.
  if (outcome.exit == kExitSuccess && !outcome.error_code) return std::nullopt;
  if (outcome.error_code)
    return PackageFailure{
        packagekit_failure_kind(*outcome.error_code, outcome.error_details, repository),
        outcome.error_details};
  if (outcome.exit == kExitNeedUntrusted || outcome.exit == kExitKeyRequired)
    return PackageFailure{PackageFailureKind::BadSignature, "the package is not trusted"};
  return PackageFailure{PackageFailureKind::Other,
                        "PackageKit ended with exit code " + std::to_string(outcome.exit)};
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// Returns at most the first `limit` bytes. A shorter file sets the stream's fail state on read,
// but gcount still tells how much arrived; none means that the file could not be opened.
std::optional<std::string> read_text(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

// Walks the stanzas of dpkg's status text, filling `record` for each and returning it when the
// stanza that named `package` ends. Status and Version count only below their stanza's Package
// line, which clears the record.
std::optional<DpkgRecord> dpkg_record(std::string_view text, std::string_view package) {
  DpkgRecord record;
  bool mine = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // A blank line ends a stanza. Testing this first also guarantees that line.front() below has a
    // character to read.
    if (trimmed(line).empty()) {
      if (mine) return record;
      record = {};
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;  // a continuation
    // Only the first colon separates, so "Version: 1:2.0" keeps its epoch and gives "1:2.0".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view field = line.substr(0, colon);
    const std::string value = trimmed(line.substr(colon + 1));
    if (field == "Package") {
      if (mine) return record;  // a stanza without its blank line: the next one begins
      mine = value == package;
      record = {};
    } else if (field == "Status") {
      record.status = value;
    } else if (field == "Version") {
      record.version = value;
    }
  }
  // Reached when the wanted stanza is the last one and the text has no newline after it.
  if (mine) return record;
  return std::nullopt;
}

std::optional<PackageId> parse_package_id(std::string_view id) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto semicolon = id.find(';', start);
    fields.push_back(id.substr(start, semicolon == std::string_view::npos ? std::string_view::npos
                                                                          : semicolon - start));
    if (semicolon == std::string_view::npos) break;
    start = semicolon + 1;
  }
  // An id is name;version;architecture;data, and the last two may be empty: "foo;1.2;;" gives four
  // fields and is accepted, while "foo;1.2;amd64" gives three and is not.
  if (fields.size() != 4 || fields[0].empty() || fields[1].empty()) return std::nullopt;
  return PackageId{std::string(fields[0]), std::string(fields[1])};
}

PackageFailureKind packagekit_failure_kind(std::uint32_t code, std::string_view details,
                                           std::string_view repository) {
  // apt reports every source of the system in one refresh: a signature failure is ours only
  // when it names our repository's address. One of another source (an expired key of some
  // third-party repository) is not something a new TALVEN key would mend.
  const std::string folded = lower(details);
  // Both sides are folded, so an address written in other letter case still matches.
  const std::string ours = lower(repository);
  const bool names_ours = names_address(folded, ours);
  const bool names_any = contains(folded, "://");
  switch (code) {
    case kErrNotAuthorized: return PackageFailureKind::NotAuthorized;
    case kErrGpgFailure:
    case kErrBadGpgSignature:
    case kErrMissingGpgSignature:
    case kErrCannotInstallRepoUnsigned:
    case kErrCannotUpdateRepoUnsigned:
      // Without an address it is the one package the transaction was about: ours.
      return names_ours || !names_any ? PackageFailureKind::BadSignature
                                      : PackageFailureKind::Other;
    case kErrCannotGetLock:
    case kErrLockRequired: return PackageFailureKind::Locked;
    case kErrNoNetwork:
    case kErrRepoNotAvailable:
    case kErrCannotFetchSources:
      // apt reports a repository whose signature fails as a source it could not fetch.
      if (names_ours && (contains(folded, "no_pubkey") || contains(folded, "signature") ||
                         contains(folded, "not signed") || contains(folded, "expkeysig") ||
                         contains(folded, "badsig")))
        return PackageFailureKind::BadSignature;
      // A fetch error that names another source, or names ours without a word about signatures, is
      // taken as a network failure.
      return PackageFailureKind::NoNetwork;
    case kErrTransactionCancelled:
    default: break;
  }
  return PackageFailureKind::Other;
}

PackageKitUpdates::PackageKitUpdates(Settings settings) : settings_(std::move(settings)) {
  std::error_code ec;
  // The link is read once and the verdict kept. When the file is later replaced, Linux shows the
  // link with " (deleted)" after the path, and this comparison would no longer hold for a program
  // that did come from the package.
  fs::path running = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    not_packaged_ = "cannot name this program: " + ec.message();
    return;
  }
  if (running != settings_.program) {
    not_packaged_ = running.string() + " is not " + settings_.program.string();
    return;
  }
  const fs::path list = settings_.dpkg_admin / "info" / (settings_.package + ".list");
  const auto files = read_text(list, 16 << 20);
  if (!files) {
    not_packaged_ = "the package " + settings_.package + " is not installed (no " +
                    list.string() + ")";
    return;
  }
  // dpkg lists one path a line. Whole lines are compared, so a longer path that merely begins with
  // the program's does not count.
  std::istringstream lines(*files);
  for (std::string line; std::getline(lines, line);)
    if (line == settings_.program.string()) return;
  not_packaged_ = settings_.program.string() + " is not a file of the package " + settings_.package;
}

std::optional<std::string> PackageKitUpdates::not_from_package() { return not_packaged_; }

std::variant<std::optional<PackageUpdate>, PackageFailure> PackageKitUpdates::find_update(
    std::stop_token cancel) {
  // A refresh fails as a whole when any one source of the system fails (a third-party
  // repository gone, its key expired). The lists apt has, ours among them when it could fetch
  // it, still say whether TALVEN has an update; the refresh's failure is the answer only when
  // they do not.
  std::optional<PackageFailure> refresh_failure;
  // FALSE asks for a refresh that is not forced, and the transaction is not interactive, so a
  // check in the background does not put a password prompt before the person.
  auto refreshed = run_transaction("RefreshCache", g_variant_new("(b)", FALSE), false,
                                   settings_.refresh_timeout, cancel);
  if (auto* failure = std::get_if<PackageFailure>(&refreshed))
    refresh_failure = *failure;
  else
    refresh_failure = outcome_failure(std::get<Outcome>(refreshed), settings_.repository);
  // Without PackageKit, or once the check is cancelled, there is nothing more to ask.
  if (refresh_failure && (refresh_failure->kind == PackageFailureKind::NoPackageManager ||
                          cancel.stop_requested()))
    return *refresh_failure;

  auto listed = run_transaction("GetUpdates", g_variant_new("(t)", kFilterNone), false,
                                settings_.refresh_timeout, cancel);
  // When both steps failed, the refresh's failure is returned, as the earlier of the two.
  if (auto* failure = std::get_if<PackageFailure>(&listed))
    return refresh_failure ? *refresh_failure : *failure;
  const Outcome& outcome = std::get<Outcome>(listed);
  if (auto failure = outcome_failure(outcome, settings_.repository))
    return refresh_failure ? *refresh_failure : *failure;
  // The whole id is kept beside the version because install must hand PackageKit the same id.
  for (const auto& [info, id] : outcome.packages) {
    const auto parsed = parse_package_id(id);
    if (parsed && parsed->name == settings_.package)
      return std::optional<PackageUpdate>(PackageUpdate{parsed->version, id});
  }
  // "No update" is answered only after a refresh that succeeded. With the network down, a listed
  // update is still returned, but a list without ours gives NoNetwork rather than a claim of being
  // up to date.
  if (refresh_failure) return *refresh_failure;
  return std::optional<PackageUpdate>();
}

std::optional<PackageFailure> PackageKitUpdates::install(const PackageUpdate& update,
                                                         std::stop_token cancel) {
  // The id comes from the caller, so it is parsed again: this method asks for an update of the
  // configured package and of no other.
  const auto parsed = parse_package_id(update.id);
  if (!parsed || parsed->name != settings_.package)
    return PackageFailure{PackageFailureKind::Other, "not a package id of " + settings_.package};
  const char* ids[] = {update.id.c_str(), nullptr};
  // Interactive, so the system may ask the person for authorisation. kOnlyTrusted makes PackageKit
  // refuse a package whose signature it cannot trust, which outcome_failure reports as
  // BadSignature.
  auto done = run_transaction("UpdatePackages", g_variant_new("(t^as)", kOnlyTrusted, ids), true,
                              settings_.install_timeout, cancel);
  if (auto* failure = std::get_if<PackageFailure>(&done)) return *failure;
  return outcome_failure(std::get<Outcome>(done), settings_.repository);
}

std::optional<std::string> PackageKitUpdates::replaced_by() {
  if (not_packaged_) return std::nullopt;
  struct stat running {};
  struct stat on_disk {};
  // stat follows this link to the file the process was started from, even when that file no longer
  // has a name.
  if (::stat("/proc/self/exe", &running) != 0) return std::nullopt;
  if (::stat(settings_.program.c_str(), &on_disk) != 0) return std::nullopt;  // removed
  // The same device and inode mean the same file, so nothing was replaced. An upgrade puts a new
  // file at the path, with another inode, while the running one lives on.
  if (running.st_dev == on_disk.st_dev && running.st_ino == on_disk.st_ino) return std::nullopt;
  const auto status = read_text(settings_.dpkg_admin / "status", 64 << 20);
  if (!status) return std::nullopt;
  const auto record = dpkg_record(*status, settings_.package);
  // Half-way through an upgrade dpkg's record says "unpacked": the new version is not ready.
  if (!record || record->status != "install ok installed" || record->version.empty())
    return std::nullopt;
  return record->version;
}

// Returns only on failure, with the error text. On success the new program takes over this process
// and its id: no destructors run and unflushed output is lost, so whatever must be saved has to be
// saved before the call. The program gets its own path as its sole argument.
std::string replace_process_with(const fs::path& program) {
  const std::string path = program.string();
  char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), arguments);
  return "cannot start " + path + ": " + std::strerror(errno);
}

}  // namespace talven::linux_platform
