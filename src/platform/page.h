#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace talven {

// Events to every page of every window. Thread: any; never blocks.
class PageEvents {
 public:
  virtual ~PageEvents() = default;
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

// A stream of messages to one page, created by the page and passed as a command argument.
// Thread: any; never blocks. `json_text` is one ready JSON value (a frame is built once, straight
// into text). Messages wait for the UI thread in a bounded queue: when the UI thread stalls, the
// oldest are dropped rather than piling up. A send to a page that has gone reports false.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual bool send(std::string_view json_text) = 0;
};

// Where a page's message came from, stamped by the transport when it arrives.
struct PageSource {
  std::string window_label;
  // The window's document generation: it changes with every committed document, so that answers
  // meant for a document that has gone are dropped.
  std::uint64_t document = 0;
  // The page's address at arrival, fully percent-encoded.
  std::string page_url;
};

// Carries the page API's JSON text to the pages of the program's windows.
class PageTransport {
 public:
  virtual ~PageTransport() = default;
  // Thread: UI. Hands `text` to the page of `window_label` when its document is still
  // `document`; false when the window or that document has gone.
  virtual bool deliver(const std::string& window_label, std::uint64_t document,
                       const std::string& text) = 0;
};

// The program's side of the page API. The transport calls it with everything a page sends.
class PageInbox {
 public:
  virtual ~PageInbox() = default;
  // Thread: UI. One message as the page sent it: any text at all, which is never trusted.
  virtual void on_page_message(const PageSource& from, std::string_view text) = 0;
  // Thread: UI. A new document was committed in the window; what belonged to older documents
  // (listeners) ends.
  virtual void on_new_document(const std::string& window_label, std::uint64_t document) = 0;
  // Thread: UI. The window is gone.
  virtual void on_window_gone(const std::string& window_label) = 0;
};

}  // namespace talven
