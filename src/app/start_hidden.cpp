/*
 * Decides whether a start is hidden, from the arguments first and then from the age of a marker
 * file that is used up by the check.
 */
#include "app/start_hidden.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace kv {

namespace {

bool marker_is_fresh(const std::filesystem::path& marker, const Clock& clock) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return false;
  const std::int64_t now = clock.now_unix_ns();
  const std::int64_t now_s = now / 1'000'000'000;
  // Far from now either way: stale, and the products below cannot overflow.
  const std::int64_t modified_s = st.st_mtim.tv_sec;
  // Lets through 1800 s back to 1 s ahead; a marker 0.5 s ahead passes here but fails below with a
  // negative age.
  if (modified_s > now_s + 1 || modified_s < now_s - 2 * kMarkerFreshNs / 1'000'000'000) return false;
  const std::int64_t age = now - (modified_s * 1'000'000'000 + st.st_mtim.tv_nsec);
  return age >= 0 && age < kMarkerFreshNs;
}

}  // namespace

bool decide_start_hidden(std::span<const char* const> args, const std::filesystem::path& marker,
                         const Clock& clock) {
  if (std::ranges::any_of(args, [](const char* a) { return std::string_view(a) == "--hidden"; })) return true;
  // Judged before the unlink, which removes the time it reads.
  const bool fresh = marker_is_fresh(marker, clock);
  ::unlink(marker.c_str());
  return fresh;
}

}  // namespace kv
