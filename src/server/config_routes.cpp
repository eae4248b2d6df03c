#include "server/config_routes.h"

#include "config/config_api.h"
#include "veveruv/veveruv.h"

namespace kv {

namespace {

HttpAnswer settings_view(const Veveruv& v) {
  return HttpAnswer{200, "application/json", write_json(config_to_json(config_snapshot(v.config)))};
}

ApiError config_invalid(const ConfigErrors& errors) {
  Json details = Json::object();
  for (const auto& [path, message] : errors) details[path] = message;
  return ApiError{400, kCodeConfigInvalid, std::string(kMsgConfigInvalid), std::move(details)};
}

// The settings change of a PUT, and what follows it; runs on the blocking
// pool: it writes config.json and may wait for a scale read to let go of
// the link.
std::expected<HttpAnswer, ApiError> replace_roles(Veveruv& v, const Roles& roles) {
  const ScaleRole scale_before = config_snapshot(v.config).roles.scale;
  const auto changed = change_config(v.config, [&roles](Config& c) { c.roles = roles; });
  if (!changed) return std::unexpected(config_invalid(changed.error()));
  if (config_snapshot(v.config).roles.scale != scale_before) reset_scale_link(v.scale);
  v.events->veveruv_changed();
  return settings_view(v);
}

}  // namespace

HttpAnswer handle_get_config(const Veveruv& v) { return settings_view(v); }

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_put_config(const RouteCall& call) {
  auto update = read_config_update(call.body.bytes());
  if (!update) co_return std::unexpected(api_error_invalid_body(update.error().text()));
  if (update->version && *update->version != 1) {
    co_return std::unexpected(
        ApiError{400, kCodeConfigInvalid, std::string(kMsgConfigVersion), Json{{"version", kMsgConfigVersion}}});
  }
  auto change = [v = call.veveruv, roles = update->roles] { return replace_roles(*v, roles); };
  co_return co_await call.run_blocking(std::move(change));
}

}  // namespace kv
