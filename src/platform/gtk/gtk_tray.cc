// The tray icon: a StatusNotifierItem with a D-Bus menu where the desktop
// runs a StatusNotifierWatcher, else an icon in the X11 system tray.
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "platform/gtk/g_ptr.h"
#include "platform/gtk/gtk_platform_impl.h"
#include "platform/gtk/gtk_x11.h"

namespace vorq::platform::gtk {
namespace {

// The watcher's well-known name also serves as its interface name in the
// RegisterStatusNotifierItem call below.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Every synchronous bus call in this file waits at most this long, and the event loop is blocked
// while it waits.
constexpr int kBusCallLimitMs = 2000;

// Introspection data for the exported item; only its first interface is registered, and property()
// and method() answer each property and method it names.
constexpr const char* kItemInterface = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Prefers GLib's message and uses the fallback when no error was set or it carries no message; an
// empty fallback leaves the caller's parentheses empty.
std::string error_text(const GPtr<GError>& error, const char* fallback) {
  return error && error->message ? error->message : fallback;
}

}  // namespace

// Holds the state of whichever backend started: the bus fields for a StatusNotifierItem, or
// status_icon and popup for the X11 tray.
struct GtkPlatform::Tray {
  TraySpec spec;
  // Borrowed from the context's default icon; when it is null, no pixmap is offered to either
  // backend.
  const Icon* icon = nullptr;
  // StatusNotifierItem
  GPtr<GDBusConnection> bus;
  // Zero means nothing is registered; stop_status_notifier relies on this and resets it to zero,
  // so calling it twice does nothing the second time.
  guint object_id = 0;
  guint watcher_watch = 0;
  std::string bus_name;
  // The menu server that hosts reach through the Menu property's object path.
  GPtr<DbusmenuServer> menu;
  // X11 system tray
  GPtr<GtkStatusIcon> status_icon;
  // Owned through the sunk floating reference and destroyed in the destructor.
  GPtr<GtkWidget> popup;

  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // The bus and the menu's own window keep calling whoever connected to
  // them: nothing they hold may name a tray that is gone.
  ~Tray() {
    // Removes the exported object and the watcher watch, both of which carry this tray as their
    // user data.
    stop_status_notifier();
    if (popup) gtk_widget_destroy(popup.get());
  }

  // Both callbacks are optional; without a handler the event is dropped.
  void menu_chosen(const std::string& id) {
    if (spec.on_menu) spec.on_menu(id);
  }
  void icon_event(TrayIconEvent event) {
    if (spec.on_icon) spec.on_icon(event);
  }

