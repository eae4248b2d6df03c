/*
 * Checks how printers, serial ports and scales are classified, listed and named for display.
 * Tables of names go through guess_printer_kind and lower_case_text. For the listings, a
 * FakeBackend and a list of network printers go through enumerate_local_devices, and the result is
 * compared as a whole JSON string in two forms, so a change in key order, list order or optional
 * fields fails a test. The last test turns device ids back into names a user can read.
 */
#include "devices/inventory.h"

#include <gtest/gtest.h>

#include "devices/fake_backend.h"
#include "devices/lower_case.h"

namespace kv {
namespace {

// An empty guess means the name says nothing about the kind of printer, and an empty paper_mm
// means it gives no usable paper width.
struct GuessCase {
  const char* name;
  std::optional<PrinterGuess> guess;
  std::optional<std::uint32_t> paper_mm;
};

class GuessPrinterKind : public ::testing::TestWithParam<GuessCase> {};

TEST_P(GuessPrinterKind, FromTheName) {
  const auto& c = GetParam();
  EXPECT_EQ(guess_printer_kind(c.name), (PrinterKindGuess{c.guess, c.paper_mm})) << c.name;
}

constexpr auto kReceipt = PrinterGuess::Receipt;
constexpr auto kLabel = PrinterGuess::Label;
constexpr auto kA4 = PrinterGuess::A4;

// Several rows fix which keyword wins. "POS-58 Label" is a label printer and loses the 58,
// although "POS-58 Printer" is a receipt printer with 58 mm paper. "Caja 58mm 80mm" takes the
// first width, 58. "HP" alone is too little for a guess, while "HP LaserJet" gives A4.
INSTANTIATE_TEST_SUITE_P(
    Names, GuessPrinterKind,
    ::testing::Values(
        GuessCase{"EPSON TM-T20II Receipt", kReceipt, std::nullopt}, GuessCase{"POS-58 Printer", kReceipt, 58},
        GuessCase{"ZDesigner GK420d", kLabel, std::nullopt},
        GuessCase{"Microsoft Print to PDF", kA4, std::nullopt}, GuessCase{"Brother QL-800", kLabel, std::nullopt},
        GuessCase{"Impresora 80mm", kReceipt, 80}, GuessCase{"Generic / Text Only", kReceipt, std::nullopt},
        GuessCase{"Canon G3010", kA4, std::nullopt}, GuessCase{"Mi impresora", std::nullopt, std::nullopt},
        GuessCase{"POS-58 Label", kLabel, std::nullopt}, GuessCase{"Caja 58mm 80mm", kReceipt, 58},
        GuessCase{"HP LaserJet", kA4, std::nullopt}, GuessCase{"HP", std::nullopt, std::nullopt},
        GuessCase{"Caja -80", kReceipt, 80},
        // Non-ASCII capitals lower-case too, so the accented keyword matches.
        GuessCase{"IMPRESORA TÉRMICA", kReceipt, std::nullopt}, GuessCase{"ETIQUETADORA", kLabel, std::nullopt}));

TEST(LowerCase, LatinLetters) {
  EXPECT_EQ(lower_case_text("TÉRMICA"), "térmica");
  // The multiplication sign sits among the Latin-1 capitals in Unicode, so shifting that whole
  // range by a fixed offset would corrupt it. It must come out unchanged, as must ß.
  EXPECT_EQ(lower_case_text("ÀÉÍÓÚÑÜÇÃÕÂÊÔ×ß"), "àéíóúñüçãõâêô×ß");
  EXPECT_EQ(lower_case_text("ŁÓDŹ ŠKODA ŒUVRE Ÿ"), "łódź škoda œuvre ÿ");
  // One letter becomes two code points, an i and a combining dot above, so the result is a byte
  // longer than the input.
  EXPECT_EQ(lower_case_text("İ"), "i\xCC\x87");
  EXPECT_EQ(lower_case_text("ΣΑΣ \xFF"), "ΣΑΣ \xFF");  // outside the table, and a stray byte, stay
}

// An inventory with one of everything, through the fake backend.
DetectResult sample_inventory() {
  FakeBackend fake;
  // The empty problem shows up as "online":true in the expected JSON, and the offline problem as
  // "online":false.
  fake.set_printers({{.name = "EPSON TM-T20", .is_default = true, .problem = {}},
                     {.name = "Zebra ZD220",
                      .is_default = false,
                      .problem = PrinterProblem::offline("La impresora está fuera de línea.")}});
  // COM0 and CNCA0 are there to be dropped: neither appears in the expected JSON. Of the two ports
  // with USB ids, just the 0403 one gets a "chip".
  fake.set_serial_ports({{"COM1", "/dev/ttyS0", std::nullopt, std::nullopt},
                         {"COM33", "/dev/ttyUSB0", 0x0403, 0x6001},
                         {"COM34", "/dev/ttyUSB1", 0x1A86, 0x55D4},
                         {"COM0", "/dev/ttyX", std::nullopt, std::nullopt},
                         {"CNCA0", "", std::nullopt, std::nullopt}});
  // Both scales share vendor and product. The one with a serial number gets it appended to its id,
  // which keeps the two ids apart.
  fake.set_hid_scales({{"Balanza USB", std::nullopt, 0x0EB8, 0xF000}, {"Scale", "A1B2", 0x0EB8, 0xF000}});
  const std::vector<Printer> network = {{"net:192.168.1.50:9100", "Impresora de red 192.168.1.50", 80, false,
                                         true, PrinterKind::Network, PrinterGuess::Receipt}};
  return enumerate_local_devices(fake, network);
}

// This form sorts its keys by name at each level and leaves out fields without a value, such as
// paperMm on the first two printers.
TEST(Inventory, HttpFormGolden) {
  EXPECT_EQ(
      write_json(detect_result_to_value(sample_inventory())),
      R"({"hidScales":[{"id":"hid:0eb8:f000","name":"Balanza USB"},{"id":"hid:0eb8:f000:A1B2","name":"Scale"}],)"
      R"("printers":[{"guess":"receipt","id":"win:EPSON TM-T20","isDefault":true,"kind":"windows","name":"EPSON TM-T20","online":true},)"
      R"({"guess":"label","id":"win:Zebra ZD220","isDefault":false,"kind":"windows","name":"Zebra ZD220","online":false},)"
      R"({"guess":"receipt","id":"net:192.168.1.50:9100","isDefault":false,"kind":"network","name":"Impresora de red 192.168.1.50","online":true,"paperMm":80}],)"
      R"("serialPorts":[{"id":"com:COM1","path":"/dev/ttyS0"},)"
      R"({"chip":"FTDI","id":"com:COM33","path":"/dev/ttyUSB0","pid":"6001","vid":"0403"},)"
      R"({"id":"com:COM34","path":"/dev/ttyUSB1","pid":"55D4","vid":"1A86"}]})");
}

// The same inventory with keys in a fixed order instead of a sorted one: printers come first, and
// each entry starts with its id.
TEST(Inventory, WindowFormGolden) {
  EXPECT_EQ(
      write_device_inventory_json(sample_inventory()),
      R"({"printers":[{"id":"win:EPSON TM-T20","name":"EPSON TM-T20","kind":"windows","isDefault":true,"online":true,"guess":"receipt"},)"
      R"({"id":"win:Zebra ZD220","name":"Zebra ZD220","kind":"windows","isDefault":false,"online":false,"guess":"label"},)"
      R"({"id":"net:192.168.1.50:9100","name":"Impresora de red 192.168.1.50","kind":"network","isDefault":false,"online":true,"guess":"receipt","paperMm":80}],)"
      R"("serialPorts":[{"id":"com:COM1","path":"/dev/ttyS0"},)"
      R"({"id":"com:COM33","path":"/dev/ttyUSB0","vid":"0403","pid":"6001","chip":"FTDI"},)"
      R"({"id":"com:COM34","path":"/dev/ttyUSB1","vid":"1A86","pid":"55D4"}],)"
      R"("hidScales":[{"id":"hid:0eb8:f000","name":"Balanza USB"},{"id":"hid:0eb8:f000:A1B2","name":"Scale"}]})");
}

// Unlike a missing paperMm, which is left out, a missing guess is written as null here.
TEST(Inventory, NoGuessIsNullAndEmptyPcAnswersEmptyLists) {
  FakeBackend fake;
  fake.set_printers({{.name = "Oficina", .is_default = false, .problem = {}}});
  const DetectResult r = enumerate_local_devices(fake, {});
  EXPECT_EQ(
      write_device_inventory_json(r),
      R"({"printers":[{"id":"win:Oficina","name":"Oficina","kind":"windows","isDefault":false,"online":true,"guess":null}],"serialPorts":[],"hidScales":[]})");

  // A computer without devices is a normal answer with status 200 and three empty lists, not an
  // error.
  FakeBackend empty;
  const HttpAnswer answer = handle_devices(empty, {});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, R"({"hidScales":[],"printers":[],"serialPorts":[]})");
}

TEST(DisplayName, ByScanThenByKind) {
  const std::vector<Printer> scanned = {{"net:192.168.1.60:9100", "EPSON TM-T88 (192.168.1.60)", std::nullopt,
                                         false, true, PrinterKind::Network, PrinterGuess::Receipt}};
  EXPECT_EQ(device_display_name(scanned, "net:192.168.1.60:9100"), "EPSON TM-T88 (192.168.1.60)");
  // Port 9101 was not scanned, so the name is built from the id alone: the address is kept and the
  // port dropped.
  EXPECT_EQ(device_display_name(scanned, "net:192.168.1.50:9101"), "Impresora de red 192.168.1.50");
  EXPECT_EQ(device_display_name(scanned, "com:COM3"), "Puerto COM3");
  EXPECT_EQ(device_display_name(scanned, "hid:0eb8:f000:A1"), "Balanza USB");
  EXPECT_EQ(device_display_name(scanned, "win:EPSON TM-T20"), "EPSON TM-T20");
  // Text that is no known kind of id comes back unchanged.
  EXPECT_EQ(device_display_name(scanned, "otra cosa"), "otra cosa");
}

}  // namespace
}  // namespace kv
