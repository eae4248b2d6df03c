// The body of a request, collected whole by the request check and shared:
// a handler may keep views into it alive (a reader that returns string views
// into the body) by holding share().
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kv {

class RawBody {
 public:
  RawBody() = default;  // an empty body
  explicit RawBody(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

  [[nodiscard]] std::string_view bytes() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  [[nodiscard]] std::shared_ptr<const std::string> share() const { return bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace kv
