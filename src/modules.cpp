#include "modules.h"

#include "audio/audio_module.h"
#include "calls/calls_module.h"
#include "overlay/overlay_module.h"
#include "screen/screen_module.h"
#include "shell/app.h"
#include "update/update_module.h"

namespace talven {

std::vector<std::unique_ptr<shell::Module>> subsystem_modules(shell::App& app,
                                                              const SubsystemPorts& ports) {
  // What the tray items and the global shortcuts switch: each subsystem's own operation.
  shell::TrayOwners& owners = app.tray().owners();
  std::vector<std::unique_ptr<shell::Module>> modules;
  auto call_audio = std::make_unique<audio::AudioModule>(app, ports.audio);
  owners.set_capture_allowed = [module = call_audio.get()](bool on) {
    module->set_capture_allowed(on);
  };
  owners.set_call_sound_only = [module = call_audio.get()](bool on) {
    module->set_call_sound_only(on);
  };
  audio::AudioModule* audio_module = call_audio.get();
  modules.push_back(std::move(call_audio));
  auto screen = std::make_unique<screen::ScreenModule>(app, ports.screens);
  owners.set_hidden_from_capture = [module = screen.get()](bool on) {
    module->set_hidden_from_capture(on);
  };
  modules.push_back(std::move(screen));
  auto calls = std::make_unique<calls::CallsModule>(app, ports.windows, ports.recorders);
  calls::CallsModule* detector = calls.get();
  // Both live as long as the App: call audio asks the detector for the call's program.
  audio_module->set_call_program([detector] { return detector->call_program_finder(); });
  modules.push_back(std::move(calls));
  auto overlay = std::make_unique<overlay::OverlayModule>(app);
  owners.toggle_overlay = [module = overlay.get()] { module->toggle_overlay(); };
  owners.set_click_through = [module = overlay.get()](bool on) { module->set_click_through(on); };
  owners.set_overlay_opacity = [module = overlay.get()](int level) {
    module->set_overlay_opacity(level);
  };
  modules.push_back(std::move(overlay));
  // The modules live as long as the App, so the update module may keep the detector.
  auto updates = std::make_unique<update::UpdateModule>(
      app, ports.launcher, [detector] { return detector->call_in_progress(); }, ports.packages);
  owners.check_updates = [module = updates.get()] { module->check_now_manual(); };
  modules.push_back(std::move(updates));
  return modules;
}

}  // namespace talven
