/*
 * Carries out the job retry, session autostart, printer settings and update check commands. The
 * plain functions return an expected value with a text as its error, and the command functions
 * turn that into an answer. The update check is the one coroutine; the others finish within the
 * call.
 */
#include "app/commands/station_commands.h"

#include "app/app.h"
#include "base/files.h"
#include "update/update.h"

namespace kv {

std::expected<void, std::string> retry_job(Veveruv& v, std::string_view job_id) {
  auto done = requeue_job(v.jobs, v.job_tx, *v.events, v.config, job_id);
  if (!done) return std::unexpected(done.error().message);
  return {};
}

std::string autostart_settings_text(bool enabled) {
  return enabled ? R"({"enabled":true})" : R"({"enabled":false})";
}

std::expected<bool, std::string> set_autostart(const Autostart& autostart,
                                               const std::filesystem::path& settings_path, bool enabled) {
  // The file comes first, so a failed write returns before the registration is touched. If the
  // switch below fails instead, the file already holds the new wish.
  if (auto written = write_file_atomic(settings_path, autostart_settings_text(enabled)); !written) {
    return std::unexpected(written.error());
  }
  if (auto switched = enabled ? autostart.enable() : autostart.disable(); !switched) {
    return std::unexpected(switched.error());
  }
  // Asks the registration again instead of echoing the argument, so the window shows the state
  // actually in force.
  return autostart.is_enabled();
}

Answer retry_job_command(CommandContext& c) {
  Veveruv& v = *c.state().veveruv;
  const std::string job_id = c.text("jobId");
  if (auto done = retry_job(v, job_id); !done) return answer_failure(std::move(done.error()));
  return answer_null();
}

Answer set_autostart_command(CommandContext& c) {
  const bool enabled = c.boolean("enabled");
  auto on = set_autostart(c.app().autostart(), autostart_settings_path(), enabled);
  if (!on) return answer_failure(std::move(on.error()));
  return answer_bool(*on);
}

Answer prepare_printer_command(CommandContext& c) {
  c.state().veveruv->devices->open_printer_settings();
  return answer_null();
}

asio::awaitable<Answer> check_update_entry(CommandContext& c) {
  AppState& state = c.state();
  // The set-up hook registers the state with its update state; one
  // without cannot check.
  if (!state.update) co_return answer_failure(internal_error_text("no hay estado de actualización"));
  co_return co_await check_update_command(state.update, state.veveruv);
}

}  // namespace kv
