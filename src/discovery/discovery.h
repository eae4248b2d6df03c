// Network printer discovery: a scan of the station's own /24 for printers
// that take raw TCP on port 9100, named by an mDNS browse, then the device
// inventory with what it found.
//
// A scan runs only when the station's own IPv4 address is private or
// link-local: then it probes every other host of the /24 at once and
// browses mDNS at the same time, all within its time limit. Scans run one
// at a time; each that completes replaces the station's network printer
// cache whole (no own address, or a public one, completes with none and
// empties it), and one that runs out of time leaves the cache as it was,
// since label rendering reads the printers' names from it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "devices/inventory.h"
#include "discovery/lan.h"
#include "discovery/mdns_browse.h"
#include "error/api_error.h"
#include "veveruv/veveruv.h"

namespace kv {

struct ScanLimits {
  Duration scan = std::chrono::seconds(7);
  Duration probe = kProbeLimit;
  Duration browse = kBrowseDuration;
};

// The printer found at an address: id "net:{ip}:9100", the mDNS name or
// "Impresora de red {ip}", the guess of that name, online, not default.
[[nodiscard]] Printer network_printer(Ipv4Address address, const PrinterNames& names);

// One scan, blocking the caller for it (about the browse time): the
// printers found, in ascending address order, or nullopt when the limit
// passed first (what it had found is dropped).
[[nodiscard]] std::optional<std::vector<Printer>> scan_network(const ScanLimits& limits = {});

// Scans (on `long_work`, after any scan already running), stores the cache,
// then lists the local devices with it on `blocking`. Never fails: every
// failure shrinks what is found.
[[nodiscard]] boost::asio::awaitable<DetectResult> discover_devices(std::shared_ptr<Veveruv> v,
                                                                    boost::asio::thread_pool& long_work,
                                                                    boost::asio::thread_pool& blocking,
                                                                    ScanLimits limits = {});

// POST /v1/detect: reads nothing of the request; 200 with the HTTP form of
// the inventory that discover_devices gives.
[[nodiscard]] boost::asio::awaitable<HttpAnswer> handle_detect(std::shared_ptr<Veveruv> v,
                                                               boost::asio::thread_pool& long_work,
                                                               boost::asio::thread_pool& blocking);

}  // namespace kv
