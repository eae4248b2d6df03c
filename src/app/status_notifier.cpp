#include "app/status_notifier.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

namespace kv {

namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

// The item's interface as tray hosts read it.
constexpr char kItemXml[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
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
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>
)xml";

// Builds the error text and frees the GError, so the caller must not touch it afterwards. A null
// error gives "sin detalle" as the reason.
std::string failure(std::string_view what, GError* error) {
  std::string text = fmt::format("no se pudo crear el icono de la bandeja ({}): {}", what,
                                 error != nullptr ? error->message : "sin detalle");
  if (error != nullptr) g_error_free(error);
  return text;
}

// With no children to infer a type from, the element type must be given. The result is a floating
// reference, which the receiver takes over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Null pointers and zero ids mean "not acquired yet", which is what lets the destructor run on a
// half-built state. The settings stay unchanged after create(), because menu items refer to their
// entries by index.
struct StatusNotifierItem::State {
  TrayIconSettings settings;
  MenuHandler on_menu;
  IconHandler on_icon;
  std::string bus_name;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GVariant* pixmaps = nullptr;  // the icon, built once
  guint object_id = 0;
  bool name_owned = false;
  guint watch_id = 0;
  GCancellable* cancel = nullptr;  // pending registrations
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;

  // Callbacks are cut off first, then the exported objects go, and the connection is dropped only
  // after the calls that still need it.
  ~State() {
    if (cancel != nullptr) {
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    }
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (menu_root != nullptr) {
      // The handlers hold this state: none may run once it goes.
      for (GList* c = dbusmenu_menuitem_get_children(menu_root); c != nullptr; c = c->next) {
        g_signal_handlers_disconnect_by_data(c->data, this);
      }
    }
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (menu_root != nullptr) g_object_unref(menu_root);
    if (bus != nullptr) {
      if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
      if (name_owned) {
        // The session connection is shared within the process, so dropping our reference need not
        // close it and the name could stay taken. The release is sent without waiting for an
        // answer.
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      }
      g_object_unref(bus);
    }
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    if (node != nullptr) g_dbus_node_info_unref(node);
  }
};

namespace {

using State = StatusNotifierItem::State;

// Packs each size as width, height and ARGB bytes. With no usable image the result is still a
// valid, empty array of the right type.
GVariant* icon_pixmaps(const std::vector<RgbaImage>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const RgbaImage& image : icon) {
    const std::vector<std::uint8_t> argb = argb32_network_order(image);
    // A size whose pixel data do not fit is left out, and the other sizes are still offered.
    if (argb.empty()) continue;
    // The bytes are copied into the variant, so argb may go at the end of this round; "@ay" below
    // then takes over the floating reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(image.width),
                          static_cast<gint32>(image.height), bytes);
  }
  // Sinking the floating reference makes State a real owner, so the same variant can serve many
  // property reads until the destructor releases it.
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// GDBus takes over the returned reference. Freshly made variants can be handed over as they are,
// but the stored pixmaps need an extra reference, or the first read would use up the one State
// owns.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
  const auto* s = static_cast<const State*>(data);
  const std::string_view p = name;
  const char* title = s->settings.title.c_str();
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s->settings.id.c_str());
  if (p == "Title") return g_variant_new_string(title);
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return g_variant_ref(s->pixmaps);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  // The order is icon name, pixmaps, title and text; only the title is filled.
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), title, "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(std::string(kStatusNotifierMenuPath).c_str());
  // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName.
  return g_variant_new_string("");
}

// Each known method maps to one TrayIconEvent. The arguments, such as the click position or the
// scroll distance, are not passed on.
void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  const auto* s = static_cast<const State*>(data);
  const std::string_view m = method;
  // Answer first: a handler may block the loop for a while (a test print).
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (m == "Activate") {
    s->on_icon(TrayIconEvent::Activate);
  } else if (m == "SecondaryActivate") {
    s->on_icon(TrayIconEvent::SecondaryActivate);
  } else if (m == "Scroll") {
    s->on_icon(TrayIconEvent::Scroll);
  } else if (m == "ContextMenu") {
    s->on_icon(TrayIconEvent::ContextMenu);
  }
}

// There is no setter because the XML declares every property as read-only.
constexpr GDBusInterfaceVTable kItemVTable{method_call, get_property, nullptr, {}};

