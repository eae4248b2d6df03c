// The overview and settings views: their exact bytes and where each value
// comes from.
#include <gtest/gtest.h>

#include "app/commands/commands_fixture.h"
#include "app/commands/views.h"
#include "veveruv/status.h"

namespace kv::test {
namespace {

class Views : public CommandsFixture {};

// The store's name also goes into its id, as in "s-Uno", so a view that showed the id in place of
// the name would fail the comparison.
PairedKey key(std::string id, std::string store, std::uint64_t at) {
  return PairedKey{std::move(id), "pk", "https://kavri.app", "s-" + store, store, "", at};
}

TEST_F(Views, ServerStates) {
  // Each state writes its name under "state" plus only its own fields. An unknown process stays in
  // the text as null, so a reader can count on the key when the ports are busy.
  const std::pair<ServerState, std::string> cases[] = {
      {ServerStarting{}, R"({"state":"starting"})"},
      {ServerListening{17322}, R"({"port":17322,"state":"listening"})"},
      {ServerPortsBusy{"cupsd"}, R"({"process":"cupsd","state":"portsBusy"})"},
      {ServerPortsBusy{std::nullopt}, R"({"process":null,"state":"portsBusy"})"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(write_json(write_server_status(state)), text);
}

TEST_F(Views, OverviewBytes) {
  Config c = default_config();
  c.roles.receipt.device_id = "net:192.168.1.50:9100";
  c.roles.scale.device_id = "com:COM3";
  // k4 is last in the list but older than k2 and k3, so position alone must not decide the store;
  // it only settles the tie at 200.
  c.paired_keys = {key("k1", "Tienda Norte", 100), key("k2", "Tienda Sur", 200), key("k3", "Tienda Este", 200),
                   key("k4", "Tienda Oeste", 150)};
  runtime_.reset();
  build(c);
  state_->set_server(ServerListening{17321});
  (void)set_health(*v_, "net:192.168.1.50:9100", RoleState::Ready, std::nullopt);
  // The five milliseconds set the two health changes apart: the receipt and the drawer that works
  // through it show ...000, the scale ...005. The view's own "now" equals the later one.
  clock_->advance(std::chrono::milliseconds(5));
  (void)set_health(*v_, "com:COM3", RoleState::Error, std::string("La balanza no está conectada."));
  v_->update_pending = true;

  const Reply r = call("overview");
  ASSERT_TRUE(r.ok);
  // Two keys paired in the same millisecond: the later in the list names the store.
  EXPECT_EQ(
      r.text,
      R"({"machineName":"PC-01","now":1750000000005,"queue":{"pending":0,"stuck":0},"roles":[)"
      R"({"detail":null,"deviceId":"net:192.168.1.50:9100","deviceName":"Impresora de red 192.168.1.50",)"
      R"("role":"receipt","sinceMs":1750000000000,"state":"ready"},)"
      R"({"detail":null,"deviceId":null,"deviceName":null,"role":"label","sinceMs":0,"state":"unassigned"},)"
      R"({"detail":null,"deviceId":"net:192.168.1.50:9100","deviceName":"Impresora de red 192.168.1.50",)"
      R"("role":"drawer","sinceMs":1750000000000,"state":"ready"},)"
      R"({"detail":"La balanza no está conectada.","deviceId":"com:COM3","deviceName":"Puerto COM3",)"
      R"("role":"scale","sinceMs":1750000000005,"state":"error"}],)"
      R"("server":{"port":17321,"state":"listening"},"store":"Tienda Este","updatePending":true,)"
      R"("version":"1.0.0"})");
}

// Without any key there is no store name. The newest pairing is then placed first in the list, so
// taking the last entry would wrongly give "Dos".
TEST_F(Views, StoreNameFollowsTheNewestPairing) {
  EXPECT_EQ(current_store_name(*v_), std::nullopt);
  (void)change_config(v_->config, [](Config& c) {
    c.paired_keys = {key("k1", "Uno", 300), key("k2", "Dos", 100)};
  });
  EXPECT_EQ(current_store_name(*v_), "Uno");
}

// The first comparison fixes every byte of the untouched defaults, key order included. After the
// update state and autostart change, only the two ends of the text are compared, where those
// values stand.
TEST_F(Views, SettingsBytes) {
  EXPECT_EQ(
      call("settings").text,
      R"({"appVersion":"1.0.0","autostart":false,"pairedKeys":[],"roles":{)"
      R"("drawer":{"pin":2,"via":"receipt"},)"
      R"("label":{"deviceId":null,"dpi":203,"heightMm":30,"language":"auto","widthMm":40},)"
      R"("receipt":{"cut":true,"darkness":128,"deviceId":null,"marginDots":0,"paperMm":80,"widthDots":576},)"
      R"("scale":{"baud":9600,"dataBits":7,"deviceId":null,"mode":"weight","parity":"even",)"
      R"("protocol":"toledo8217","stopBits":1}},)"
      R"("update":{"checkedAt":null,"message":null,"state":"idle","version":null},"version":1})");
  // Autostart and update state are not part of the saved settings: they come from the registration
  // and the updater at the time of the call, so the second view must show both without a new
  // station.
  update_->set_status(UpdateStatus{"checking", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(autostart_.enable());
  const std::string text = call("settings").text;
  EXPECT_TRUE(text.starts_with(R"({"appVersion":"1.0.0","autostart":true,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("update":{"checkedAt":null,"message":null,"state":"checking","version":null},)"
                             R"("version":1})"))
      << text;
}

}  // namespace
}  // namespace kv::test
