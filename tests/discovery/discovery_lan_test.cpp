// Discovery on a LAN of the test's own: namespaces made inside the test's
// own network namespace (see lan_fixture.h), never the machine's network.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "devices/fake_backend.h"
#include "discovery/discovery.h"
#include "lan_fixture.h"
#include "printing.h"
#include "server/server_fixture.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "veveruv/runtime.h"

namespace kv {
namespace {

using test::Announced;
using test::InNamespace;
using test::LanServices;
using test::NetNamespace;

// Runs printer discovery against a small LAN built from network namespaces, then checks the
// printers returned, the cache left behind and the traffic the lan saw. set_up_lan() joins the two
// namespaces, makes the listeners and the mDNS responder, and starts their threads. A Station then
// starts its runtime inside the station namespace and detect() runs the scan on it, while other
// tests call the browse directly or go through the server. The expected names and addresses follow
// from lan_services(), so a change there reaches several tests.
Ipv4Address lan_ip(std::uint8_t host) { return {{192, 168, 77, host}}; }

const DnsName kPdl{"_pdl-datastream", "_tcp", "local"};
const DnsName kPrinterType{"_printer", "_tcp", "local"};

// Who answers on the lan: printers on .20, .50, .60 and .200; .30 is there
// but refuses port 9100; every other address is silent.
const std::vector<Announced>& lan_services() {
  // The entries cover separate cases: two names for .200, where the earlier one is expected to
  // win; a control character in the name for .60; a public address; and a host with no IPv4
  // address. The trailing flags are ipv6 and then lazy, so .20 answers a browse with its PTR
  // alone.
  static const std::vector<Announced> services{
      {"EPSON TM-T20III", kPdl, {"epson", "local"}, {lan_ip(50)}},
      {"Zebra ZD420", kPdl, {"zebra", "local"}, {lan_ip(200)}},
      {"Duplicada", kPdl, {"dup", "local"}, {lan_ip(200)}},
      {R"(Caja 2.0 \ Planta)", kPrinterType, {"caja", "local"}, {lan_ip(20)}, false, true},
      {"Sin puerto", kPrinterType, {"sinpuerto", "local"}, {lan_ip(30)}},
      {"Mala\aImpresora", kPrinterType, {"mala", "local"}, {lan_ip(60)}},
      {"Publica", kPrinterType, {"publica", "local"}, {{{203, 0, 113, 9}}}},
      {"Solo IPv6", kPrinterType, {"v6", "local"}, {}, true},
  };
  return services;
}

// The station at .37 and the lan above, its services running.
struct Lan {
  // Members are destroyed in reverse order, so both service threads stop before the namespace
  // descriptors close.
  NetNamespace station;
  NetNamespace lan;
  LanServices services;
  LanServices own_port;  // a listener on the station's own address
};

// The ASSERT macros return from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop the test as well.
void set_up_lan(Lan& l) {
  ASSERT_TRUE(l.station.made() && l.lan.made()) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
  // The lan side owns .30 although nothing will listen there, which makes a connection refused
  // instead of unanswered. An empty string means success.
  ASSERT_EQ(
      test::join_by_veth(l.station, l.lan, "192.168.77.37/24", "192.168.77.1",
                         {"192.168.77.20", "192.168.77.30", "192.168.77.50", "192.168.77.60", "192.168.77.200"}),
      "");
  {
    // A socket belongs to the namespace its thread is in when it is made, so the listeners and the
    // responder have to be made within this scope.
    InNamespace in(l.lan);
    ASSERT_TRUE(in.entered());
    for (std::uint8_t host : {20, 50, 60, 200})
      ASSERT_TRUE(l.services.listen_on(lan_ip(host))) << std::strerror(errno);
    ASSERT_TRUE(l.services.respond(lan_ip(1), lan_services())) << std::strerror(errno);
  }
  {
    InNamespace in(l.station);
    ASSERT_TRUE(in.entered());
    ASSERT_TRUE(l.own_port.listen_on(lan_ip(37))) << std::strerror(errno);
  }
  // serve() builds its poll list once, when its thread starts, so every listen_on() and respond()
  // has to come before this. The threads may start outside the lan because the sockets keep their
  // namespace.
  l.services.start();
  l.own_port.start();
}

// A station whose threads all live in `ns`, on a fake backend with one
// CUPS printer, its cache holding one printer of an earlier scan.
struct Station {
  explicit Station(const NetNamespace& ns) {
    // Threads inherit the namespace of the thread that starts them, so the runtime must start
    // while `in` is alive. The test's own thread goes back to its namespace when the constructor
    // ends.
    InNamespace in(ns);
    // EXPECT, because a fatal ASSERT contains a return statement that does not compile in a
    // constructor.
    EXPECT_TRUE(in.entered());
    runtime = std::make_unique<Runtime>(1, 2, 1);
    runtime->start();
    fake->set_printers({{.name = "Caja Principal", .is_default = true, .problem = {}}});
    v = std::make_shared<Veveruv>(tmp.path(), std::make_shared<NullEvents>(), fake, default_config(), JobTable{},
                                  "PC-01");
    v->replace_network_printers({earlier});
  }

