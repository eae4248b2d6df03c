#include "app/commands/device_commands.h"

#include <fmt/format.h>

#include "app/app.h"
#include "base/random.h"
#include "devices/inventory.h"
#include "discovery/discovery.h"
#include "jobs/job_creation.h"
#include "json/writer.h"

namespace kv {

namespace {

std::expected<std::string, std::string> sent(const std::expected<JobAccepted, ApiError>& made,
                                             std::string_view text) {
  if (!made) return std::unexpected(made.error().message);
  return std::string(text);
}

}  // namespace

std::string reading_text(const ScaleReading& reading, bool from_print_key) {
  const std::string_view word = from_print_key ? "PRINT" : reading.stable ? "Estable" : "Moviéndose";
  return fmt::format("{:.3f} {} · {}", reading.weight, scale_unit_name(reading.unit), word);
}

boost::asio::awaitable<Answer> list_devices(std::shared_ptr<Veveruv> v, Runtime& rt) {
  auto list = [v] { return write_device_inventory_json(enumerate_local_devices(*v->devices, v->network_printer_cache())); };
  co_return co_await run_blocking(rt.blocking(), std::move(list));
}

boost::asio::awaitable<Answer> detect_devices(std::shared_ptr<Veveruv> v, Runtime& rt) {
  const DetectResult found = co_await discover_devices(std::move(v), rt.long_work(), rt.blocking());
  co_return write_device_inventory_json(found);
}

std::expected<std::string, std::string> run_role_test(Veveruv& v, DeviceRole role) {
  switch (role) {
    case DeviceRole::Receipt:
      return sent(create_test_receipt_job(v.job_context()), kMsgSentTestReceipt);
    case DeviceRole::Label:
      return sent(create_test_label_job(v.job_context()), kMsgSentTestLabel);
    case DeviceRole::Drawer:
      return sent(create_drawer_job(v.job_context(), DrawerRequest{uuid_text(new_uuid_v4()), std::nullopt}),
                  kMsgSentDrawer);
    case DeviceRole::Scale:
      break;
  }
  return std::unexpected(std::string("La prueba de la balanza todavía no está disponible."));
}

boost::asio::awaitable<Answer> test_role(std::shared_ptr<Veveruv> v, Runtime& rt, std::string role) {
  const auto parsed = parse_role(role);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto test = [v, r = *parsed] { return run_role_test(*v, r); };
  auto text = co_await run_blocking(rt.blocking(), std::move(test));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return json_quote(*text);
}

boost::asio::awaitable<Answer> list_devices_command(CommandContext& c) {
  std::shared_ptr<Veveruv> v = c.state().veveruv;
  co_return co_await list_devices(std::move(v), c.app().runtime());
}

boost::asio::awaitable<Answer> detect_devices_command(CommandContext& c) {
  std::shared_ptr<Veveruv> v = c.state().veveruv;
  co_return co_await detect_devices(std::move(v), c.app().runtime());
}

boost::asio::awaitable<Answer> test_role_command(CommandContext& c) {
  std::shared_ptr<Veveruv> v = c.state().veveruv;
  std::string role = c.text("role");
  co_return co_await test_role(std::move(v), c.app().runtime(), std::move(role));
}

}  // namespace kv
