// The window's small station commands: retrying a finished job, the wish
// about starting with the session (autostart.json) and its registration,
// and opening the desktop's printer settings.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/autostart.h"
#include "app/commands/command_call.h"
#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

// requeue_job; its failure is the ApiError's message alone.
[[nodiscard]] std::expected<void, std::string> retry_job(Veveruv& v, std::string_view job_id);

// {"enabled":true} or {"enabled":false}, compact, no line break.
[[nodiscard]] std::string autostart_settings_text(bool enabled);

// Writes the wish to `settings_path`, switches the registration to it and
// answers the registration's state now. Failures are the system's or the
// registration's own text; a failed write leaves the registration alone.
[[nodiscard]] std::expected<bool, std::string> set_autostart(const Autostart& autostart,
                                                             const std::filesystem::path& settings_path,
                                                             bool enabled);

Answer retry_job_command(CommandContext& c);
Answer set_autostart_command(CommandContext& c);
Answer prepare_printer_command(CommandContext& c);
// One update check (update/update.h's check_update_command), answered as
// the status of that check.
asio::awaitable<Answer> check_update_entry(CommandContext& c);

}  // namespace kv
