// The window's queue commands: the spooler queues of the role printers with
// the station's newest jobs, and the purge of one role printer's stuck
// spooler jobs. Spooler and job-store work runs on the blocking pool.
// Neither command notifies the window: a purge changes only the spooler.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_call.h"
#include "json/writer.h"
#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

// The window shows fewer jobs than the history route gives.
inline constexpr std::size_t kQueueViewHistory = 15;

// {"history": the 15 newest jobs as summaries, "printers": per role spooler
// printer (receipt, then label, each once) {"deviceId", "jobs", "name"}}.
// Blocking: it lists the spooler.
[[nodiscard]] Json build_queue_view(Veveruv& v);

[[nodiscard]] boost::asio::awaitable<Answer> queue_view(std::shared_ptr<Veveruv> v, Runtime& rt);
// The number of stuck jobs deleted, or the purge's message alone.
[[nodiscard]] boost::asio::awaitable<Answer> purge_queue(std::shared_ptr<Veveruv> v, Runtime& rt,
                                                         std::string device_id);

// The entries of the command table.
boost::asio::awaitable<Answer> queue_view_command(CommandContext& c);
boost::asio::awaitable<Answer> purge_queue_command(CommandContext& c);

}  // namespace kv
