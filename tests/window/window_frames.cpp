// Watches a window the way a person sees it on the display, not the way the page draws it
// for the driver. Usage: window_frames <title> <wait ms> <watch ms>.
//
// Takes a picture of the screen, prints "watching", then waits (at most <wait ms>) for a
// top-level window named exactly <title> and wider than 100 pixels (the tray icon's own
// small window has the same name) to be mapped. From then on it captures the window's
// visible part every few milliseconds for <watch ms> and prints one line for each capture
// that differs from the one before, with the milliseconds since the mapping:
//   <ms> undrawn          the screen shows what was there before: nothing is drawn yet
//   <ms> plain <rrggbb>   the window shows one plain colour
//   <ms> content <n>      the window shows <n> colours (counted at a grid of sample points)
// Exits 0 after watching, 1 when no such window was mapped in time.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMinimumWidth = 100;
constexpr int kSampleStep = 23;
constexpr auto kCaptureInterval = std::chrono::milliseconds(5);

struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, ImageDeleter>;

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // a window may go while it is looked at

Window find_window(Display* display, Window window, const char* title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    const bool named = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes attributes;
    if (named && XGetWindowAttributes(display, window, &attributes) != 0 && attributes.width > kMinimumWidth) {
      return window;
    }
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_window(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

// The part of `window` that lies on the screen, in root coordinates.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

bool visible_area(Display* display, Window window, Area& area) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &area.x, &area.y, &child);
  const int right = std::min(area.x + attributes.width, DisplayWidth(display, DefaultScreen(display)));
  const int bottom = std::min(area.y + attributes.height, DisplayHeight(display, DefaultScreen(display)));
  area.x = std::max(area.x, 0);
  area.y = std::max(area.y, 0);
  area.width = right - area.x;
  area.height = bottom - area.y;
  return area.width > 0 && area.height > 0;
}

Image capture(Display* display, const Area& area) {
  return Image(XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                         static_cast<unsigned>(area.height), AllPlanes, ZPixmap));
}

// What a capture of `area` shows, compared with the screen as it was before.
std::string describe(XImage* shot, XImage* before, const Area& area) {
  std::set<unsigned long> colours;
  bool undrawn = true;
  for (int y = 0; y < area.height; y += kSampleStep) {
    for (int x = 0; x < area.width; x += kSampleStep) {
      const unsigned long pixel = XGetPixel(shot, x, y);
      colours.insert(pixel);
      undrawn = undrawn && pixel == XGetPixel(before, area.x + x, area.y + y);
    }
  }
  if (undrawn) return "undrawn";
  if (colours.size() > 1) return "content " + std::to_string(colours.size());
  char plain[32];
  std::snprintf(plain, sizeof plain, "plain %06lx", *colours.begin() & 0xffffff);
  return plain;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: window_frames <title> <wait ms> <watch ms>\n");
    return 2;
  }
  const char* title = argv[1];
  const auto wait = std::chrono::milliseconds(std::atol(argv[2]));
  const auto watch = std::chrono::milliseconds(std::atol(argv[3]));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window_frames: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Area screen{0, 0, DisplayWidth(display, DefaultScreen(display)),
                    DisplayHeight(display, DefaultScreen(display))};
  const Image before = capture(display, screen);
  std::printf("watching\n");
  std::fflush(stdout);

  const Clock::time_point give_up = Clock::now() + wait;
  Window window = 0;
  Area area;
  while (window == 0 || !visible_area(display, window, area)) {
    if (Clock::now() > give_up) {
      std::printf("no window %s was mapped\n", title);
      return 1;
    }
    if (window == 0) window = find_window(display, DefaultRootWindow(display), title);
    std::this_thread::sleep_for(kCaptureInterval);
  }

  const Clock::time_point mapped = Clock::now();
  std::string last;
  while (Clock::now() - mapped < watch) {
    const Image shot = visible_area(display, window, area) ? capture(display, area) : nullptr;
    if (shot != nullptr) {
      const std::string seen = describe(shot.get(), before.get(), area);
      if (seen != last) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mapped);
        std::printf("%lld %s\n", static_cast<long long>(since.count()), seen.c_str());
        std::fflush(stdout);
        last = seen;
      }
    }
    std::this_thread::sleep_for(kCaptureInterval);
  }
  return 0;
}
