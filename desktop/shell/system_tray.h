// Whether the window system has a system tray (the X11 XEmbed kind, which older panels
// offer instead of a StatusNotifier host). Main thread, after GTK is initialised. Kept out
// of the shell's sources: the X11 headers define names (Status, None) that clash with ours.
#pragma once

namespace quarvelline {

// True when an X11 system tray runs on the default screen of the default display.
bool system_tray_present();

}  // namespace quarvelline
