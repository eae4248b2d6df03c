// Random bytes from the kernel, and version-4 UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kv {

using Uuid = std::array<std::uint8_t, 16>;

// Fills the buffer from getrandom(2); it does not fail once the kernel's pool
// is ready, which it is long before a user program runs.
void random_bytes(void* out, std::size_t n);

// A fresh random version-4 UUID (variant bits set).
[[nodiscard]] Uuid new_uuid_v4();
// The 36-character text form, lower case with hyphens.
[[nodiscard]] std::string uuid_text(const Uuid& u);
// The 32 lower-case hexadecimal digits of the 16 bytes, without hyphens.
[[nodiscard]] std::string uuid_hex(const Uuid& u);

}  // namespace kv
