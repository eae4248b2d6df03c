// The tray icon on a private session bus, read and driven as a tray host
// would: its registration with the watcher, its properties, its menu
// layout, and what the host's calls reach.
#include "app/status_notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/bus_peer.h"
#include "e2e/desktop_session.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::spin_until;

// The byte count is not checked against the size, which lets settings() describe an image whose
// data are too short.
RgbaImage image(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> rgba) {
  return RgbaImage{.width = w, .height = h, .rgba = std::move(rgba)};
}

// All tests share one private desktop, started once for the suite, while the two lists of received
// events belong to each test's own fixture object. The item under test is a local of the test
// body, so it is destroyed before the lists its handlers write to.
class StatusNotifier : public ::testing::Test {
 protected:
  // A failed start cannot be reported usefully from here, so the reason stays in why_ and SetUp
  // fails each test with it. The session is held by a plain pointer and deleted with the suite,
  // not left to the end of the process.
  static void SetUpTestSuite() {
    desktop_ = test::DesktopSession::start(why_).release();
    if (desktop_ != nullptr) desktop_->enter();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(desktop_, nullptr) << why_; }

  TrayIconSettings settings() {
    // A 2×1 icon, a 1×2 one and one whose pixel data are short.
    return TrayIconSettings{
        .id = "main-tray",
        .title = "Kavri Veveruv",
        .icon = {image(2, 1, {0x11, 0x22, 0x33, 0x80, 0xaa, 0xbb, 0xcc, 0xff}),
                 image(1, 2, {1, 2, 3, 4, 5, 6, 7, 8}), image(2, 2, {1, 2, 3, 4})},
        .menu = {{"open", "Abrir"}, {"test", "Probar"}, {"quit", "Salir"}},
    };
  }

  // Both handlers capture the fixture and append to its lists, in the order the calls arrive. On
  // failure the reason is reported here and null is returned, so a test has to assert the result
  // before using it.
  std::unique_ptr<StatusNotifierItem> create() {
    auto item = StatusNotifierItem::create(
        settings(), [this](std::string_view id) { menu_.emplace_back(id); },
        [this](TrayIconEvent e) { icon_.push_back(e); });
    EXPECT_TRUE(item) << item.error();
    return item ? std::move(*item) : nullptr;
  }

  static inline test::DesktopSession* desktop_ = nullptr;
  static inline std::string why_;
  std::vector<std::string> menu_;
  std::vector<TrayIconEvent> icon_;
};

TEST_F(StatusNotifier, RegistersWithEachNewWatcherAndWaitsWhileThereIsNone) {
  auto item = create();
  ASSERT_TRUE(item);
  // The bus name is built from the process id, so two items alive at once in this process would
  // compete for it.
  const std::string name = status_notifier_bus_name(::getpid());
  EXPECT_EQ(item->bus_name(), name);
  test::BusPeer peer(desktop_->bus_address());
  // No watcher yet: the item is on the bus all the same.
  GVariant* id = peer.property(name, "Id");
  ASSERT_NE(id, nullptr) << peer.last_error();
  g_variant_unref(id);

  for (int round = 0; round < 2; ++round) {
    // The watcher leaves the bus at the end of each round, so the second round shows that the item
    // notices a new owner and registers again, not just at its creation.
    test::FakeWatcher watcher(desktop_->bus_address());
    ASSERT_TRUE(spin_until(10s, [&] { return !watcher.registered().empty(); })) << "round " << round;
    // The wait above ends at the first registration. This extra time lets a duplicate arrive,
    // which the comparison with a list of exactly one name would then catch.
    test::spin_for(100ms);
    EXPECT_EQ(watcher.registered(), std::vector<std::string>{name}) << "round " << round;
  }
}

