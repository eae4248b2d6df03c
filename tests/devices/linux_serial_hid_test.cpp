// The serial and HID slots of LinuxBackend, over a pseudo-terminal and a
// fake HID library.
#include <gtest/gtest.h>

#include "devices/linux/fake_hid.h"
#include "devices/linux/linux_backend.h"
#include "devices/pty.h"

namespace kv {
namespace {

TEST(LinuxBackendSerialHid, SlotsReachThePortsAndTheScales) {
  test::Pty pty;
  auto hid = std::make_shared<FakeHidApi*>(nullptr);
  LinuxBackendOptions options;
  options.com_port_paths = {{"COM7", pty.path()}};
  options.make_hid_api = [hid] {
    auto api = std::make_unique<FakeHidApi>();
    api->set_devices({{"/dev/hidraw3", 0x0eb8, 0xf000, 0x8D, "A1B2", "Balanza Caja"},
                      {"/dev/hidraw4", 0x046d, 0xc52b, 0x01, std::nullopt, "Teclado"}});
    *hid = api.get();
    return api;
  };
  LinuxBackend backend(options);

  const auto ports = backend.list_serial_ports();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].port_name, "COM7");
  EXPECT_TRUE(backend.probe_com_port("COM7"));
  EXPECT_FALSE(backend.probe_com_port("COM8"));

  // The 0x00 and 0xFF show that data goes out by length, not cut at a zero.
  const std::vector<std::uint8_t> bytes = {0x1B, 0x40, 'h', 'o', 'l', 'a', 0x00, 0xFF};
  // The id says com7 and the override COM7, so the lookup must ignore case.
  const auto sent = backend.send_raw(DeviceId{DeviceId::Com{"com7"}}, bytes, "Kavri Factura");
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(pty.receive(bytes.size()), bytes);

  const auto scales = backend.list_hid_scales();
  // Of the two devices set above, the one with 0x01 instead of 0x8D must be left out.
  ASSERT_EQ(scales.size(), 1u);
  EXPECT_EQ(scales[0].name, "Balanza Caja");
  // With no serial given, vendor and product are enough to match the device whose serial is A1B2.
  EXPECT_TRUE(backend.open_hid_scale(0x0eb8, 0xf000, std::nullopt).has_value());
  EXPECT_EQ(backend.send_raw(DeviceId{DeviceId::Hid{0x0eb8, 0xf000, std::nullopt}}, bytes, "x"),
            std::unexpected(SendError::refused("Una balanza no imprime.")));
}

}  // namespace
}  // namespace kv
