#include "modules.h"

#include "audio/audio_module.h"
#include "calls/calls_module.h"
#include "overlay/overlay_module.h"
#include "screen/screen_module.h"
#include "update/update_module.h"

namespace talven {

std::vector<std::unique_ptr<shell::Module>> subsystem_modules(shell::App& app,
                                                              const SubsystemPorts& ports) {
  std::vector<std::unique_ptr<shell::Module>> modules;
  modules.push_back(std::make_unique<audio::AudioModule>(app, ports.audio));
  modules.push_back(std::make_unique<screen::ScreenModule>(app, ports.screens));
  auto calls = std::make_unique<calls::CallsModule>(app, ports.windows);
  calls::CallsModule* detector = calls.get();
  modules.push_back(std::move(calls));
  modules.push_back(std::make_unique<overlay::OverlayModule>(app));
  // The modules live as long as the App, so the update module may keep the detector.
  modules.push_back(std::make_unique<update::UpdateModule>(
      app, ports.launcher, [detector] { return detector->call_in_progress(); }));
  return modules;
}

}  // namespace talven
