/*
 * Pins down the text form of device ids: which strings parse_device_id accepts and what
 * format_device_id writes for them, along with the smaller rules for port names, USB serial chips
 * and serial text. The main table sends each accepted row through a round trip of parsing, writing
 * and parsing again. Many rows sit just inside or just outside a limit, so a limit that moves
 * shows up as a failing row.
 */
#include "devices/device_id.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

// Rejected rows leave written empty and it is not looked at, because the test returns once
// validity has been compared.
struct IdCase {
  std::string text;
  bool valid;
  std::string written;  // format_device_id of the parse; "" = same as text
};

class DeviceIdTable : public ::testing::TestWithParam<IdCase> {};

TEST_P(DeviceIdTable, ParsesAndWritesBack) {
  const IdCase& c = GetParam();
  const auto id = parse_device_id(c.text);
  ASSERT_EQ(id.has_value(), c.valid) << c.text;
  // A row whose validity differs has already ended the test at the assertion, so this return
  // serves only rows that were rightly rejected.
  if (!id) return;
  // Hid numbers are where the two texts differ most: a plus sign, missing zeros and capitals are
  // accepted but written as four lowercase digits, and an empty serial is dropped. Thus
  // "hid:eb8:f000:" is written as "hid:0eb8:f000".
  const std::string expected = c.written.empty() ? c.text : c.written;
  EXPECT_EQ(format_device_id(*id), expected);
  // The written form is itself a valid id and a fixed point.
  const auto again = parse_device_id(expected);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *id);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DeviceIdTable,
    ::testing::Values(
        // win
        IdCase{"win:EPSON TM-T20", true, ""}, IdCase{"win: EPSON", false, ""}, IdCase{"win:EPSON ", false, ""},
        IdCase{"win:", false, ""}, IdCase{"win:\\\\server\\TM-T20", true, ""}, IdCase{"win:a:b:c", true, ""},
        IdCase{"win:Térmica", true, ""}, IdCase{"win:EPSON\xC2\xA0", false, ""},
        IdCase{"win:EPSON\tX", false, ""}, IdCase{"win:EPSON\nX", false, ""},
        IdCase{"win:EPSON\xC2\x85X", false, ""}, IdCase{"win:EPSON\x7FX", false, ""},
        IdCase{"win:\xFF\xFE", false, ""},
        // net
        IdCase{"net:192.168.1.50:9100", true, ""}, IdCase{"net:169.254.3.4:9109", true, ""},
        IdCase{"net:10.0.0.1:9105", true, ""}, IdCase{"net:172.16.0.1:9100", true, ""},
        IdCase{"net:172.31.255.255:9100", true, ""},
        IdCase{"net:192.168.1.50:09100", true, "net:192.168.1.50:9100"},
        IdCase{"net:192.168.1.50:9110", false, ""}, IdCase{"net:192.168.1.50:9099", false, ""},
        IdCase{"net:8.8.8.8:9100", false, ""}, IdCase{"net:172.32.0.1:9100", false, ""},
        IdCase{"net:172.15.0.1:9100", false, ""}, IdCase{"net:192.168.1.50", false, ""},
        IdCase{"net:[fe80::1]:9100", false, ""}, IdCase{"net:192.168.01.50:9100", false, ""},
        IdCase{"net:192.168.1.256:9100", false, ""}, IdCase{"net:192.168.1:9100", false, ""},
        IdCase{"net:192.168.1.50.1:9100", false, ""}, IdCase{"net: 192.168.1.50:9100", false, ""},
        IdCase{"net:192.168.1.50:+9100", false, ""}, IdCase{"net:192.168.1.50:", false, ""},
        IdCase{"net:192.168.1.50:99999999999", false, ""}, IdCase{"net:0x0a.0.0.1:9100", false, ""},
        IdCase{"net:192.168.1.50:9100 ", false, ""},
        // com
        IdCase{"com:COM3", true, ""}, IdCase{"com:com12", true, ""}, IdCase{"com:COM999", true, ""},
        IdCase{"com:COM0", false, ""}, IdCase{"com:COM01", false, ""}, IdCase{"com:COM1000", false, ""},
        IdCase{"com:COM", false, ""}, IdCase{"com:COMx", false, ""}, IdCase{"com:/dev/ttyS0", false, ""},
        // hid
        IdCase{"hid:0EB8:F000", true, "hid:0eb8:f000"}, IdCase{"hid:eb8:f000:", true, "hid:0eb8:f000"},
        IdCase{"hid:0eb8:f000:A1B2", true, ""}, IdCase{"hid:+eb8:+F000", true, "hid:0eb8:f000"},
        IdCase{"hid:00000eb8:f000", true, "hid:0eb8:f000"}, IdCase{"hid:0eb8:f000:a-b_C", true, ""},
        IdCase{"hid:0eb8", false, ""}, IdCase{"hid:0eb8:f000:A:B", false, ""},
        IdCase{"hid:10000:f000", false, ""}, IdCase{"hid::f000", false, ""}, IdCase{"hid:+:f000", false, ""},
        IdCase{"hid:-1:f000", false, ""}, IdCase{"hid:0x1:f000", false, ""}, IdCase{"hid: 1:f000", false, ""},
        IdCase{"hid:0eb8:f000:A B", false, ""}, IdCase{"hid:0eb8:f000:" + std::string(64, 'a'), true, ""},
        IdCase{"hid:0eb8:f000:" + std::string(65, 'a'), false, ""},
        // kinds and length
        IdCase{"WIN:x", false, ""}, IdCase{"win", false, ""}, IdCase{":win:x", false, ""},
        IdCase{"usb:x", false, ""}, IdCase{"", false, ""}, IdCase{"win:" + std::string(196, 'a'), true, ""},
        IdCase{"win:" + std::string(197, 'a'), false, ""}));

