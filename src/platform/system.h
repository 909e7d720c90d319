#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Small system facilities the logic asks for by name. Each states its thread contract.
namespace talven {

// Hands an address to the system's default handler (the default browser for https).
// Thread: any; never blocks.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url) = 0;
};

// Links of the program's own scheme that started this process, and later ones.
class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // Thread: UI. The links on this process's command line.
  virtual std::vector<std::string> start_links() = 0;
  // Thread: UI. `handler` runs on the UI thread with the notification payload (a JSON array of
  // URLs when well formed) each time a second start hands a link over.
  virtual void subscribe(std::function<void(const std::string& payload_json)> handler) = 0;
  // Thread: UI. A second start's arguments: when they carry one link of the program's scheme,
  // subscribers are notified of it.
  virtual void offer_arguments(const std::vector<std::string>& arguments) = 0;
};

// An action that launchers and docks offer on the program's entry (right-click): it starts the
// program with `argument`.
struct LauncherAction {
  std::string id;        // the action's key: letters, digits and "-"
  std::string argument;  // a plain option such as "--open"
  // The name, first in the default language (with an empty code), then per interface language
  // code ("de", "sr"); the adapter writes them in its system's own language tags.
  std::vector<std::pair<std::string, std::string>> names;
};

// How the program shows itself in the system's launchers, besides where it is.
struct ProgramEntry {
  std::string file_name;  // "<app id>.desktop"
  std::string product_name;
  std::vector<LauncherAction> actions;
  std::string icon;  // the icon theme's name of its icon; none when empty
  // The class part of the windows' WM_CLASS, so that docks and task bars put the windows under
  // the entry; none when empty.
  std::string wm_class;
  std::vector<std::string> categories;  // the menu categories ("Network")
};

// Makes the desktop hand links of the program's scheme to this program. Thread: any; blocks
// while the system's helper programs run (call it off the UI thread).
class LinkRegistration {
 public:
  virtual ~LinkRegistration() = default;
  // Registers this program for links of `scheme` unless it already is; an error text when it
  // cannot.
  virtual std::optional<std::string> register_scheme(const std::string& scheme) = 0;
};

// Per-user folders. Thread: any.
class Folders {
 public:
  virtual ~Folders() = default;
  // Local, per-machine application data (logs). None when it cannot be determined.
  virtual std::optional<std::filesystem::path> local_data() const = 0;
  // Roaming, per-user settings (preferences).
  virtual std::optional<std::filesystem::path> roaming_data() const = 0;
  // Per-user temporary files (the update download): no other account may write there.
  virtual std::optional<std::filesystem::path> temp() const = 0;
  // Per-user application data that must survive restarts (the web profile: sign-in cookies and
  // the page's local storage).
  virtual std::optional<std::filesystem::path> app_data() const = 0;
};

// The two language names the system offers. Thread: any.
class SystemLanguages {
 public:
  virtual ~SystemLanguages() = default;
  // The user-interface language, as a locale name such as "en-US" or "de_DE.UTF-8".
  virtual std::optional<std::string> ui_language() const = 0;
  // The regional format (locale).
  virtual std::optional<std::string> locale() const = 0;
};

// Starts programs. Thread: any; never waits for the program.
class Processes {
 public:
  virtual ~Processes() = default;
  // An error text when the program could not be started.
  virtual std::optional<std::string> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments) = 0;
};

}  // namespace talven
