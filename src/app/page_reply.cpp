#include "app/page_reply.h"

#include "json/writer.h"

namespace kv {

std::string page_reply_text(bool ok, std::string_view text) {
  std::string out = ok ? R"({"ok":)" : R"({"error":)";
  out += ok ? std::string(text) : json_quote(text);
  out += '}';
  return out;
}

}  // namespace kv
