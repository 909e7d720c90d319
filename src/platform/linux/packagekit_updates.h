#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/package_updates.h"

namespace talven::linux_platform {

// What dpkg's status file says of one package.
struct DpkgRecord {
  std::string status;   // "install ok installed" once configured
  std::string version;
};
// Reads the record of `package` from the text of dpkg's status file (blank-line separated
// stanzas of "Field: value" lines); none when it has none. Never throws.
std::optional<DpkgRecord> dpkg_record(std::string_view status_text, std::string_view package);

// A PackageKit package id, "name;version;arch;data"; none unless it has its four fields and a
// name and version.
struct PackageId {
  std::string name;
  std::string version;
};
std::optional<PackageId> parse_package_id(std::string_view id);

// PackageKit's error codes (its PkErrorEnum) and exit codes (PkExitEnum) as the person can act on
// them; `details` is the error's text, looked at for signature failures that the apt backend
// reports as a failed fetch. A signature failure counts as one only when it names `repository`
// (the address of the program's own apt repository) or no repository at all: apt's text names
// every source that failed, and another source's failure is not the program's.
PackageFailureKind packagekit_failure_kind(std::uint32_t error_code, std::string_view details,
                                           std::string_view repository);

// Updates of the program's Debian package through PackageKit on the system bus
// (org.freedesktop.PackageKit): a transaction refreshes the package lists, another lists the
// updates (from the lists there are, even when the refresh failed) and keeps the one of `package`, and a third installs it with only trusted packages
// allowed, so a repository whose signature does not verify installs nothing. The system's
// polkit agent asks for the person's password. Whether the running binary is the package's is
// read from dpkg's own records.
class PackageKitUpdates final : public PackageUpdates {
 public:
  struct Settings {
    std::string package = "talven";
    // The binary the package installs, e.g. "/usr/bin/talven".
    std::filesystem::path program;
    // dpkg's database.
    std::filesystem::path dpkg_admin = "/var/lib/dpkg";
    // The address of the program's apt repository as its source names it, e.g.
    // "https://www.talven.app/apt".
    std::string repository;
    std::chrono::milliseconds refresh_timeout = std::chrono::minutes(10);
    // Includes the time the person takes for the password.
    std::chrono::milliseconds install_timeout = std::chrono::minutes(30);
  };
  explicit PackageKitUpdates(Settings settings);

  std::optional<std::string> not_from_package() override;
  std::variant<std::optional<PackageUpdate>, PackageFailure> find_update(
      std::stop_token cancel) override;
  std::optional<PackageFailure> install(const PackageUpdate& update,
                                        std::stop_token cancel) override;
  std::optional<std::string> replaced_by() override;
  void restart_when_done() override { restart_.store(true); }

  // Whether the restart was asked for; the program's entry then starts `program()` in place of
  // this process once everything has ended.
  bool restart_requested() const { return restart_.load(); }
  const std::filesystem::path& program() const { return settings_.program; }

 private:
  Settings settings_;
  std::atomic<bool> restart_{false};
  // Looked up once, at start: dpkg's records of the running binary do not change under it.
  std::optional<std::string> not_packaged_;
};

// Replaces this process with `program`, started with no arguments beyond its name; returns only
// when that fails, with why.
std::string replace_process_with(const std::filesystem::path& program);

}  // namespace talven::linux_platform
