// The text that answers one of the page's commands: {"ok":answer} on
// success, {"error":text} on failure. The page gets a text, not a value,
// so the answer's bytes (its key order too) reach it as they were written.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// `text` is the answer's compact JSON text when ok, the failure text when not.
[[nodiscard]] std::string page_reply_text(bool ok, std::string_view text);

}  // namespace kv