// The letters may be in any case, and the number runs from 1 to 999 with no leading zero, sign or
// blanks.
TEST(ComPortName, Rule) {
  for (const char* ok : {"COM1", "com9", "CoM999", "COM10"}) EXPECT_TRUE(is_com_port_name(ok)) << ok;
  for (const char* bad : {"COM", "COM0", "COM01", "COM1000", "COMx", "CNCA0", "COM1 ", " COM1", "COM-1"}) {
    EXPECT_FALSE(is_com_port_name(bad)) << bad;
  }
}

// Vendor and product must both match: the last two checks pair a vendor from above with another
// product and get no name.
TEST(UsbSerialChip, KnownPairsOnly) {
  EXPECT_EQ(usb_serial_chip_name(0x0403, 0x6001), "FTDI");
  EXPECT_EQ(usb_serial_chip_name(0x067B, 0x2303), "PL2303");
  EXPECT_EQ(usb_serial_chip_name(0x10C4, 0xEA60), "CP210x");
  EXPECT_EQ(usb_serial_chip_name(0x1A86, 0x7523), "CH340");
  EXPECT_FALSE(usb_serial_chip_name(0x0403, 0x6015));
  EXPECT_FALSE(usb_serial_chip_name(0x1A86, 0x55D4));
}

// Empty text passes, so this check alone does not prove that a serial is present. The colon is
// refused, as it separates the parts of an id.
TEST(IdText, Characters) {
  EXPECT_TRUE(is_id_text(""));
  EXPECT_TRUE(is_id_text("Store_01-a"));
  EXPECT_FALSE(is_id_text("a b"));
  EXPECT_FALSE(is_id_text("a:b"));
  EXPECT_FALSE(is_id_text("ñ"));
}

TEST(DeviceId, ParsedFields) {
  const auto net = parse_device_id("net:192.168.1.50:9101");
  ASSERT_TRUE(net);
  // get returns a pointer, so it is checked for null before the fields are read through it.
  ASSERT_NE(net->get<DeviceId::Net>(), nullptr);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(net->get<DeviceId::Net>()->address, (Ipv4Address{{192, 168, 1, 50}}));
  EXPECT_EQ(net->get<DeviceId::Net>()->port, 9101);
  const auto hid = parse_device_id("hid:0EB8:F000:Ab1");
  ASSERT_TRUE(hid);
  EXPECT_EQ(*hid, (DeviceId{DeviceId::Hid{0x0EB8, 0xF000, "Ab1"}}));
  const auto com = parse_device_id("com:com12");
  ASSERT_TRUE(com);
  // The port keeps the case it was typed in, unlike hid digits, which are rewritten.
  EXPECT_EQ(com->get<DeviceId::Com>()->port, "com12");
}

}  // namespace
}  // namespace kv
