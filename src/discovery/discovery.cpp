/*
 * Finds network printers and lists them with the local devices. scan_network drives port probes
 * and the mDNS browse on a private io_context and joins them by address; discover_devices runs it
 * on one pool under the scan turn, stores the result, then builds the list on the other pool.
 * handle_detect answers with that list as JSON.
 */
#include "discovery/discovery.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "devices/device_id.h"
#include "json/writer.h"
#include "veveruv/runtime.h"

namespace kv {

namespace asio = boost::asio;

Printer network_printer(Ipv4Address address, const PrinterNames& names) {
  const auto named = names.find(address);
  std::string name = named != names.end() ? named->second : "Impresora de red " + format_ipv4(address);
  // The guess must be taken before the return statement moves the name out.
  const PrinterKindGuess g = guess_printer_kind(name);
  return Printer{format_device_id(DeviceId{DeviceId::Net{address, kProbePort}}),
                 std::move(name),
                 g.paper_mm,
                 false,
                 true,
                 PrinterKind::Network,
                 g.guess};
}

std::optional<std::vector<Printer>> scan_network(const ScanLimits& limits) {
  const auto own = find_own_ipv4();
  if (!own || !is_private_or_link_local(*own)) return std::vector<Printer>{};

  // The probes and the browse run together on this thread; whatever is
  // still running when the limit passes goes with the context.
  std::vector<Ipv4Address> open;
  PrinterNames names;
  bool browsed = false;
  std::size_t probing = 0;
  asio::io_context io(1);
  // Both halves must finish: the probes may end while the browse still collects names. Neither
  // callback runs before run_for, so the count cannot fall to zero while the loop is still adding
  // probes.
  const auto maybe_done = [&] {
    if (browsed && probing == 0) io.stop();
  };
  start_mdns_browse(io.get_executor(), *own, limits.browse, [&](PrinterNames found) {
    names = std::move(found);
    browsed = true;
    maybe_done();
  });
  LanHostIterator hosts(*own);
  while (const auto host = hosts.next_lan_host()) {
    ++probing;
    probe_port_9100(io.get_executor(), *host, limits.probe, [&](ProbeResult r) {
      if (r.open) open.push_back(r.address);
      --probing;
      maybe_done();
    });
  }
  // Callbacks hold references to the locals above; io is declared after them, so it is destroyed
  // first and drops its pending handlers while they still exist.
  io.run_for(limits.scan);
  if (!browsed || probing != 0) return std::nullopt;

  std::ranges::sort(open);
  std::vector<Printer> printers;
  for (const Ipv4Address& a : open) printers.push_back(network_printer(a, names));
  return printers;
}

asio::awaitable<DetectResult> discover_devices(std::shared_ptr<Veveruv> v, asio::thread_pool& long_work,
                                               asio::thread_pool& blocking, ScanLimits limits) {
  {
    // Held until the cache is replaced, so results are stored in scan order; the listing below
    // happens after the turn is given up.
    const TurnHold turn = co_await take_turn(v->network_scan_turn);
    auto scan = [limits]() -> std::optional<std::vector<Printer>> {
      try {
        return scan_network(limits);
      } catch (...) {
        return std::nullopt;  // as if out of time: the cache stays
      }
    };
    auto found = co_await run_blocking(long_work, std::move(scan));
    if (found) v->replace_network_printers(std::move(*found));
  }
  auto list = [v] { return enumerate_local_devices(*v->devices, v->network_printer_cache()); };
  co_return co_await run_blocking(blocking, std::move(list));
}

asio::awaitable<HttpAnswer> handle_detect(std::shared_ptr<Veveruv> v, asio::thread_pool& long_work,
                                          asio::thread_pool& blocking) {
  const DetectResult result = co_await discover_devices(std::move(v), long_work, blocking);
  co_return HttpAnswer{200, "application/json", write_json(detect_result_to_value(result))};
}

}  // namespace kv
