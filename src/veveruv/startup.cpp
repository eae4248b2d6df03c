#include "veveruv/startup.h"

#include "veveruv/device_monitor.h"
#include "veveruv/print_worker.h"

namespace kv {

void start_veveruv(Runtime& rt, std::shared_ptr<Veveruv> v, const std::function<void()>& start_server) {
  recover_jobs(v->jobs, v->job_tx);
  start_print_worker(rt, v);
  start_device_monitor(rt, v);
  if (start_server) start_server();
  v->events->veveruv_changed();
}

}  // namespace kv
