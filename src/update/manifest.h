// The release manifest of the update channel: a JSON object with "version"
// (a semantic version) and, for the package, "url" and "signature" either in
// "platforms" under the running system's key or at the top level. Other
// members ("notes", "pub_date", other platforms) are not read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The Linux build's key in "platforms".
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// What the channel offers: the version text as the manifest gives it, where
// to download the package, and the base64 minisign signature of it.
struct Release {
  std::string version;
  std::string url;
  std::string signature;
  friend bool operator==(const Release&, const Release&) = default;
};

// The release the manifest offers when its version is above `running`;
// nullopt when it is not. An error (a short text for the log) for text that
// is not a JSON object, a missing or invalid version, a "platforms" without
// `platform`, or an entry without text "url" and "signature".
[[nodiscard]] std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text,
                                                                               std::string_view running,
                                                                               std::string_view platform);

}  // namespace kv