  DetectResult detect(ScanLimits limits = {}) {
    // The scan runs on the runtime's threads, which live in the station's namespace, while the
    // calling thread blocks on the future. get() rethrows an exception that left the coroutine.
    auto done = boost::asio::co_spawn(runtime->io(),
                                      discover_devices(v, runtime->long_work(), runtime->blocking(), limits),
                                      boost::asio::use_future);
    return done.get();
  }

  // No host has address .99 on the lan, so this printer can appear in a result just by way of the
  // cache.
  const Printer earlier{"net:192.168.77.99:9100", "Vieja",     std::nullopt, false, true,
                        PrinterKind::Network,     std::nullopt};
  // Declared ahead of the runtime and the state that uses its path, so it is destroyed after them.
  test::TempDir tmp;
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<Veveruv> v;
};

Printer net(std::uint8_t host, std::string name, std::optional<PrinterGuess> guess) {
  return {"net:192.168.77." + std::to_string(host) + ":9100",
          std::move(name),
          std::nullopt,
          false,
          true,
          PrinterKind::Network,
          guess};
}

TEST(DiscoveryLan, FindsThePrintersOfTheSlash24WithTheirMdnsNames) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  Lan lan;
  ASSERT_NO_FATAL_FAILURE(set_up_lan(lan));
  Station station(lan.station);

  const DetectResult result = station.detect();

  // The order is by address. .30 is missing because it refuses port 9100 even though it is
  // announced, and .60 is found but gets the generic name because its announced one holds a
  // control character.
  const std::vector<Printer> found{
      net(20, R"(Caja 2.0 \ Planta)", std::nullopt),
      net(50, "EPSON TM-T20III", PrinterGuess::Receipt),
      net(60, "Impresora de red 192.168.77.60", std::nullopt),
      net(200, "Zebra ZD420", PrinterGuess::Label),
  };
  std::vector<Printer> all{
      {"win:Caja Principal", "Caja Principal", std::nullopt, true, true, PrinterKind::Windows, std::nullopt}};
  all.insert(all.end(), found.begin(), found.end());
  EXPECT_EQ(result.printers, all);
  // A finished scan replaces the cache: the earlier .99 is gone, and the CUPS printer is not
  // stored among the network ones.
  EXPECT_EQ(station.v->network_printer_cache(), found);

  // The listeners saw the probes; the station's own address was left out.
  for (std::uint8_t host : {20, 50, 60, 200}) {
    // The host is cast to int because a std::uint8_t would print as a character.
    EXPECT_GE(std::ranges::count(lan.services.connections(), lan_ip(host)), 1) << int(host);
  }
  // .37 does have a listener, so a probe of the station's own address would have been recorded
  // here.
  EXPECT_TRUE(lan.own_port.connections().empty());
  // The service announced without its host was followed up.
  const auto asked = lan.services.questions();
  const DnsName caja{R"(Caja 2.0 \ Planta)", "_printer", "_tcp", "local"};
  // The PTR answer for this service carries no other records, so its address can be learnt just by
  // asking for the SRV and then for the A record of the host it names.
  EXPECT_TRUE(
      std::ranges::any_of(asked, [&](const DnsQuestion& q) { return q.type == kDnsTypeSrv && q.name == caja; }));
  EXPECT_TRUE(std::ranges::any_of(asked, [](const DnsQuestion& q) {
    return q.type == kDnsTypeA && q.name == DnsName{"caja", "local"};
  }));
}

TEST(DiscoveryLan, BrowseNamesPrivateIpv4AddressesByTheFirstCleanName) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  Lan lan;
  ASSERT_NO_FATAL_FAILURE(set_up_lan(lan));
  // The browse is called on the test's thread, not through a Station, so this thread has to be in
  // the station's namespace itself.
  InNamespace in(lan.station);
  ASSERT_TRUE(in.entered());

