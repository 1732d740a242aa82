// A stand-in for a desktop panel, in one of two kinds:
//   --status-notifier  owns org.kde.StatusNotifierWatcher on the session bus, says that a
//                      host is registered and accepts every item;
//   --system-tray      runs an X11 system tray (XEmbed) on the default screen: icons that
//                      ask to dock are placed, 24 pixels apart, in a window at the top left.
// Prints "ready" (for the system tray: "ready <tray window id>") once it serves, then runs
// until it is ended (SIGTERM). The StatusNotifier host also reads commands, one a line, on
// its standard input: "activate" calls Activate (a left click) on the item registered last,
// and prints "activated" or "activate failed: <error>".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <glib-unix.h>

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The item registered last: its bus name and object path.
std::string item_service;
std::string item_path;

void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names its object path (its bus name is the sender) or its bus name.
    const bool is_path = service != nullptr && service[0] == '/';
    item_service = is_path ? sender : service;
    item_path = is_path ? service : "/StatusNotifierItem";
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

gboolean on_command(gint fd, GIOCondition, gpointer data) {
  char buffer[256];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  if (n <= 0) return G_SOURCE_REMOVE;
  buffer[n] = '\0';
  if (std::strncmp(buffer, "activate", 8) != 0) return G_SOURCE_CONTINUE;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      static_cast<GDBusConnection*>(data), item_service.c_str(), item_path.c_str(), "org.kde.StatusNotifierItem",
      "Activate", g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    std::printf("activated\n");
  } else {
    std::printf("activate failed: %s\n", error->message);
    g_error_free(error);
  }
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVTable = {on_method, on_property, nullptr, {}};

int serve_status_notifier() {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (node == nullptr || bus == nullptr) {
    std::fprintf(stderr, "fake tray host: %s\n", error != nullptr ? error->message : "no bus");
    return 1;
  }
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable, nullptr, nullptr,
                                    &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_command, bus);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
      nullptr);
  g_main_loop_run(loop);
  return 0;
}

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr int kIconSize = 24;

void send_client_message(Display* display, Window to, Atom type, long mask, long l0, long l1, long l2, long l3,
                         long l4) {
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = to;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display, to, False, mask, &event);
}

int serve_system_tray() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "fake tray host: no display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const Window tray = XCreateSimpleWindow(display, root, 0, 0, 8 * kIconSize, kIconSize, 0, 0, 0x303030);
  XSelectInput(display, tray, SubstructureNotifyMask);
  XMapWindow(display, tray);
  const Atom selection = XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(display, "_XEMBED", False);
  XSetSelectionOwner(display, selection, tray, CurrentTime);
  send_client_message(display, root, XInternAtom(display, "MANAGER", False), StructureNotifyMask, CurrentTime,
                      static_cast<long>(selection), static_cast<long>(tray), 0, 0);
  XFlush(display);
  std::printf("ready %lu\n", tray);
  std::fflush(stdout);

  int docked = 0;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.message_type != opcode) continue;
    if (event.xclient.data.l[1] != kRequestDock) continue;
    const auto icon = static_cast<Window>(event.xclient.data.l[2]);
    XReparentWindow(display, icon, tray, docked++ * kIconSize, 0);
    XResizeWindow(display, icon, kIconSize, kIconSize);
    send_client_message(display, icon, xembed, NoEventMask, CurrentTime, kEmbeddedNotify, 0, static_cast<long>(tray),
                        0);
    XMapRaised(display, icon);
    XFlush(display);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--status-notifier") == 0) return serve_status_notifier();
  if (argc == 2 && std::strcmp(argv[1], "--system-tray") == 0) return serve_system_tray();
  std::fprintf(stderr, "usage: fake_tray_host --status-notifier | --system-tray\n");
  return 2;
}
