// The start-up task: recovers the jobs a shutdown interrupted, then starts
// the print worker and the device monitor, runs the server start once, and
// announces the station once. A stop request ends the recovery between two
// jobs, and nothing is started.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

// `start_server` is the local server's start (the server is built on the
// station, so the caller hands it in); empty for a station without one.
void start_veveruv(Runtime& rt, std::shared_ptr<Veveruv> v, std::stop_token stop = {},
                   const std::function<void()>& start_server = {});

}  // namespace kv
