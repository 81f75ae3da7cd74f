// A stand-in for a desktop panel's tray: owns org.kde.StatusNotifierWatcher on
// the session bus, waits for one item to register, reports the item's
// properties and menu as one JSON line, then plays the user's clicks given as
// arguments ("activate", "menu:<label>"), each when a line arrives on its
// standard input, answering one JSON line each. It stays until its standard
// input closes.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// State shared by the watcher's method handler and the click replay: the handler fills item once
// and quits loop, which lets main go on to describe and click.
struct Host {
  GDBusConnection* bus = nullptr;
  std::string item;  // the bus name the item registered
  GMainLoop* loop = nullptr;
};

// Introspection data for the watcher object; main registers only its first interface, so the
// handlers below answer both register methods and all three properties.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Quotes a string for JSON by escaping quote and backslash and dropping control characters instead
// of escaping them, so a name holding a newline between a and b comes out as "ab".
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

// Calls a method on the registered item synchronously with a 5-second limit; on failure it prints
// an {"error"} line and returns null, so each caller checks the result and unrefs it when set.
GVariant* call(Host& h, const char* path, const char* iface, const char* method, GVariant* args, const char* type) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(h.bus, h.item.c_str(), path, iface, method, args,
                                            type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &error);
  if (!r) {
    std::printf("{\"error\":%s}\n", json_text(error->message).c_str());
    std::fflush(stdout);
    g_error_free(error);
  }
  return r;
}

// Reads one property through the standard Properties interface and unwraps the (v) reply; returns
// the inner value for the caller to unref, or null when the call failed.
GVariant* item_property(Host& h, const char* name) {
  GVariant* r = call(h, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// One top-level menu entry: its dbusmenu id, used to click it, with type and label left empty when
// the item gives none.
struct MenuEntry {
  int id;
  std::string type, label;
};

// Asks for the layout from the root id 0 with depth -1 (no limit) but keeps only the root's direct
// children, so submenu entries are not listed.
std::vector<MenuEntry> menu_of(Host& h, const std::string& path) {
  std::vector<MenuEntry> out;
  GVariant* r = call(h, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children come as an av array, so each is unboxed from its variant before its (ia{sv}av)
    // tuple is read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e{};
    GVariant* props = nullptr;
    // Passing null for the last value skips the entry's own children.
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    g_variant_unref(props);
    out.push_back(e);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// Prints one JSON line describing the item, then replays each argument as a click, one per line
// read from standard input, printing a done line after each even when the click failed.
void describe_and_click(Host& h, int argc, char** argv) {
  std::string line = "{\"registered\":" + json_text(h.item);
  for (const char* name : {"Id", "Title", "Status"}) {
    if (GVariant* v = item_property(h, name)) {
      line += ",\"" + std::string(name) + "\":" + json_text(g_variant_get_string(v, nullptr));
      g_variant_unref(v);
    }
  }
  // ToolTip is (icon name, icon pixmaps, title, text); only the title is reported.
  if (GVariant* v = item_property(h, "ToolTip")) {
    const char* title = nullptr;
    g_variant_get(v, "(&s@a(iiay)&ss)", nullptr, nullptr, &title, nullptr);
    line += ",\"ToolTip\":" + json_text(title);
    g_variant_unref(v);
  }
  if (GVariant* v = item_property(h, "ItemIsMenu")) {
    line += std::string(",\"ItemIsMenu\":") + (g_variant_get_boolean(v) ? "true" : "false");
    g_variant_unref(v);
  }
  // Used when the item has no Menu property or reading it fails.
  std::string menu_path = "/MenuBar";
  if (GVariant* v = item_property(h, "Menu")) {
    menu_path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
  }
  auto menu = menu_of(h, menu_path);
  line += ",\"menu\":[";
  for (std::size_t i = 0; i < menu.size(); ++i)
    line += (i ? "," : "") + json_text(menu[i].type == "separator" ? "---" : menu[i].label);
  line += "]}";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  for (int a = 1; a < argc; ++a) {
    std::string action = argv[a];
    char c = 0;
    // Waits for the next input line before each click; once input has closed the read fails and
    // the remaining clicks happen at once.
    while (read(0, &c, 1) == 1 && c != '\n') {
    }
    if (action == "activate") {
      if (GVariant* r = call(h, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             g_variant_new("(ii)", 0, 0), nullptr))
        g_variant_unref(r);
    } else if (action.starts_with("menu:")) {
      std::string label = action.substr(5);
      // Every entry with that label gets an event; an unknown label sends none but still reports
      // done.
      for (const auto& e : menu) {
        if (e.label != label) continue;
        if (GVariant* r = call(h, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", e.id, "clicked", g_variant_new_string(""), 0u), nullptr))
          g_variant_unref(r);
      }
    }
    std::printf("{\"done\":%s}\n", json_text(action).c_str());
    std::fflush(stdout);
  }
}

}  // namespace

// The watcher object is exported before the name is requested, so an item reacting to the name
// finds its methods; the loop runs only until the first item registers.
int main(int argc, char** argv) {
  Host host;
  host.loop = g_main_loop_new(nullptr, FALSE);
  GError* error = nullptr;
  host.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!host.bus) {
    std::fprintf(stderr, "tray_host: %s\n", error->message);
    return 2;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* h = static_cast<Host*>(data);
        // Every call gets an empty reply first, including RegisterStatusNotifierHost; only the
        // first item registration is recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") != 0 || !h->item.empty()) return;
        const char* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        // An item may register an object path instead of a bus name; then the caller's unique name
        // is used as the item's bus name.
        h->item = service && service[0] == '/' ? sender : service;
        g_main_loop_quit(h->loop);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
         gpointer) -> GVariant* {
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        // Any other property, RegisteredStatusNotifierItems included, reads as an empty list, even
        // after an item registered.
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {nullptr},
  };
  g_dbus_connection_register_object(host.bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &host, nullptr,
                                    nullptr);
  // Flag 4 is the D-Bus do-not-queue flag; only a failed call stops the program here, the reply's
  // result code is not examined.
  GVariant* r = g_dbus_connection_call_sync(host.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r) {
    std::fprintf(stderr, "tray_host: %s\n", error->message);
    return 2;
  }
  g_variant_unref(r);
  std::printf("{\"watching\":true}\n");
  std::fflush(stdout);

  // Blocks until the handler records an item and quits the loop; the loop is not run again
  // afterwards.
  g_main_loop_run(host.loop);
  describe_and_click(host, argc, argv);
  // Stay on the bus (the item may look at its watcher) until told to go.
  char buf[64];
  // Drains standard input until it closes, so lines sent after the clicks are used up are simply
  // discarded.
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
