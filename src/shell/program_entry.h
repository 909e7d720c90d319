#pragma once
#include "platform/system.h"

namespace talven::shell {

// TALVEN's entry in the system's launchers, as both of its writers make it: the program at start
// (per user, when it is not installed) and the build, which puts it into the package
// (packaging/). An entry differing between the two would change the launcher's menu with the way
// TALVEN was installed.
//
// The file "app.talven.desktop.desktop" with the icon "app.talven.desktop", the launcher actions
// named in every interface language, and the class that Qt gives the windows.
ProgramEntry program_entry();

}  // namespace talven::shell
