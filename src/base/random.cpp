/*
 * Random bytes are drawn from the kernel and two of them stamped to make a version-4 UUID, which
 * the text functions print from one hexadecimal form.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kv {

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      // An interrupted call has written nothing, so p and n still describe the request.
      if (errno == EINTR) continue;
      std::abort();  // no randomness means no safe ids or names; nothing can go on
    }
    // getrandom may return fewer bytes than asked, so the loop goes on with the rest.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

Uuid new_uuid_v4() {
  Uuid u;
  random_bytes(u.data(), u.size());
  // Byte 6 carries the version in its top four bits and byte 8 the variant in its top two: 0xFF
  // becomes 0x4F and 0xBF.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::string uuid_hex(const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (auto b : u) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string uuid_text(const Uuid& u) {
  const std::string h = uuid_hex(u);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20);
}

}  // namespace kv