  // Builds an array with one (width, height, bytes) entry only when the buffer holds exactly
  // width*height*4 bytes; a 16x16 icon needs 1024, so a 1000-byte buffer yields an empty array.
  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (icon && icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
      // The item's pixmaps are ARGB32 in network byte order.
      std::string argb(icon->rgba.size(), '\0');
      // Moves each RGBA pixel's alpha to the front: the bytes 10,20,30,255 become 255,10,20,30.
      for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
        argb[i] = static_cast<char>(icon->rgba[i + 3]);
        argb[i + 1] = static_cast<char>(icon->rgba[i]);
        argb[i + 2] = static_cast<char>(icon->rgba[i + 1]);
        argb[i + 3] = static_cast<char>(icon->rgba[i + 2]);
      }
      // The fixed array copies argb, so the local string may go out of scope once this returns.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon->width), static_cast<gint32>(icon->height),
                            bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Returns a new value for each property named in kItemInterface and nullptr for any other name,
  // which the vtable below turns into an UnknownProperty error.
  GVariant* property(const char* name) const {
    std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(spec.id.c_str());
    // Title and ToolTip both take their text from spec.tooltip.
    if (n == "Title") return g_variant_new_string(spec.tooltip.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    // Empty pixmap arrays: this item has no overlay or attention icon.
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
      return g_variant_new_string("");
    if (n == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           spec.tooltip.c_str(), "");
    // Left click brings the window forward; the host shows the menu on the
    // right button.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // Points hosts at the menu that build_dbus_menu serves under the same path.
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // Every method, including ContextMenu, SecondaryActivate and Scroll, gets an empty reply before
  // the handler runs; only Activate maps to left_click, and all the others map to other.
  void method(const char* name, GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    icon_event(std::string_view(name) == "Activate" ? TrayIconEvent::left_click : TrayIconEvent::other);
  }

  // Announces this connection's bus_name to the watcher; only the presence of a reply counts, and
  // its contents are ignored.
  Status register_with_watcher() {
    GPtr<GError> error;
    GPtr<GVariant> reply =
        adopt_ref(g_dbus_connection_call_sync(bus.get(), kWatcherName, kWatcherPath, kWatcherName,
                                              "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallLimitMs, nullptr, error.out()));
    if (!reply) return fail("the StatusNotifierWatcher refused the icon (" + error_text(error, "no reply") + ")");
    return {};
  }

  // Starts in this order: session bus, watcher check, exported object, menu, bus name,
  // registration, restart watch. Any failure returns at once and leaves the partial state for
  // create_tray to undo through stop_status_notifier.
  Status start_status_notifier() {
    GPtr<GError> error;
    bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return fail("no session bus (" + error_text(error, "unknown error") + ")");

    GPtr<GVariant> owner = adopt_ref(
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, kBusCallLimitMs, nullptr, error.out()));
    // This error covers a bus that gave no reply at all, which is distinct from a bus that
    // answered that no watcher is present.
    if (!owner) return fail("the session bus did not answer (" + error_text(error, "no reply") + ")");
    gboolean has_watcher = FALSE;
    g_variant_get(owner.get(), "(b)", &has_watcher);
    // No watcher means no StatusNotifierItem host, so create_tray falls back to the X11 tray.
    if (!has_watcher) return fail("no StatusNotifierWatcher on the session bus");

    // Parsed from the constant above; a null node would mean kItemInterface is malformed.
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kItemInterface, error.out());
    if (!node) return fail(error_text(error, "bad interface description"));
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) { static_cast<Tray*>(self)->method(method, invocation); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** err,
           gpointer self) -> GVariant* {
          // The property getter returns the value that Tray::property built; GDBus reports the
          // error only when that value is null.
          GVariant* value = static_cast<Tray*>(self)->property(name);
          if (!value) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
          return value;
        },
        nullptr,
        {nullptr},
    };
    // No free function is given for the user data, so the object has to be unregistered before the
    // tray is destroyed, as the destructor and stop_status_notifier do.
    object_id = g_dbus_connection_register_object(bus.get(), kItemPath, node->interfaces[0], &vtable, this, nullptr,
                                                  error.out());
    if (!object_id)
      return fail("the tray icon could not be offered on the session bus (" + error_text(error, "") + ")");

    // The menu exists before the watcher is told of the item, so a host that reads Menu at once
    // finds something served.
    build_dbus_menu();

    // One name per process, such as org.kde.StatusNotifierItem-4321-1 for pid 4321; create_tray
    // allows only one tray.
    bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    GPtr<GVariant> named = adopt_ref(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kBusCallLimitMs, nullptr, error.out()));
    // A missing reply means the bus did not answer RequestName at all.
    if (!named) return fail("the tray icon's bus name was refused (" + error_text(error, "") + ")");
    guint32 result = 0;
    g_variant_get(named.get(), "(u)", &result);
    // A result of 1 means this connection became the primary owner; any other code, such as the
    // name being held by another connection, counts as failure.
    if (result != 1) return fail("the tray icon's bus name " + bus_name + " is taken");
    // Registration failure aborts the start, so the restart watch is only set up once one
    // registration has succeeded.
    if (auto ok = register_with_watcher(); !ok) return ok;

