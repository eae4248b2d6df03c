/*
 * Starts the local HTTP server if a port can be bound, and otherwise reports who holds the first
 * one. Either way the outcome becomes a ServerState that is stored in AppState and returned, so
 * callers and later readers see the same result.
 */
#include "server/server_start.h"

#include <fmt/format.h>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "base/text.h"
#include "server/http_server.h"
#include "server/ports.h"
#include "server/routes.h"

namespace kv {

std::string debug_form(const std::optional<std::string>& name) {
  if (!name) return "None";
  std::string out = "Some(\"";
  for (std::size_t i = 0; i < name->size();) {
    // The start is kept because decoding may move i. After a bad byte the loop resumes exactly one
    // byte further on, so it makes progress on any input.
    const std::size_t at = i;
    const auto c = next_code_point(*name, i);
    if (!c) {  // not UTF-8: the byte as it is
      out.push_back((*name)[at]);
      i = at + 1;
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_control_char(*c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          append_utf8(out, *c);
        }
    }
  }
  out += "\")";
  return out;
}

ServerState start_local_server(Runtime& rt, AppState& app, const std::function<void()>& show_main_window) {
  const std::shared_ptr<Veveruv>& v = app.veveruv;
  ServerState state;
  if (auto bound = bind_local_port(rt.io(), v->server_ports)) {
    log_info(kLogApp, "Kavri Veveruv escucha en 127.0.0.1:{}", bound->port);
    // The coroutine runs on its own from here and its result is dropped. The listener is moved
    // into it, but bound->port stays readable for the state below.
    asio::co_spawn(rt.io(), run_http_server(std::move(bound->listener), v, bound->port, rt, api_routes()),
                   asio::detached);
    state = ServerListening{bound->port};
  } else {
    // An empty port list has no front element, so the owner is then left unknown and logged as
    // None.
    std::optional<std::string> owner = v->server_ports.empty() ? std::nullopt
                                                               : find_port_owner(v->server_ports.front());
    log_error(kLogApp, "los puertos 17321–17323 están ocupados ({})", debug_form(owner));
    if (show_main_window) show_main_window();
    // The name is moved out last, after the log line has read it.
    state = ServerPortsBusy{std::move(owner)};
  }
  app.set_server(state);
  return state;
}

}  // namespace kv
