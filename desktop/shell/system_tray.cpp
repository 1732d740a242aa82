/*
 * Looks for an owner of the default screen's tray selection, _NET_SYSTEM_TRAY_S0 for screen 0; no
 * owner means no tray, and a display other than X11 gives false.
 */
#include "desktop/shell/system_tray.h"

#include <string>

#include <gdk/gdkx.h>

namespace quarvelline {

bool system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(xdisplay, atom) != None;
}

}  // namespace quarvelline
