#pragma once
// The whole program's logic on fakes: an App with every module, a page API reached the way a
// page reaches it, and helpers to wait for what other threads do.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "fakes/fakes.h"
#include "i18n/i18n.h"
#include "modules.h"
#include "shell/app.h"

namespace talven::shell::testing_app {

namespace fs = std::filesystem;

class AppTest : public ::testing::Test {
 protected:
  fakes::FakeClock clock;
  fakes::FakeUiThread ui;
  fakes::FakeEventLoop loop;
  fakes::FakeDesktop desktop{&ui};
  fakes::FakeTransport transport{&ui};
  fakes::FakeDialogs dialogs;
  fakes::FakeOpener opener;
  fakes::FakeDeepLinks links{&ui};
  fakes::FakeFolders folders;
  fakes::FakeLanguages languages;
  fakes::FakeHttp http;
  fakes::FakeProcesses processes;
  fakes::FakeWindowList windows;
  fakes::FakeAudio audio;
  fakes::FakeLauncher launcher;
  fakes::FakeTray tray;
  fakes::FakeShortcuts shortcuts{&ui};
  fakes::FakeLinkRegistration link_registration;
  fakes::FakeAutostart autostart;
  fakes::FakeScreens screens;
  fakes::FakeRecorders recorders;
  std::unique_ptr<App> app;

  void SetUp() override {
    clock.set_wall(0);
    i18n::swap_current_lang(i18n::Lang::En);
    AppConfig config{{"https://www.talven.app", "https://talven.app"},
                     "0.4.6",
                     "https://www.talven.app/api/desktop/report",
                     [](std::function<void()> task) { task(); }};
    app = std::make_unique<App>(Ports{clock, ui, loop, desktop, transport, dialogs, opener, links,
                                      folders, languages, http, processes, tray, shortcuts,
                                      link_registration, autostart},
                                config, [this](App& a) {
                                  return subsystem_modules(a, {windows, audio, launcher, screens, recorders});
                                });
  }
  void TearDown() override {
    ui.stop_serving();
    app.reset();
    diag::install(nullptr);
  }

  fs::path log_dir() { return folders.root / "local" / "app.talven.desktop" / "logs"; }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& line : diag::recent_lines()) out.push_back(line.substr(10));
    return out;
  }
  std::vector<std::string> report_kinds() {
    std::vector<std::string> out;
    for (const auto& [url, body] : http.posts) out.push_back(Json::parse(body)["kind"]);
    return out;
  }

  // The main window commits a document, as its webview reports it on the UI thread (the test's
  // own thread while the fake UI thread does not serve in the background).
  void main_page_committed(const std::string& url = "https://www.talven.app/") {
    desktop.windows.at("main").options.hooks.document_committed(url);
  }

  // Runs `fn` on the fake UI thread, which serves its queue in the background.
  template <class F>
  void on_ui(F fn) {
    ASSERT_TRUE(run_on_ui(ui, std::move(fn)));
  }

  // A page message as the transport hands it over: the window shows `url` in document 1.
  void page_sends(const std::string& label, const std::string& url, const Json& message) {
    transport.set_document(label, 1);
    on_ui([&] {
      desktop.windows[label].url = url;
      app->page_api().on_page_message({label, 1, url}, message.dump());
    });
  }

  // The reply to message `id`, waiting for it.
  std::optional<Json> reply_to(int id) {
    std::optional<Json> found;
    fakes::eventually([&] {
      for (const auto& d : transport.deliveries())
        if (d.message.value("kind", "") == "reply" && d.message["id"] == id) found = d.message;
      return found.has_value();
    });
    return found;
  }

  // Runs a page call the way a page does and waits for its answer.
  CommandResult call(const std::string& label, const std::string& url, const std::string& command,
                     const Json& args = Json::object()) {
    const int id = next_id_++;
    page_sends(label, url, {{"id", id}, {"op", "invoke"}, {"command", command}, {"args", args}});
    const auto reply = reply_to(id);
    if (!reply) return CommandResult::failure("no reply");
    if ((*reply)["ok"].get<bool>()) return CommandResult::success((*reply)["value"]);
    return CommandResult::failure((*reply)["error"].get<std::string>());
  }

  // The events delivered to pages, in order.
  std::vector<std::string> delivered_events() {
    std::vector<std::string> out;
    for (const auto& d : transport.deliveries())
      if (d.message.value("kind", "") == "event") out.push_back(d.message["event"]);
    return out;
  }

 private:
  int next_id_ = 1;
};

}  // namespace talven::shell::testing_app
