#pragma once
#include "shell/module.h"

namespace talven {
class Screens;
}

namespace talven::shell {
class App;
}

namespace talven::screen {

// Screen pictures for the page, and hiding the program's windows from screen sharing.
class ScreenModule final : public shell::Module {
 public:
  ScreenModule(shell::App& app, Screens& screens) : app_(app), screens_(screens) {}
  void register_commands(shell::CommandTable& commands) override;
  void start() override;

  // Stores "hideFromCapture", applies it to every open window, tells the pages and the tray.
  // Asks nothing: the tray's check item and `capture_hidden_set` call it. Thread: any.
  void set_hidden_from_capture(bool on);
  // Whether the program's windows are kept out of screen sharing now: the stored preference, on
  // a system that can do it. What the page and the tray are told. Thread: any.
  bool hidden_in_effect() const;

 private:
  bool can_hide() const;
  // The question before the windows show up in screen sharing; true when the person accepts.
  // Thread: a blocking-pool worker (it waits for the answer).
  bool confirm_show_in_sharing();

  shell::App& app_;
  Screens& screens_;
};

}  // namespace talven::screen
