/*
 * Starts the station in a fixed order: recovery returns before the print worker starts, and the
 * stop token is not read after that.
 */
#include "veveruv/startup.h"

#include "veveruv/device_monitor.h"
#include "veveruv/print_worker.h"

namespace kv {

void start_veveruv(Runtime& rt, std::shared_ptr<Veveruv> v, std::stop_token stop,
                   const std::function<void()>& start_server) {
  recover_jobs(v->jobs, v->job_tx, stop);
  if (stop.stop_requested()) return;
  start_print_worker(rt, v);
  start_device_monitor(rt, v);
  if (start_server) start_server();
  v->events->veveruv_changed();
}

}  // namespace kv