    // A panel that restarts brings a new watcher, which must hear of the
    // icon again.
    watcher_watch = g_bus_watch_name_on_connection(
        bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          (void)static_cast<Tray*>(self)->register_with_watcher();
        },
        nullptr, this, nullptr);
    // The restart watch calls register_with_watcher again and ignores its result.
    return {};
  }

  // Takes back what a start that failed half-way had offered on the bus.
  void stop_status_notifier() {
    // The watch is dropped before the bus it was set on is released.
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    watcher_watch = 0;
    if (object_id) g_dbus_connection_unregister_object(bus.get(), object_id);
    object_id = 0;
    // Drops this tray's reference to the menu server, whose items carry this tray in their signal
    // handlers.
    menu = nullptr;
    bus = nullptr;
  }

  // Mirrors spec.menu in order: an entry with an empty id becomes a separator and its label is
  // ignored, while every other entry becomes an enabled labelled item.
  void build_dbus_menu() {
    menu = adopt_ref(dbusmenu_server_new(kMenuPath));
    GPtr<DbusmenuMenuitem> root = adopt_ref(dbusmenu_menuitem_new());
    for (const auto& item : spec.menu) {
      GPtr<DbusmenuMenuitem> entry = adopt_ref(dbusmenu_menuitem_new());
      if (item.id.empty()) {
        dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
        dbusmenu_menuitem_property_set_bool(entry.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        // Stores a copy of the id on the item, freed along with it; the activation handler reads
        // it back, so choosing an item with id "quit" calls on_menu("quit").
        g_object_set_data_full(G_OBJECT(entry.get()), "vorq-item", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* e, guint, gpointer self) {
                           static_cast<Tray*>(self)->menu_chosen(
                               static_cast<const char*>(g_object_get_data(G_OBJECT(e), "vorq-item")));
                         }),
                         this);
      }
      dbusmenu_menuitem_child_append(root.get(), entry.get());
    }
    // Replaces whatever root the server had with the freshly built list.
    dbusmenu_server_set_root(menu.get(), root.get());
  }

  // The X11 fallback: it fails only when the display has no system tray, and otherwise always
  // succeeds.
  Status start_status_icon() {
    if (!x11_has_system_tray()) return fail("no system tray on the display");
    // GtkStatusIcon is deprecated in GTK 3; the warnings are silenced only around its calls.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (icon && icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
      // GBytes copies the pixels, and the pixbuf takes its own reference to them, so both local
      // handles can be released at scope end.
      g_autoptr(GBytes) bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
      g_autoptr(GdkPixbuf) pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                    static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
      status_icon = adopt_ref(gtk_status_icon_new_from_pixbuf(pixbuf));
    } else {
      status_icon = adopt_ref(gtk_status_icon_new());
    }
    gtk_status_icon_set_tooltip_text(status_icon.get(), spec.tooltip.c_str());
    gtk_status_icon_set_title(status_icon.get(), spec.tooltip.c_str());
    gtk_status_icon_set_name(status_icon.get(), spec.id.c_str());
    // A left click reaches on_icon as left_click.
    g_signal_connect(status_icon.get(), "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       static_cast<Tray*>(self)->icon_event(TrayIconEvent::left_click);
                     }),
                     this);
    // A right click reports other and then shows the popup at the pointer; the popup is always
    // built before this function returns, so the handler always finds it.
    g_signal_connect(status_icon.get(), "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                       auto* tray = static_cast<Tray*>(self);
                       tray->icon_event(TrayIconEvent::other);
                       gtk_menu_popup_at_pointer(GTK_MENU(tray->popup.get()), nullptr);
                     }),
                     this);
    gtk_status_icon_set_visible(status_icon.get(), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS

    popup = adopt_ref(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (const auto& item : spec.menu) {
      // An empty id gives a separator, as in the D-Bus menu.
      GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(entry), "vorq-item", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* e, gpointer self) {
                           static_cast<Tray*>(self)->menu_chosen(
                               static_cast<const char*>(g_object_get_data(G_OBJECT(e), "vorq-item")));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(popup.get()), entry);
    }
    // Makes the items visible; the menu itself appears only when popped up.
    gtk_widget_show_all(popup.get());
    return {};
  }
};

// Allows one tray per platform. It tries the StatusNotifierItem first and falls back to the X11
// tray, and when both fail it returns one message joining the two reasons.
Status GtkPlatform::create_tray(TraySpec spec) {
  if (tray_) return fail("the tray icon exists already");
  auto tray = std::make_shared<Tray>();
  tray->spec = std::move(spec);
  // Points into the context's icon, so the context must outlive the tray.
  if (context_ && context_->default_icon) tray->icon = &*context_->default_icon;
  auto notifier = tray->start_status_notifier();
  if (!notifier) {
    // Withdraws whatever the failed start had exported before the fallback is tried.
    tray->stop_status_notifier();
    auto xembed = tray->start_status_icon();
    if (!xembed) return fail("the desktop offers no tray: " + notifier.error() + ", and " + xembed.error());
  }
  // The tray is stored only on success; on failure it is destroyed here and its destructor repeats
  // the cleanup, which the zeroed ids make harmless.
  tray_ = std::move(tray);
  return {};
}

}  // namespace vorq::platform::gtk
