// The start-up task: recovers the jobs a shutdown interrupted, then starts
// the print worker and the device monitor, and announces the station once.
#pragma once

#include <memory>

#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

void start_veveruv(Runtime& rt, std::shared_ptr<Veveruv> v);

}  // namespace kv
