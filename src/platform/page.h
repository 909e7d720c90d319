#pragma once
#include <string>

#include "util/json.h"

namespace talven {

// Events to every page of every window. Thread: any; never blocks.
class PageEvents {
 public:
  virtual ~PageEvents() = default;
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

// A stream of messages to one page, created by the page and passed as a command argument.
// Thread: any; never blocks. Sends to a page that has gone are dropped and report false.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual bool send(const Json& message) = 0;
};

}  // namespace talven
