// The device monitor: keeps the health cache current for the receipt and
// label printers and the scale, and puts a printer's stuck jobs back in the
// queue when it turns ready. It remembers, per printer, when its own checks last turned
// ready (the first check of a printer counts as turning ready) and re-queues
// only jobs that got stuck before that. One pass on the blocking pool, then
// 5 seconds of sleep, forever; passes never overlap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "veveruv/print_worker.h"
#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

inline constexpr std::string_view kMsgPrinterNotInstalled = "Esa impresora no está instalada en esta PC.";
inline constexpr std::string_view kMsgNetNoAnswer = "La impresora no responde en la red.";
inline constexpr std::string_view kMsgDeviceInvalid = "Equipo no válido.";
inline constexpr std::chrono::seconds kMonitorPeriod{5};

// One health pass; blocking.
void check_devices(Veveruv& v);

asio::awaitable<void> device_monitor(std::shared_ptr<Veveruv> v, WorkerDeps deps);
void start_device_monitor(Runtime& rt, std::shared_ptr<Veveruv> v);

}  // namespace kv
