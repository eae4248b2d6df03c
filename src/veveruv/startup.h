// The start-up task: recovers the jobs a shutdown interrupted, then starts
// the print worker and the device monitor, and announces the station once.
// A stop request ends the recovery between two jobs, and nothing is started.
#pragma once

#include <memory>
#include <stop_token>

#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

void start_veveruv(Runtime& rt, std::shared_ptr<Veveruv> v, std::stop_token stop = {});

}  // namespace kv
