/*
 * Ties each method and path of the local API to its handler in one constant table, and answers the
 * greeting itself. The route template wraps handlers of different shapes, plain functions as well
 * as coroutines, so that they all fit a Route entry. The small adapters pick out of a RouteCall
 * the station object and the pools that their device work needs.
 */
#include "server/routes.h"

#include "devices/inventory.h"
#include "discovery/discovery.h"
#include "server/config_routes.h"
#include "server/job_routes.h"
#include "server/pair_route.h"
#include "server/print_routes.h"
#include "server/queue_routes.h"
#include "server/scale_routes.h"
#include "server/signature.h"
#include "veveruv/status.h"
#include "veveruv/veveruv.h"

namespace kv {

namespace {

asio::awaitable<HttpAnswer> handle_devices_route(const RouteCall& call) {
  // The lambda holds its own copy of the pointer, so the work does not refer back to the RouteCall
  // while it runs elsewhere.
  auto list = [v = call.veveruv] { return handle_devices(*v->devices, v->network_printer_cache()); };
  co_return co_await call.run_blocking(std::move(list));
}

asio::awaitable<HttpAnswer> handle_detect_route(const RouteCall& call) {
  co_return co_await handle_detect(call.veveruv, call.long_work, call.blocking);
}

// One line per route. Class (public, unsigned, signed) follows from method
// and path alone; see request_check.h.
const Route kRoutes[] = {
    {"GET", "/v1/hello", route<handle_hello>},
    {"GET", "/v1/status", route<handle_status>},
    {"GET", "/v1/devices", route<handle_devices_route>},
    {"POST", "/v1/detect", route<handle_detect_route>},
    {"POST", "/v1/pair", route<handle_pair>},
    {"GET", "/v1/config", route<handle_get_config>},
    {"PUT", "/v1/config", route<handle_put_config>},
    {"POST", "/v1/print/receipt", route<handle_print_receipt>},
    {"POST", "/v1/print/label", route<handle_print_label>},
    {"POST", "/v1/drawer/open", route<handle_open_drawer>},
    {"POST", "/v1/test/receipt", route<handle_test_receipt>},
    {"GET", "/v1/jobs/{job_id}", route<handle_get_job>},
    {"GET", "/v1/history", route<handle_history>},
    {"POST", "/v1/history/{job_id}/retry", route<handle_retry_job>},
    {"GET", "/v1/queue", route<handle_queue>},
    {"POST", "/v1/queue/purge", route<handle_purge_queue>},
    {"GET", "/v1/scale/read", route<handle_scale_read>},
    {"POST", "/v1/scale/detect", route<handle_scale_detect>},
    {"POST", "/v1/scale/listen", route<handle_scale_listen>},
};

}  // namespace

// The span points at an array with static storage, so the server coroutine can keep it after the
// function that started it has returned.
std::span<const Route> api_routes() { return kRoutes; }

HttpAnswer handle_hello(const RouteCall& call) {
  const Veveruv& v = *call.veveruv;
  const auto key_id = header_str(call.headers, "X-Veveruv-Key-Id");
  // Without the header this is false and no settings snapshot is taken. The id alone is compared,
  // so true means the key is known here, not that the caller holds it.
  const bool paired = key_id && find_paired_key(v, *key_id).has_value();
  const Json body = {
      {"apiVersion", 1},       {"machineName", v.machine_name}, {"paired", paired},
      {"port", v.port.load()}, {"product", "kavri-station"},    {"version", kVersion},
  };
  return HttpAnswer{200, "application/json", write_json(body)};
}

}  // namespace kv
