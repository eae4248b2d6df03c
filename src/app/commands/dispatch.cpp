/*
 * Takes a page message to a command body and brings its answer back to the page. The parsed name
 * is looked up in one fixed table, and the entry's kind picks the path. A synchronous body runs on
 * the caller's stack and replies before the dispatcher returns, while an asynchronous one becomes
 * a task that owns its message and reply and posts the answer through run_on_main. Both paths turn
 * standard exceptions into failure answers, so a throwing body still produces a reply.
 */
#include "app/commands/dispatch.h"

#include <fmt/format.h>
#include <boost/asio/detached.hpp>

#include <array>
#include <utility>

#include "app/commands/device_commands.h"
#include "app/commands/pairing_commands.h"
#include "app/commands/queue_commands.h"
#include "app/commands/role_commands.h"
#include "app/commands/station_commands.h"
#include "app/commands/views.h"

namespace kv {

namespace {

constexpr std::array kCommands{
    sync_entry("overview", overview_command),          sync_entry("settings", settings_command),
    async_entry("list_devices", list_devices_command), async_entry("detect_devices", detect_devices_command),
    sync_entry("assign_role", assign_role_command),    sync_entry("assign_scale", assign_scale_command),
    async_entry("scale_detect", scale_detect_command), async_entry("test_role", test_role_command),
    async_entry("queue_view", queue_view_command),     async_entry("purge_queue", purge_queue_command),
    sync_entry("retry_job", retry_job_command),        sync_entry("save_roles", save_roles_command),
    sync_entry("remove_key", remove_key_command),      sync_entry("set_autostart", set_autostart_command),
    async_entry("check_update", check_update_entry),   sync_entry("pending_pair", pending_pair_command),
    sync_entry("pair_respond", pair_respond_command),  sync_entry("prepare_printer", prepare_printer_command),
};
// An added or dropped entry stops the build here until the number is changed with it.
static_assert(kCommands.size() == 18);

// Compares names one by one. The result points into the constexpr table, so it stays valid for the
// whole run; null means no such command.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

void send(const CommandReply& reply, Answer answer) {
  if (answer) {
    reply(true, std::move(*answer));
  } else {
    reply(false, std::move(answer.error()));
  }
}

// A CommandFailure's text reaches the window unchanged, while other standard exceptions are
// wrapped by internal_error_text. Handlers are tried in order, so the specific one stands first.
Answer run_sync(SyncBody body, CommandContext& c) {
  try {
    return body(c);
  } catch (const CommandFailure& failure) {
    return answer_failure(failure.what());
  } catch (const std::exception& e) {
    return answer_failure(internal_error_text(e.what()));
  }
}

// The task of one asynchronous call; it owns the call.
asio::awaitable<void> run_async(App& app, AsyncBody body, CommandMessage message, CommandReply reply) {
  // Built in the coroutine's frame, because the body holds a reference to it across its
  // suspensions. The app is itself held by reference and must outlive the task.
  CommandContext c(app, std::move(message));
  Answer answer;
  try {
    answer = co_await body(c);
  } catch (const CommandFailure& failure) {
    answer = answer_failure(failure.what());
  } catch (const std::exception& e) {
    answer = answer_failure(internal_error_text(e.what()));
  }
  // Reply and answer move into the closure, since this frame may be gone when the main thread runs
  // it.
  app.run_on_main(
      [reply = std::move(reply), answer = std::move(answer)]() mutable { send(reply, std::move(answer)); });
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

std::string not_built_text(std::string_view name) {
  return fmt::format("El comando «{}» todavía no está disponible en esta versión de Kavri Veveruv.", name);
}

bool dispatch_command(App& app, CommandMessage message, CommandReply reply) {
  const CommandEntry* entry = find_command(message.name);
  if (entry == nullptr) return false;
  if (entry->kind == CommandKind::Sync) {
    CommandContext c(app, std::move(message));
    send(reply, run_sync(entry->sync, c));
    return true;
  }
  // The detached token discards the task's outcome, which is why run_async catches failures
  // itself. Returning true here means started, not finished.
  asio::co_spawn(app.runtime().io(), run_async(app, entry->async, std::move(message), std::move(reply)),
                 asio::detached);
  return true;
}

void handle_page_message(App& app, std::string_view message_json, CommandReply reply) {
  auto message = parse_command_message(message_json);
  if (!message) {
    reply(false, std::move(message.error()));
    return;
  }
  // Copied before the message is moved away, because the not-found text needs it afterwards. The
  // reply is likewise passed on as a copy so that it can still be used here.
  const std::string name = message->name;
  if (!dispatch_command(app, std::move(*message), reply)) reply(false, command_not_found_text(name));
}

}  // namespace kv
