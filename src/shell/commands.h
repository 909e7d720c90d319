#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page.h"
#include "util/json.h"

// The command surface offered to pages: names, arguments, caller rules, pools and handlers.
// Each subsystem module registers its own commands; the access policy is derived from them.
namespace talven::shell {

inline constexpr const char* kNotAllowed = "not allowed";

// Page events.
inline constexpr const char* kEventCaptureHidden = "capture-hidden";
inline constexpr const char* kEventOverlayVisible = "overlay-visible";
inline constexpr const char* kEventReadScreen = "read-screen";
inline constexpr const char* kEventAppClosing = "app-closing";
inline constexpr const char* kEventSpeakersMuted = "speakers-muted";

// Integer: a whole JSON number from 0 to 2^53 (what a page's number holds exactly).
enum class ArgKind { Boolean, Text, Channel, Integer };
struct ArgInfo {
  std::string_view name;
  ArgKind kind;
  // An optional argument may be left out (or be null); when given it must be of its kind.
  bool optional = false;
};

enum class CallerRule {
  None,          // anyone the access policy lets through
  CheckCaller,   // `check_caller`: a service page in "main" or "overlay"
  PromptWindow,  // the window "prompt", else "not allowed"
  SigninWindow,  // the window "signin", else the result false
};

// Where a command runs: the worker pool, or the blocking pool for anything that waits for the
// person (a question) or grabs the screen, so that such waits never hold up other commands.
enum class Pool { Worker, Blocking };

struct CommandResult {
  bool ok = true;
  Json value;         // the result when ok (null when the command returns nothing)
  std::string error;  // the text the page sees otherwise
  // A result whose members must keep their order (Json sorts them): its ready, valid JSON text.
  std::string value_text;
  static CommandResult success(Json value = nullptr) { return {true, std::move(value), {}, {}}; }
  static CommandResult success_text(std::string json_text) {
    return {true, nullptr, {}, std::move(json_text)};
  }
  static CommandResult failure(std::string error) { return {false, nullptr, std::move(error), {}}; }
};

// Who is calling. Thread: the functions may be called from a worker thread.
struct Invocation {
  std::string window_label;
  // The calling webview's URL at the moment of asking (it waits for the UI thread).
  std::function<std::optional<std::string>()> page_url;
  // Turns a channel argument sent by the page into a channel to that page; null when it is not
  // a channel of this page.
  std::function<std::shared_ptr<PageChannel>(const Json& argument)> open_channel;
};

struct DecodedArgs {
  Json values = Json::object();
  std::map<std::string, std::shared_ptr<PageChannel>, std::less<>> channels;
  // Only for arguments the command declares: decoding has checked their presence and kind.
  bool flag(std::string_view name) const;
  std::string text(std::string_view name) const;
  std::shared_ptr<PageChannel> channel(std::string_view name) const;
  std::optional<std::uint64_t> integer(std::string_view name) const;
};

using CommandHandler = std::function<CommandResult(const Invocation&, const DecodedArgs&)>;

struct CommandInfo {
  std::string_view name;
  std::vector<ArgInfo> args;
  CallerRule caller = CallerRule::CheckCaller;
  Pool pool = Pool::Worker;
  CommandHandler handler;
};

// The commands of every module, by name. Filled before the first window is built and not
// changed afterwards, so reading it needs no lock.
class CommandTable {
 public:
  // A second command of the same name is a programming error: it panics.
  void add(CommandInfo command);
  const CommandInfo* find(std::string_view name) const;
  const std::vector<CommandInfo>& all() const { return commands_; }

 private:
  std::vector<CommandInfo> commands_;
};

// The handler of a command whose subsystem is not part of this build yet: saying so is better
// than a success that did nothing.
CommandHandler not_available(std::string_view name);

// Checks and converts the page's argument object before the command runs; an error text naming
// the command and the argument when one is missing or of the wrong kind.
std::optional<std::string> decode_args(const CommandInfo& command, const Json& args,
                                       const Invocation& invocation, DecodedArgs& out);

// The common guard: "main" or "overlay", showing a page of the service origins right now.
std::optional<std::string> check_caller(const Invocation& invocation,
                                        const std::vector<std::string>& service_origins);

// The caller rule of `command` for this invocation; an error (or the refusal result) when the
// caller may not run it.
std::optional<CommandResult> refuse_caller(const CommandInfo& command, const Invocation& invocation,
                                           const std::vector<std::string>& service_origins);

}  // namespace talven::shell
