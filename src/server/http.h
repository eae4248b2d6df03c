// The HTTP vocabulary of the local server: Beast's header map and the one
// rule by which the request check reads a header.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string_view>

namespace kv {

namespace http = boost::beast::http;
using Headers = http::fields;
using Response = http::response<http::string_body>;

// The first value of the header as text: nullopt when the header is absent
// or when its value holds a byte other than TAB or 0x20–0x7E.
[[nodiscard]] std::optional<std::string_view> header_str(const Headers& headers, std::string_view name);

}  // namespace kv
