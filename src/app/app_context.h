// The application description that the program carries inside itself: its
// identity, the window "main" and the policy its page runs under, the window
// icon, the web assets, what the page may reach, and the updater's settings.
// Built once at start-up by build_app_context and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.h"

namespace kv {

inline constexpr std::string_view kProductName = "Kavri Veveruv";
inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::string_view kAppIdentifier = "app.kavri.veveruv";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageInfo {
  std::string_view name = kProductName;
  SemVer version{1, 0, 0};
  std::string_view authors = "Kavri";
  std::string_view description =
      "Kavri Veveruv: conecta las impresoras, el cajón y la balanza de la PC con Kavri";
  std::string_view package_name = "kavri-station";
};

// The one window. Sizes are logical pixels of the content area.
struct WindowSettings {
  std::string_view label = "main";
  std::string_view url = "kavri://localhost/index.html";
  std::string_view title = kProductName;
  int width = 440;
  int height = 640;
  int min_width = 380;
  int min_height = 520;
  bool centred = true;
  bool visible = false;      // created hidden; start-up decides when it shows
  bool skip_taskbar = true;  // reached through the tray
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;  // only for two seconds on a pairing request
};

// What the page may reach: loads and navigation only on its own origin, the
// program's commands, and these four events. No new windows, no context menu,
// no developer tools, no drops.
struct PagePermissions {
  std::string_view window = "main";
  std::string_view origin = "kavri://localhost";
  std::array<std::string_view, 4> events{"veveruv-changed", "pair-request", "toast", "open-detect"};
};

// True when the page may go to `uri`: its own origin followed by a path.
[[nodiscard]] bool page_may_navigate(const PagePermissions& permissions, std::string_view uri);
[[nodiscard]] bool page_may_receive(const PagePermissions& permissions, std::string_view event);

struct UpdaterSettings {
  std::string_view endpoint = "https://descargas.kavri.app/veveruv/latest.json";
  // The standard base64 of a two-line minisign public-key file.
  std::string_view public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzg3NjNBN0JCQkUyN0ZBOQpSV1NwZitLN2V6cDJ5"
      "TFVHcENGWGFIajhFaEY0Zk54dWJPRWwrWHgreVIzcGF2bXNOQWN2aHpYTwo=";
  std::string_view install_mode = "passive";
};

// An icon image: width × height pixels, row by row from the top, 4 bytes
// each in red, green, blue, alpha order (not premultiplied).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// A PNG file compiled into the program.
struct IconFile {
  std::string_view name;  // "icons/32x32.png"
  std::span<const unsigned char> png;
};

// The window icon files, in order: icons/32x32.png, icons/128x128.png,
// icons/128x128@2x.png.
[[nodiscard]] std::span<const IconFile> window_icon_files();

struct AppContext {
  std::string_view product_name = kProductName;
  std::string_view version = kAppVersion;
  std::string_view identifier = kAppIdentifier;
  PackageInfo package;
  WindowSettings window;
  std::string content_security_policy;
  std::vector<RgbaImage> icon;  // every size of the window icon; empty: none
  PagePermissions permissions;
  AssetSet assets;
  UpdaterSettings updater;
};

// The policy of every page the window loads: eight directives in order,
// "; " between them, the script hash after 'self' in script-src.
[[nodiscard]] std::string content_security_policy(std::string_view script_hash);

// The description with the program's own icon files. An icon that cannot be
// decoded logs the warning "failed to load the default window icon from the
// application icon resource: {}" and leaves the window without an icon;
// nothing else fails.
[[nodiscard]] AppContext build_app_context(const AssetSet& assets);
[[nodiscard]] AppContext build_app_context(const AssetSet& assets, std::span<const IconFile> icons);

}  // namespace kv
