/*
 * Turns the manifest's text into an error, an empty result or a Release to download. The version
 * comparison comes last, so a manifest with missing members is reported even when its version is
 * not newer.
 */
#include "update/manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "update/semver.h"

namespace kv {

namespace {

using nlohmann::json;

std::optional<std::string> text_member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text, std::string_view running,
                                                                 std::string_view platform) {
  // With exceptions off, bad JSON gives a discarded value, tested on the next line.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("el manifiesto no es un objeto JSON");
  const auto version_text = text_member(doc, "version");
  if (!version_text) return std::unexpected("el manifiesto no tiene versión");
  const auto version = parse_semantic_version(*version_text);
  if (!version) return std::unexpected(fmt::format("versión no válida en el manifiesto: {}", *version_text));
  const auto current = parse_semantic_version(running);
  if (!current) return std::unexpected(fmt::format("versión propia no válida: {}", running));

  // Points into `doc`. Once "platforms" exists its entry is the only source, and a top-level url
  // is no fallback.
  const json* entry = &doc;
  if (const auto platforms = doc.find("platforms"); platforms != doc.end()) {
    // A "platforms" that is not an object takes the same error path as a missing key.
    const auto it = platforms->is_object() ? platforms->find(std::string(platform)) : platforms->end();
    if (it == platforms->end() || !it->is_object()) {
      return std::unexpected(fmt::format("el manifiesto no tiene versión para {}", platform));
    }
    entry = &*it;
  }
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || !signature) {
    return std::unexpected(fmt::format("el manifiesto no tiene url y firma para {}", platform));
  }
  // With 1.4.0 running, a manifest of 1.4.0 or 1.3.9 gives nullopt and 1.4.1 gives a Release.
  if (compare_versions(*version, *current) <= 0) return std::optional<Release>();
  return Release{*version_text, std::move(*url), std::move(*signature)};
}

}  // namespace kv
