// The inventory commands on a LAN of the test's own (namespaces made inside
// the test's own network namespace), never the machine's network.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands/device_commands.h"
#include "devices/fake_backend.h"
#include "discovery/lan_fixture.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::InNamespace;
using test::NetNamespace;

// Starts the coroutine on the runtime's io context and blocks until it ends; an exception thrown
// in it comes out of get(). The runtime must be started, and the caller must not be one of its io
// threads, or the wait could block the work it waits for.
template <class Awaitable>
Answer run(Runtime& rt, Awaitable task) {
  return boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future).get();
}

TEST(DeviceInventory, ListAfterDetectShowsTheSameNetworkPrintersAndNoneAfterARestart) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  NetNamespace station_ns, lan_ns;
  ASSERT_TRUE(station_ns.made() && lan_ns.made()) << std::strerror(errno);
  // An empty string means the link was made; otherwise the text shown is the reason.
  ASSERT_EQ(test::join_by_veth(station_ns, lan_ns, "192.168.77.37/24", "192.168.77.1", {"192.168.77.50"}), "");
  test::LanServices printer;
  {
    // A socket belongs to the namespace it was created in, so the printer's listener is opened
    // inside lan_ns. The block ends that stay before the station's side is entered.
    InNamespace in(lan_ns);
    ASSERT_TRUE(in.entered());
    ASSERT_TRUE(printer.listen_on({{192, 168, 77, 50}})) << std::strerror(errno);
  }
  printer.start();

  // The station's threads, and so its sockets, live in the station's namespace.
  InNamespace in(station_ns);
  ASSERT_TRUE(in.entered());
  // New threads inherit the namespace of the thread that starts them, so the runtime comes after
  // the entry above.
  Runtime rt(1, 2, 1);
  rt.start();
  test::TempDir tmp;
  auto fake = std::make_shared<FakeBackend>();
  fake->set_printers({{.name = "Caja", .is_default = true, .problem = {}}});
  // Shares one folder and one backend between stations, so a second one differs from the first
  // just in what was held in memory.
  auto station = [&] {
    return std::make_shared<Veveruv>(tmp.path(), std::make_shared<NullEvents>(), fake, default_config(),
                                     JobTable{}, "PC-01");
  };
  auto v = station();

  const auto detected = run(rt, detect_devices(v, rt));
  EXPECT_EQ(
      detected,
      R"({"printers":[{"id":"win:Caja","name":"Caja","kind":"windows","isDefault":true,"online":true,"guess":null},)"
      R"({"id":"net:192.168.77.50:9100","name":"Impresora de red 192.168.77.50","kind":"network","isDefault":false,"online":true,"guess":null}],)"
      R"("serialPorts":[],"hidScales":[]})");
  EXPECT_EQ(run(rt, list_devices(v, rt)), detected);

  // The folder is the same, so the missing network printer shows that search results are not kept
  // on disk.
  v = station();  // a restart: no search yet
  EXPECT_EQ(
      run(rt, list_devices(v, rt)),
      R"({"printers":[{"id":"win:Caja","name":"Caja","kind":"windows","isDefault":true,"online":true,"guess":null}],)"
      R"("serialPorts":[],"hidScales":[]})");
  rt.stop();
}

}  // namespace
}  // namespace kv
