// A tray icon of our own on the session bus: an org.kde.StatusNotifierItem
// at /StatusNotifierItem under the name org.kde.StatusNotifierItem-{pid}-1,
// with its menu as a com.canonical.dbusmenu at /MenuBar (libdbusmenu-glib).
//
//   auto item = StatusNotifierItem::create(settings, on_menu, on_icon);
//
// The item is no menu (ItemIsMenu false): a tray host calls Activate for a
// left click and shows the menu itself on a right click. It registers with
// org.kde.StatusNotifierWatcher when that name has an owner, and again
// whenever it gets a new one; while no watcher runs it simply waits.
//
// Create, use and destroy it on the thread that runs the default main
// context (the main thread): its handlers run there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"

namespace kv {

inline constexpr std::string_view kStatusNotifierPath = "/StatusNotifierItem";
inline constexpr std::string_view kStatusNotifierMenuPath = "/MenuBar";
inline constexpr std::string_view kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// The tray host's requests of the icon, by their method names.
enum class TrayIconEvent : std::uint8_t { Activate, SecondaryActivate, Scroll, ContextMenu };

struct TrayMenuEntry {
  std::string id;  // what the menu handler is given
  std::string label;
};

struct TrayIconSettings {
  std::string id;
  std::string title;                // Title, and the tooltip's title
  std::vector<RgbaImage> icon;      // every size; empty: no pixmap
  std::vector<TrayMenuEntry> menu;  // in order; plain enabled items
};

class StatusNotifierItem {
 public:
  using MenuHandler = std::function<void(std::string_view id)>;
  using IconHandler = std::function<void(TrayIconEvent)>;

  // Exports the item and its menu on the session bus and takes the item's
  // bus name. Fails, with a Spanish text carrying the bus's reason, when the
  // session bus cannot be reached, an object cannot be exported or the name
  // cannot be had.
  [[nodiscard]] static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(
      TrayIconSettings settings, MenuHandler on_menu, IconHandler on_icon);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // "org.kde.StatusNotifierItem-{pid}-1".
  [[nodiscard]] const std::string& bus_name() const;

  struct State;

 private:
  explicit StatusNotifierItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The item's bus name for a process id.
[[nodiscard]] std::string status_notifier_bus_name(std::int64_t pid);

// One icon size as IconPixmap carries it: ARGB32 in network byte order, that
// is the bytes alpha, red, green, blue of each pixel, row by row. An image
// whose pixel data do not match its size gives nothing.
[[nodiscard]] std::vector<std::uint8_t> argb32_network_order(const RgbaImage& image);

}  // namespace kv
