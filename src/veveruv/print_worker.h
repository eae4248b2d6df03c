// The print worker: the only consumer of the job channel. It takes job ids
// one at a time and runs each job to an end state — marks it printing,
// renders it, sends it through the device backend on the blocking pool with
// up to three retries, records the outcome on the job and in the device
// health cache, and prunes old finished jobs. It holds no lock while it
// renders, sleeps or sends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

inline constexpr std::string_view kMsgBadJobDevice = "El equipo del trabajo no es válido.";
inline constexpr std::string_view kMsgInternalSend = "Error interno al imprimir.";

// What the station's tasks run on besides their own executor. They sleep on
// the station's clock.
struct WorkerDeps {
  asio::thread_pool& blocking;  // where send_raw and the device checks run
};

// "Kavri {title}": the spooler's document name of a job.
[[nodiscard]] std::string job_document_name(const JobMeta& job);

// Runs one job id to its end: a job that is not queued is left alone; a bad
// device id fails it; otherwise it is marked printing, rendered and sent with
// its retries, and ends done, stuck or failed. A run that throws still ends:
// its job, if left printing, fails with kMsgInternalSend. Old finished jobs
// are pruned and the change announced in every case.
asio::awaitable<void> run_job(Veveruv& v, WorkerDeps& deps, const std::string& job_id);

// Runs until the job channel is closed and empty. Must run on a strand.
asio::awaitable<void> print_worker(std::shared_ptr<Veveruv> v, WorkerDeps deps);

// Spawns the worker, detached, on a strand of the runtime.
void start_print_worker(Runtime& rt, std::shared_ptr<Veveruv> v);

}  // namespace kv
