// The real updater: the release manifest and the package over HTTPS with
// libcurl, minisign verification with libsodium, and the installation by a
// helper that swaps the program's executable once this process has ended
// (see finish_update.h).
//
// Transfers speak HTTPS only, redirects included (at most 5), with the
// peer's certificate and host name verified. Bodies have size caps, checked
// on the announced length and as the bytes arrive, and time limits, so that
// one stalled server cannot hold the check lock for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "update/updater.h"

namespace kv {

inline constexpr const char* kEnvUpdateEndpoint = "KAVRI_VEVERUV_UPDATE_ENDPOINT";
inline constexpr const char* kEnvUpdatePublicKey = "KAVRI_VEVERUV_UPDATE_PUBKEY";
inline constexpr const char* kEnvUpdateCa = "KAVRI_VEVERUV_UPDATE_CA";

struct CurlUpdaterSettings {
  std::string endpoint;                          // the manifest's https URL
  std::string public_key;                        // base64 of the minisign public-key file
  std::optional<std::filesystem::path> ca_file;  // the only CA trusted; else the system's
  std::string running_version;
  std::string platform;

  std::size_t max_manifest_bytes = 64 * 1024;
  std::size_t max_package_bytes = 256 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds manifest_timeout{30'000};  // the whole manifest transfer
  // A package transfer slower than this many bytes per second for
  // `slow_package_time` is given up, and so is one that lasts longer than
  // `package_timeout`.
  long min_package_speed = 1024;
  std::chrono::seconds slow_package_time{60};
  std::chrono::milliseconds package_timeout{30 * 60 * 1000};

  // Once set, transfers under way end at once with an error (the program is
  // stopping).
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The settings with the built-in endpoint and key, each replaced by its
// environment variable when that is set and not empty; the CA file only from
// the environment.
[[nodiscard]] CurlUpdaterSettings curl_updater_settings(const EnvLookup& env, std::string_view endpoint,
                                                        std::string_view public_key,
                                                        std::string_view running_version);

// Builds a CurlUpdater per call; fails when the public key cannot be read.
[[nodiscard]] UpdaterFactory curl_updater_factory(CurlUpdaterSettings settings);

// One HTTPS GET under the settings' rules: the body, or the error text
// (which names the URL). Exposed for the transfer tests.
enum class TransferKind { Manifest, Package };
[[nodiscard]] std::expected<std::string, std::string> https_get(const CurlUpdaterSettings& settings,
                                                                const std::string& url, TransferKind kind);

}  // namespace kv
