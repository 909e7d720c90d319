#pragma once
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace talven {

// Why the system's package manager did not find or install an update, as far as the person can
// act on it.
enum class PackageFailureKind {
  NoPackageManager,  // nothing answers for the system's packages (no PackageKit)
  NotAuthorized,     // the person (or the system's policy) did not allow it
  BadSignature,      // the repository's or the package's signature does not verify
  NoNetwork,         // the repository could not be reached
  Locked,            // another package manager is at work
  Other,
};

struct PackageFailure {
  PackageFailureKind kind = PackageFailureKind::Other;
  // What the package manager said, for the log.
  std::string detail;
};

// A newer version of the program's package that the system's package manager offers.
struct PackageUpdate {
  std::string version;
  // The package manager's own name for that version of the package.
  std::string id;
};

// Updates as the system's package manager delivers them, for a program installed from its
// package: the person's system installs them, with the system's own authorization, from the
// repositories it trusts. Thread: any; the calls block until the package manager answers.
class PackageUpdates {
 public:
  virtual ~PackageUpdates() = default;
  // None when this process runs the binary the system's package installed; else why not (a
  // program run from a build folder or unpacked by hand).
  virtual std::optional<std::string> not_from_package() = 0;
  // Refreshes the package lists and looks for a newer version of the program's package: none
  // when there is none. A stop request ends the wait early, as a failure.
  virtual std::variant<std::optional<PackageUpdate>, PackageFailure> find_update(
      std::stop_token cancel) = 0;
  // Installs `update`, from trusted repositories only; none when it was installed. The system
  // may ask the person for their password first.
  virtual std::optional<PackageFailure> install(const PackageUpdate& update,
                                                std::stop_token cancel) = 0;
  // The version now installed when the program's file on disk is no longer the one this process
  // runs (another package manager replaced it); none while they are the same.
  virtual std::optional<std::string> replaced_by() = 0;
  // Asks that, once this process has ended its event loop, it start again as the program now
  // installed.
  virtual void restart_when_done() = 0;
};

}  // namespace talven
