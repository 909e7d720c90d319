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
  modules.push_back(std::make_unique<audio::AudioModule>(app));
  modules.push_back(std::make_unique<screen::ScreenModule>(app, ports.screens));
  modules.push_back(std::make_unique<calls::CallsModule>(app, ports.windows));
  modules.push_back(std::make_unique<overlay::OverlayModule>(app));
  modules.push_back(std::make_unique<update::UpdateModule>());
  return modules;
}

}  // namespace talven