void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto* s = static_cast<State*>(data);
  // Sent to the owner itself, so that a registration meant for one watcher
  // never reaches the next. Its answer does not matter: a watcher that
  // refuses leaves the icon unshown, and the window works all the same.
  g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", std::string(kStatusNotifierWatcher).c_str(),
                         "RegisterStatusNotifierItem", g_variant_new("(s)", s->bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, s->cancel, nullptr, nullptr);
}

// Turns an activated item back into the id of its settings entry, then calls the menu handler.
void item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* s = static_cast<State*>(data);
  const gpointer index = g_object_get_data(G_OBJECT(item), "kv-index");
  // Indexes are stored plus one: the first entry holds 1 and becomes 0 here. Missing data reads as
  // 0 and wraps to the largest size_t, which the range check rejects.
  const auto i = static_cast<std::size_t>(GPOINTER_TO_SIZE(index)) - 1;
  if (i < s->settings.menu.size()) s->on_menu(s->settings.menu[i].id);
}

}  // namespace

// Process 1234 gets "org.kde.StatusNotifierItem-1234-1". The fixed 1 allows one item per process.
std::string status_notifier_bus_name(std::int64_t pid) {
  return fmt::format("org.kde.StatusNotifierItem-{}-1", pid);
}

// Moves alpha from the end of each pixel to the front: the bytes 10, 20, 30, 255 become 255, 10,
// 20, 30. Working on bytes makes the result independent of the machine's byte order.
std::vector<std::uint8_t> argb32_network_order(const RgbaImage& image) {
  // The width is widened first, so the product is computed in size_t. A 2 × 3 image has 6 pixels
  // and must bring exactly 24 bytes.
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  if (pixels == 0 || image.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> argb(pixels * 4);
  for (std::size_t i = 0; i < pixels * 4; i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return argb;
}

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    TrayIconSettings settings, MenuHandler on_menu, IconHandler on_icon) {
  auto s = std::make_unique<State>();
  s->settings = std::move(settings);
  s->on_menu = std::move(on_menu);
  s->on_icon = std::move(on_icon);
  s->bus_name = status_notifier_bus_name(::getpid());
  s->pixmaps = icon_pixmaps(s->settings.icon);
  s->cancel = g_cancellable_new();

  GError* error = nullptr;
  s->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (s->bus == nullptr) return std::unexpected(failure("bus de sesión", error));
  // The program keeps running when the session bus goes away.
  g_dbus_connection_set_exit_on_close(s->bus, FALSE);

  s->node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (s->node == nullptr) return std::unexpected(failure("descripción", error));
  s->object_id = g_dbus_connection_register_object(s->bus, std::string(kStatusNotifierPath).c_str(),
                                                   g_dbus_node_info_lookup_interface(s->node, kItemInterface),
                                                   &kItemVTable, s.get(), nullptr, &error);
  if (s->object_id == 0) return std::unexpected(failure(std::string(kStatusNotifierPath), error));

  // The menu: the server exports it on this same session bus connection.
  s->menu_root = dbusmenu_menuitem_new();
  for (std::size_t i = 0; i < s->settings.menu.size(); ++i) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(static_cast<gint>(i + 1));
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, s->settings.menu[i].label.c_str());
    g_object_set_data(G_OBJECT(item), "kv-index", GSIZE_TO_POINTER(i + 1));
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(item_activated), s.get());
    dbusmenu_menuitem_child_append(s->menu_root, item);
    g_object_unref(item);
  }
  s->menu_server = dbusmenu_server_new(std::string(kStatusNotifierMenuPath).c_str());
  dbusmenu_server_set_root(s->menu_server, s->menu_root);

  // The name last: a host that sees it finds both objects in place.
  GVariant* reply = g_dbus_connection_call_sync(
      s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", s->bus_name.c_str(), 4U /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return std::unexpected(failure(s->bus_name, error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // 1: now the owner; 4: already the owner.
  if (answer != 1 && answer != 4) {
    return std::unexpected(
        fmt::format("no se pudo crear el icono de la bandeja: el nombre {} ya tiene dueño", s->bus_name));
  }
  s->name_owned = true;

  s->watch_id = g_bus_watch_name_on_connection(s->bus, std::string(kStatusNotifierWatcher).c_str(),
                                               G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared, nullptr, s.get(),
                                               nullptr);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(s)));
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
StatusNotifierItem::~StatusNotifierItem() = default;

const std::string& StatusNotifierItem::bus_name() const { return state_->bus_name; }

}  // namespace kv
