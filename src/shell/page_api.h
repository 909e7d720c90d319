#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/page.h"
#include "shell/commands.h"
#include "shell/policy.h"

namespace talven {
class Desktop;
class ThreadPool;
class UiThread;
}  // namespace talven

// The page API's native side: the protocol that `pages/shell.js` speaks, over any transport.
//
// A page sends one JSON object per message: {"id", "op", ...} with the operations
//   invoke   {"command": text, "args": object}  a command (access policy, arguments, then a task)
//   listen   {"event": text}                     answers a listener number
//   unlisten {"listener": number}
//   window   {"action": "minimize" | "toggleMaximize" | "close" | "startDragging"}
// and receives {"kind": "reply", "id", "ok", "value" | "error"}, {"kind": "event", "event",
// "payload", "listeners": [...]} and {"kind": "channel", "channel", "data"}.
//
// Nothing a page sends can throw or end the process: a message with a usable id always gets a
// reply (an error when it is malformed), one without is dropped.
namespace talven::shell {

inline constexpr std::size_t kMaxPageMessageBytes = 1 << 20;
// Messages of one channel waiting for the UI thread; about three seconds of call-audio frames
// from a few devices. Older ones are dropped first.
inline constexpr std::size_t kChannelBacklog = 64;

struct PageApiPorts {
  UiThread& ui;
  Desktop& desktop;
  PageTransport& transport;
  ThreadPool& workers;
  ThreadPool& blocking;
};

class PageApi final : public PageInbox, public PageEvents {
 public:
  // `commands` must be complete and outlive this object.
  PageApi(PageApiPorts ports, const CommandTable& commands,
          std::vector<std::string> service_origins);

  void on_page_message(const PageSource& from, std::string_view text) override;
  void on_new_document(const std::string& window_label, std::uint64_t document) override;
  void on_window_gone(const std::string& window_label) override;
  // Thread: any.
  void emit(const std::string& event, const Json& payload) override;

  const AccessPolicy& policy() const { return policy_; }

 private:
  struct Listeners {
    std::uint64_t document = 0;
    std::map<std::uint64_t, std::string> events;  // listener id -> event name
  };

  void handle(const PageSource& from, const Json& id, const Json& message);
  void invoke(const PageSource& from, const Json& id, const Json& message);
  void listen(const PageSource& from, const Json& id, const Json& message);
  void unlisten(const PageSource& from, const Json& id, const Json& message);
  void window_operation(const PageSource& from, const Json& id, const Json& message);
  // Thread: UI.
  void reply(const PageSource& to, const Json& id, const CommandResult& result);
  CommandResult refusal(const std::string& what) const;
  Listeners& listeners_of(const PageSource& page);

  PageApiPorts ports_;
  const CommandTable& commands_;
  const std::vector<std::string> service_origins_;
  const AccessPolicy policy_;
  // UI thread only.
  std::map<std::string, Listeners, std::less<>> listeners_;
  std::uint64_t next_listener_ = 1;
};

// A reply message as the page reads it.
std::string reply_text(const Json& id, const CommandResult& result);

}  // namespace talven::shell