TEST_F(StatusNotifier, TheHostReadsTheItemsPropertiesAndItsIconInArgbOrder) {
  auto item = create();
  ASSERT_TRUE(item);
  test::BusPeer peer(desktop_->bus_address());
  GVariant* reply = peer.call(item->bus_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                              "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(reply, nullptr) << peer.last_error();
  GVariant* all = g_variant_get_child_value(reply, 0);
  // The looked-up string is borrowed from the reply, so it is copied while the reply is still
  // held. A missing key gives "<missing>", which keeps it apart from a property that is present
  // but empty.
  const auto text = [&](const char* key) {
    const gchar* value = nullptr;
    return g_variant_lookup(all, key, "&s", &value) ? std::string(value) : std::string("<missing>");
  };
  EXPECT_EQ(text("Id"), "main-tray");
  EXPECT_EQ(text("Title"), "Kavri Veveruv");
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_lookup(all, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);
  const gchar* menu = nullptr;
  ASSERT_TRUE(g_variant_lookup(all, "Menu", "&o", &menu));
  EXPECT_STREQ(menu, "/MenuBar");
  GVariant* tooltip = g_variant_lookup_value(all, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tooltip, nullptr);
  const gchar* tip_title = nullptr;
  // The tooltip is a tuple of icon name, pixmaps, title and text, so child 2 is the title.
  g_variant_get_child(tooltip, 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Kavri Veveruv");
  g_variant_unref(tooltip);

  // The image with short data is left out; the others keep their order.
  GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 2U);
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<std::pair<int, int>> sizes;
  for (gsize i = 0; i < 2; ++i) {
    gint32 w = 0, h = 0;
    GVariant* data = nullptr;
    // The "@ay" form hands over a reference to the byte array, released below; the bytes are
    // copied out before that, since the fixed-array pointer reaches into it.
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &data);
    gsize n = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
    bytes.emplace_back(p, p + n);
    sizes.emplace_back(w, h);
    g_variant_unref(data);
  }
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{2, 1}, {1, 2}}));
  // Alpha moves from last to first in each pixel: RGBA 11 22 33 80 becomes 80 11 22 33, and aa bb
  // cc ff becomes ff aa bb cc.
  EXPECT_EQ(bytes[0], (std::vector<std::uint8_t>{0x80, 0x11, 0x22, 0x33, 0xff, 0xaa, 0xbb, 0xcc}));
  g_variant_unref(pixmaps);
  g_variant_unref(all);
  g_variant_unref(reply);
}

TEST_F(StatusNotifier, TheMenuLayoutHoldsThePlainItemsInOrder) {
  auto item = create();
  ASSERT_TRUE(item);
  test::BusPeer peer(desktop_->bus_address());
  GVariant* reply = nullptr;
  // The menu's server exports itself once the main loop has turned.
  ASSERT_TRUE(spin_until(10s, [&] {
    // Parent 0 is the menu's root, depth -1 asks for all levels below it, and the empty name list
    // asks for every property.
    reply = peer.call(item->bus_name(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    return reply != nullptr;
  })) << peer.last_error();
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children come as an array of variants, so each one is unboxed before its id, properties and
    // own children can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    items.emplace_back(id, label != nullptr ? label : "<none>");
    // A plain, enabled, visible item: no type (a separator), no icon, no
    // shortcut, no toggle, nothing switched off.
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, nullptr)) {
      EXPECT_STREQ(key, "label") << "item " << id;
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  // Ids count from 1 in the order of the settings; 0 is the root. The click tests depend on these
  // numbers.
  EXPECT_EQ(items, (std::vector<std::pair<int, std::string>>{{1, "Abrir"}, {2, "Probar"}, {3, "Salir"}}));
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
}

TEST_F(StatusNotifier, TheHostsCallsReachTheHandlers) {
  auto item = create();
  ASSERT_TRUE(item);
  test::BusPeer peer(desktop_->bus_address());
  const std::string& name = item->bus_name();
  // A failed assertion leaves just this lambda, and the test goes on to the next call.
  const auto icon_call = [&](const char* method, GVariant* params) {
    GVariant* r = peer.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, params);
    ASSERT_NE(r, nullptr) << method << ": " << peer.last_error();
    g_variant_unref(r);
  };
  icon_call("Activate", g_variant_new("(ii)", 10, 20));
  icon_call("SecondaryActivate", g_variant_new("(ii)", 10, 20));
  icon_call("Scroll", g_variant_new("(is)", 120, "vertical"));
  icon_call("ContextMenu", g_variant_new("(ii)", 10, 20));
  // No wait is needed before comparing: each call above has been answered, and the handler is
  // expected to have run by then.
  EXPECT_EQ(icon_, (std::vector<TrayIconEvent>{TrayIconEvent::Activate, TrayIconEvent::SecondaryActivate,
                                               TrayIconEvent::Scroll, TrayIconEvent::ContextMenu}));

  // A click on the third item, then on the first; a hover is no click.
  const auto event = [&](int id, const char* what) {
    GVariant* r = nullptr;
    EXPECT_TRUE(spin_until(10s, [&] {
      // Tried again until the menu's server answers, as it may not be exported yet on the first
      // click.
      r = peer.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                    g_variant_new("(is@vu)", id, what, g_variant_new_variant(g_variant_new_int32(0)), 0U));
      return r != nullptr;
    })) << peer.last_error();
    if (r != nullptr) g_variant_unref(r);
  };
  event(3, "clicked");
  event(1, "hovered");
  event(1, "clicked");
  ASSERT_TRUE(spin_until(10s, [&] { return menu_.size() >= 2; }));
  // Gives a hover wrongly taken for a click time to show up as a third entry. Item 3 gives "quit"
  // and item 1 gives "open", so the handler gets the settings' ids, not the numbers.
  test::spin_for(100ms);
  EXPECT_EQ(menu_, (std::vector<std::string>{"quit", "open"}));
}

}  // namespace
}  // namespace kv