  // .30 is listed here, since a browse collects names without needing port 9100 open. The name
  // with a control character, the public address and the IPv6 host are left out.
  EXPECT_EQ(browse_mdns_printers(lan_ip(37)), (PrinterNames{{lan_ip(20), R"(Caja 2.0 \ Planta)"},
                                                            {lan_ip(30), "Sin puerto"},
                                                            {lan_ip(50), "EPSON TM-T20III"},
                                                            {lan_ip(200), "Zebra ZD420"}}));
}

TEST(DiscoveryLan, AScanOutOfTimeLeavesTheCacheAsItWas) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  Lan lan;
  ASSERT_NO_FATAL_FAILURE(set_up_lan(lan));
  Station station(lan.station);

  // The browse alone lasts longer than this limit.
  const DetectResult result = station.detect(ScanLimits{.scan = std::chrono::seconds(1)});

  EXPECT_EQ(station.v->network_printer_cache(), std::vector<Printer>{station.earlier});
  // The two are the CUPS printer and the cached one: a scan cut short still reports the network
  // printers known before. The size is asserted first because the next line indexes the second.
  ASSERT_EQ(result.printers.size(), 2u);
  EXPECT_EQ(result.printers[1], station.earlier);
}

TEST(DiscoveryLan, NoProbesWithoutAPrivateOwnAddress) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  {
    SCOPED_TRACE("only loopback");
    NetNamespace alone;
    // A new namespace starts with its loopback down.
    ASSERT_TRUE(alone.made() && alone.run("ip link set lo up"));
    Station station(alone);
    EXPECT_EQ(station.detect().printers.size(), 1u);
    // Unlike a scan that runs out of time, one with no private address to scan from empties the
    // cache, so the earlier printer goes and the CUPS one is left alone in the result.
    EXPECT_TRUE(station.v->network_printer_cache().empty());
  }
  {
    SCOPED_TRACE("a public address");
    NetNamespace station_ns, lan_ns;
    ASSERT_TRUE(station_ns.made() && lan_ns.made());
    // This lan has both a listener and a responder that would answer, so the empty lists checked
    // below show that neither a probe nor a question was sent.
    ASSERT_EQ(test::join_by_veth(station_ns, lan_ns, "203.0.113.37/24", "203.0.113.1", {"203.0.113.50"}), "");
    LanServices services;
    {
      InNamespace in(lan_ns);
      ASSERT_TRUE(services.listen_on({{203, 0, 113, 50}}));
      ASSERT_TRUE(
          services.respond({{203, 0, 113, 1}}, {{"Publica", kPdl, {"p", "local"}, {{{203, 0, 113, 50}}}}}));
    }
    services.start();
    Station station(station_ns);
    EXPECT_EQ(station.detect().printers.size(), 1u);
    EXPECT_TRUE(station.v->network_printer_cache().empty());
    EXPECT_TRUE(services.connections().empty());
    EXPECT_TRUE(services.questions().empty());
  }
}

// The whole road of a browser's detection: the signed request, the scan of
// the lan from the station's namespace, the inventory answered.
class DetectRoute : public test::ServerFixture {
 protected:
  void SetUp() override {}  // the test starts the server in the station's namespace
};

TEST_F(DetectRoute, ASignedPostAnswersTheInventoryWithTheLansPrinters) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  Lan lan;
  ASSERT_NO_FATAL_FAILURE(set_up_lan(lan));
  // Stays in scope to the end of the test, so the server is started and the request sent with this
  // thread in the station's namespace.
  InNamespace in(lan.station);
  ASSERT_TRUE(in.entered());
  ASSERT_NO_FATAL_FAILURE(start_server());

  const auto texts = sign_all({{"POST", "/v1/detect", "{}"}});
  ASSERT_EQ(texts.size(), 1u);
  const auto reply = exchange(texts[0]);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  // The body is compared byte for byte, so key order and spacing count. In this raw string the two
  // backslashes are the JSON escape of the single one in the name, and a printer without a guess
  // gives null.
  EXPECT_EQ(
      reply->body,
      R"({"hidScales":[],"printers":[)"
      R"({"guess":null,"id":"net:192.168.77.20:9100","isDefault":false,"kind":"network","name":"Caja 2.0 \\ Planta","online":true},)"
      R"({"guess":"receipt","id":"net:192.168.77.50:9100","isDefault":false,"kind":"network","name":"EPSON TM-T20III","online":true},)"
      R"({"guess":null,"id":"net:192.168.77.60:9100","isDefault":false,"kind":"network","name":"Impresora de red 192.168.77.60","online":true},)"
      R"({"guess":"label","id":"net:192.168.77.200:9100","isDefault":false,"kind":"network","name":"Zebra ZD420","online":true})"
      R"(],"serialPorts":[]})");
}

}  // namespace
}  // namespace kv
