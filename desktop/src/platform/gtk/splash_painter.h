#pragma once
// Paints the launch splash into its drawing area: the background, the logo and the footer line,
// placed by the platform's splash geometry at the area's scale.
#include <gtk/gtk.h>

#include "platform/window.h"

namespace zephra_desktop::platform::gtk {

// `window` gives the logo (its icon, else the program's default icon); it may be null.
void paint_splash(GtkWidget* area, cairo_t* cr, GtkWindow* window, const SplashContent& content);

}  // namespace zephra_desktop::platform::gtk
