#include "app/commands/device_commands.h"

#include <fmt/format.h>

#include "app/app.h"
#include "base/random.h"
#include "devices/inventory.h"
#include "discovery/discovery.h"
#include "jobs/job_creation.h"
#include "json/writer.h"
#include "scale/scale_detection.h"

namespace kv {

namespace {

std::expected<std::string, std::string> sent(const std::expected<JobAccepted, ApiError>& made,
                                             std::string_view text) {
  if (!made) return std::unexpected(made.error().message);
  return std::string(text);
}

}  // namespace

std::string reading_text(const ScaleOutcomeReading& reading) {
  const std::string_view word = reading.print_key ? "PRINT" : reading.stable ? "Estable" : "Moviéndose";
  return fmt::format("{:.3f} {} · {}", reading.weight, scale_unit_name(reading.unit), word);
}

boost::asio::awaitable<Answer> list_devices(std::shared_ptr<Veveruv> v, Runtime& rt) {
  auto list = [v] {
    return write_device_inventory_json(enumerate_local_devices(*v->devices, v->network_printer_cache()));
  };
  co_return co_await run_blocking(rt.blocking(), std::move(list));
}

boost::asio::awaitable<Answer> detect_devices(std::shared_ptr<Veveruv> v, Runtime& rt) {
  const DetectResult found = co_await discover_devices(std::move(v), rt.long_work(), rt.blocking());
  co_return write_device_inventory_json(found);
}

std::expected<std::string, std::string> run_role_test(Veveruv& v, DeviceRole role) {
  switch (role) {
    case DeviceRole::Receipt: return sent(create_test_receipt_job(v.job_context()), kMsgSentTestReceipt);
    case DeviceRole::Label: return sent(create_test_label_job(v.job_context()), kMsgSentTestLabel);
    case DeviceRole::Drawer:
      return sent(create_drawer_job(v.job_context(), DrawerRequest{uuid_text(new_uuid_v4()), std::nullopt}),
                  kMsgSentDrawer);
    case DeviceRole::Scale: break;
  }
  auto outcome = read_scale(v, kScaleTestWait);
  if (!outcome) return std::unexpected(std::move(outcome.error().message));
  if (const auto* reading = std::get_if<ScaleOutcomeReading>(&*outcome)) return reading_text(*reading);
  return std::string(kMsgNoPrintPress);
}

boost::asio::awaitable<Answer> test_role(std::shared_ptr<Veveruv> v, Runtime& rt, std::string role) {
  const auto parsed = parse_role(role);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto test = [v, r = *parsed] { return run_role_test(*v, r); };
  // A scale test can listen for seconds: it must not hold up job creation.
  auto& pool = *parsed == DeviceRole::Scale ? rt.long_work() : rt.blocking();
  auto text = co_await run_blocking(pool, std::move(test));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return json_quote(*text);
}

boost::asio::awaitable<Answer> scale_detect(std::shared_ptr<Veveruv> v, Runtime& rt) {
  auto search = [v]() -> Answer {
    auto result = detect_scales(*v);
    if (!result) return std::unexpected(std::move(result.error().message));
    OrderedJson found = OrderedJson::array();
    for (const ScaleCandidate& s : result->found) {
      found.push_back({{"deviceId", s.device_id},
                       {"protocol", enum_name(s.protocol)},
                       {"baud", s.baud},
                       {"dataBits", s.data_bits},
                       {"parity", enum_name(s.parity)},
                       {"stopBits", s.stop_bits},
                       {"sample", s.sample}});
    }
    return write_json_ordered(found);
  };
  co_return co_await run_blocking(rt.long_work(), std::move(search));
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

boost::asio::awaitable<Answer> scale_detect_command(CommandContext& c) {
  std::shared_ptr<Veveruv> v = c.state().veveruv;
  co_return co_await scale_detect(std::move(v), c.app().runtime());
}

}  // namespace kv
