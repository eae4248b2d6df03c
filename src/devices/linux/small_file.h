// Reading the small files the Linux layer consults (the user's lpoptions,
// the remembered COM numbers): only regular files, and only up to a cap, so
// that a FIFO or a link to a device in their place cannot hang or exhaust
// the agent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kv {

// The whole file, or nullopt when it is missing, unreadable, not a regular
// file or larger than max_bytes.
[[nodiscard]] std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                                         std::size_t max_bytes);

}  // namespace kv
