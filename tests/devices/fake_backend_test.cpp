#include "devices/fake_backend.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

const DeviceId kNet{DeviceId::Net{{{192, 168, 1, 50}}, 9100}};

TEST(FakeBackend, ScriptedSendsThenDefault) {
  FakeBackend fake;
  fake.script_sends("net:192.168.1.50:9100",
                    {std::unexpected(SendError::unconfirmed("a")), std::unexpected(SendError::refused("b"))});
  const std::uint8_t bytes[] = {0x1B, 0x40};
  EXPECT_EQ(fake.send_raw(kNet, bytes, "Kavri Factura"), std::unexpected(SendError::unconfirmed("a")));
  EXPECT_EQ(fake.send_raw(kNet, bytes, "Kavri Factura"), std::unexpected(SendError::refused("b")));
  EXPECT_TRUE(fake.send_raw(kNet, bytes, "Kavri Factura"));
  const auto sent = fake.sent_bytes("net:192.168.1.50:9100");
  // Failed sends are recorded too, so the count is 3 and index 2 is the successful one.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], (std::vector<std::uint8_t>{0x1B, 0x40}));
  EXPECT_EQ(fake.sends()[0].document, "Kavri Factura");
}

TEST(FakeBackend, SerialPortIsExclusiveAndScripted) {
  FakeBackend fake;
  auto script = std::make_shared<FakePortScript>();
  // The responder receives the written bytes, and what it returns becomes input for later reads.
  script->set_responder([](std::span<const std::uint8_t> w) {
    return w.size() == 1 && w[0] == 'P' ? std::vector<std::uint8_t>{'1', '2'} : std::vector<std::uint8_t>{};
  });
  fake.add_serial_port("COM3", script);
  auto port = fake.open_serial_port("COM3", SerialSettings{});
  ASSERT_TRUE(port);
  EXPECT_FALSE(fake.probe_com_port("COM3"));
  EXPECT_EQ(fake.open_serial_port("COM3", SerialSettings{}).error(),
            "No se pudo abrir COM3: El puerto está en uso.");
  const std::uint8_t p[] = {'P'};
  ASSERT_TRUE((*port)->write_all(p));
  // A one-byte buffer splits the two-byte answer over two reads, so the rest must be kept between
  // calls. The third read finds nothing and returns 0, not an error.
  std::uint8_t buf[1];
  EXPECT_EQ((*port)->read_timeout(buf, std::chrono::milliseconds(0)), 1u);
  EXPECT_EQ((*port)->read_timeout(buf, std::chrono::milliseconds(0)), 1u);
  EXPECT_EQ(buf[0], '2');
  EXPECT_EQ((*port)->read_timeout(buf, std::chrono::milliseconds(0)), 0u);
  // Destroying the port object is what releases COM3.
  port->reset();
  EXPECT_FALSE(script->is_open());
  EXPECT_TRUE(fake.probe_com_port("COM3"));
}

TEST(FakeBackend, InstalledRuleAndSpooler) {
  FakeBackend fake;
  fake.set_printers({{.name = "TM-T20", .is_default = true, .problem = {}}});
  // The installed check looks only at the form of the name, not at the printers set above; listing
  // jobs does need a known printer.
  EXPECT_TRUE(fake.is_printer_installed("Nadie"));
  EXPECT_FALSE(fake.is_printer_installed("\\\\srv\\x"));
  fake.set_spool_jobs("TM-T20", {{"a", 1, 7, 0, 0}});
  EXPECT_TRUE(fake.delete_spool_job("TM-T20", 7));
  EXPECT_EQ(fake.delete_spool_job("TM-T20", 7).error(), "Windows no dejó borrar el trabajo 7.");
  EXPECT_EQ(fake.list_spool_jobs("Otra").error(), "No se encontró la impresora «Otra».");
}

}  // namespace
}  // namespace kv
