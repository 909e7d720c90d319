#pragma once
#include <string>

namespace talven {

// Modal message boxes. Thread: any worker thread (never the UI thread, which they need); they
// block until the person answers.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Two buttons; true when the person chose `accept`.
  virtual bool ask(const std::string& title, const std::string& message, const std::string& accept,
                   const std::string& refuse) = 0;
  // One button.
  virtual void tell(const std::string& title, const std::string& message) = 0;
};

}  // namespace talven
