// The window's command bridge: the table of the eighteen commands, the
// dispatcher that runs a call, and the glue from the page's message to it.
//
// Synchronous commands run inside the call, on the main thread. Each
// asynchronous one runs as a detached task on the application's runtime
// (its blocking work on the runtime's blocking pool, see `blocking`), and
// its answer is posted back to the main thread, where the reply is used.
// Every call gets exactly one answer.
//
// Adding a body: replace the command's not_built entry in dispatch.cpp's
// table with sync_entry("name", body) or async_entry("name", body).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/app.h"
#include "app/commands/command_call.h"
#include "veveruv/runtime.h"

namespace kv {

enum class CommandKind : std::uint8_t { Sync, Async };

using SyncBody = Answer (*)(CommandContext&);
// The context lives in the task's frame until the body's awaitable ends.
using AsyncBody = asio::awaitable<Answer> (*)(CommandContext&);

struct CommandEntry {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  SyncBody sync = nullptr;    // Sync
  AsyncBody async = nullptr;  // Async
};

[[nodiscard]] constexpr CommandEntry sync_entry(std::string_view name, SyncBody body) {
  return {name, CommandKind::Sync, body, nullptr};
}
[[nodiscard]] constexpr CommandEntry async_entry(std::string_view name, AsyncBody body) {
  return {name, CommandKind::Async, nullptr, body};
}

// The eighteen commands, in the order of their table.
[[nodiscard]] std::span<const CommandEntry> command_table();

// The text of a command whose body this build does not have yet.
[[nodiscard]] std::string not_built_text(std::string_view name);

// Runs the call when its name is one of the eighteen (byte for byte) and
// answers it through `reply`; false, with nothing run and nothing
// answered, for any other name. Main thread.
bool dispatch_command(App& app, CommandMessage message, CommandReply reply);

// The bridge's handler for one message of the page: parses it, dispatches
// it, and answers a name that is none of the commands with
// command_not_found_text. Main thread.
void handle_page_message(App& app, std::string_view message_json, CommandReply reply);

// Runs `f` on the runtime's blocking pool from an asynchronous body.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(CommandContext& c, F f) {
  co_return co_await run_blocking(c.app().runtime().blocking(), std::move(f));
}

}  // namespace kv
