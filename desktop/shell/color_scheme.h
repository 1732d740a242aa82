// Follows the desktop's light or dark choice: the settings portal's colour scheme, or, where
// no portal answers, GNOME's interface setting; GTK's prefer-dark setting carries it to the
// web view, whose page follows it live. A theme forced with GTK_THEME keeps deciding alone.
// Main thread only, after GTK is initialised.
#pragma once

namespace quarvelline {

// Applies the desktop's current choice and keeps following its changes until the process ends.
void follow_desktop_color_scheme();

}  // namespace quarvelline
