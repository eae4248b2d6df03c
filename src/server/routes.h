// The route table of version 1 of the local API, and the greeting.
#pragma once

#include <span>

#include "server/router.h"

namespace kv {

// Every registered route; see routes.cpp for the table.
[[nodiscard]] std::span<const Route> api_routes();

// GET /v1/hello: {"apiVersion", "machineName", "paired", "port", "product",
// "version"}; "paired" tells whether X-Veveruv-Key-Id (visible ASCII and TAB
// only) names a paired key. Always 200.
[[nodiscard]] HttpAnswer handle_hello(const RouteCall& call);

}  // namespace kv
