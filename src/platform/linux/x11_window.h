#pragma once

namespace talven::linux_platform {

// Asks GTK-aware window managers and decorations for the dark or light variant of the theme
// (the _GTK_THEME_VARIANT property of the window). Returns false without a display.
bool set_gtk_theme_variant(unsigned long window_id, bool dark);

}  // namespace talven::linux_platform
