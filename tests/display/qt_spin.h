#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/page.h"

namespace talven::qt {

// An inbox for windows whose pages say nothing the test needs.
class NoPages final : public PageInbox {
 public:
  void on_page_message(const PageSource&, std::string_view) override {}
  void on_new_document(const std::string&, std::uint64_t) override {}
  void on_window_gone(const std::string&) override {}
};

// Runs the event loop until `done` holds, at most `ms` milliseconds; whether it held.
inline bool spin_until(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace talven::qt
