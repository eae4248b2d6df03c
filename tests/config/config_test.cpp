/*
 * Checks the exact text written for the settings, the limits on each value, and the store that
 * changes settings in memory and on disk together. A change goes through a callback that edits the
 * settings; the result is validated and saved, and only then does it become the current state. The
 * store tests therefore compare the snapshot, and where one was saved the file, after a refusal, a
 * failed save, a callback that throws and changes from two threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "config/config_file.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

// Compared byte for byte, so indentation, key order and the missing newline at the end all count.
// The order here is not alphabetical as in the settings view: version comes first and pairedKeys
// last.
constexpr std::string_view kDefaultFile = R"({
  "version": 1,
  "roles": {
    "receipt": {
      "deviceId": null,
      "paperMm": 80,
      "widthDots": 576,
      "darkness": 128,
      "cut": true,
      "marginDots": 0
    },
    "label": {
      "deviceId": null,
      "language": "auto",
      "dpi": 203,
      "widthMm": 40,
      "heightMm": 30
    },
    "drawer": {
      "via": "receipt",
      "pin": 2
    },
    "scale": {
      "deviceId": null,
      "protocol": "toledo8217",
      "baud": 9600,
      "dataBits": 7,
      "parity": "even",
      "stopBits": 1,
      "mode": "weight"
    }
  },
  "pairedKeys": []
})";

// Holds the characters that need escaping in JSON (quotes, a backslash and the control byte 0x1F),
// and a second key with an empty terminal name and a pairing time of 0, to show that such values
// are written and not left out.
Config with_keys() {
  Config c = default_config();
  c.roles.receipt.device_id = "win:EPSON \"TM\"";
  c.roles.scale = ScaleRole{"com:COM3", ScaleProtocol::CasPd2, 2400, 8, Parity::None, 2, ScaleMode::Amount};
  c.roles.label.language = LabelLanguage::Tspl;
  c.paired_keys.push_back({"k1", "MFkw", "https://pos.kavri.com", "s-1", "Panadería \"Sol\" \\ Sur", "Caja\x1f",
                           1'700'000'000'000ULL});
  c.paired_keys.push_back({"k2", "MFkx", "https://pos.kavri.com", "s-2", "Tienda", "", 0});
  return c;
}

TEST(WriteConfigJson, DefaultsExactBytes) {
  const auto text = write_config_json(default_config());
  EXPECT_EQ(text, kDefaultFile);
  // The text has 34 lines, joined by 33 newlines with none after the last brace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 33);
}

TEST(WriteConfigJson, PairedKeysAndEscapes) {
  const auto text = write_config_json(with_keys());
  EXPECT_NE(text.find(R"(    "receipt": {
      "deviceId": "win:EPSON \"TM\"",)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(  "pairedKeys": [
    {
      "keyId": "k1",
      "publicKey": "MFkw",
      "origin": "https://pos.kavri.com",
      "storeId": "s-1",
      "storeName": "Panadería \"Sol\" \\ Sur",
      "terminalName": "Caja\u001f",
      "pairedAt": 1700000000000
    },
    {
      "keyId": "k2",)"),
            std::string::npos)
      << text;
  // Fixes the end of the list: no comma after the last key, and the closing brackets each at their
  // own indentation.
  EXPECT_TRUE(text.ends_with("      \"pairedAt\": 0\n    }\n  ]\n}"));
}

// The rows below change one thing in the defaults and expect one error, which works only if the
// defaults themselves pass.
TEST(Validate, DefaultsPass) { EXPECT_TRUE(validate_config(default_config()).empty()); }

// Rows come on both sides of a limit. For the receipt width, 256 passes; 260 lies in the range but
// is 32.5 times 8; 248 and 584 are multiples of 8 but fall outside 256 to 576. Device ids are
// checked against the role and, for the scale, the protocol: the same hid id fails with the
// default protocol and passes with Hid.
TEST(Validate, Edges) {
  struct Case {
    std::function<void(Config&)> change;
    std::string path;  // empty: passes
    // Left empty in a failing row when only the path is checked, mostly because a row nearby
    // already fixes the text.
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {[](Config& c) { c.roles.receipt.width_dots = 256; }, "", ""},
      {[](Config& c) { c.roles.receipt.width_dots = 260; }, "roles.receipt.widthDots",
       "El ancho debe estar entre 256 y 576 puntos, en múltiplos de 8."},
      {[](Config& c) { c.roles.receipt.width_dots = 248; }, "roles.receipt.widthDots", ""},
      {[](Config& c) { c.roles.receipt.width_dots = 584; }, "roles.receipt.widthDots", ""},
      {[](Config& c) { c.roles.receipt.darkness = 96; }, "", ""},
      {[](Config& c) { c.roles.receipt.darkness = 176; }, "", ""},
      {[](Config& c) { c.roles.receipt.darkness = 95; }, "roles.receipt.darkness", "La oscuridad va de 96 a 176."},
      {[](Config& c) { c.roles.receipt.darkness = 177; }, "roles.receipt.darkness", ""},
      {[](Config& c) { c.roles.receipt.margin_dots = 64; }, "", ""},
      {[](Config& c) { c.roles.receipt.margin_dots = 65; }, "roles.receipt.marginDots", "El margen va de 0 a 64 puntos."},
      {[](Config& c) { c.roles.receipt.paper_mm = 57; }, "roles.receipt.paperMm", "El papel debe ser de 58 o 80 mm."},
      {[](Config& c) { c.roles.receipt.device_id = "hid:0eb8:f000"; }, "roles.receipt.deviceId",
       "Ese tipo de equipo no sirve para este uso."},
      {[](Config& c) { c.roles.receipt.device_id = "impresora"; }, "roles.receipt.deviceId",
       "El identificador del equipo no es válido."},
      {[](Config& c) { c.roles.label.device_id = "com:COM4"; }, "", ""},
      {[](Config& c) { c.roles.scale.device_id = "com:COM3"; c.roles.scale.protocol = ScaleProtocol::Hid; },
       "roles.scale.deviceId", "Ese tipo de equipo no sirve para este uso."},
      {[](Config& c) { c.roles.scale.device_id = "hid:0eb8:f000"; }, "roles.scale.deviceId",
       "Ese tipo de equipo no sirve para este uso."},
      {[](Config& c) { c.roles.scale.device_id = "hid:0eb8:f000"; c.roles.scale.protocol = ScaleProtocol::Hid; },
       "", ""},
      {[](Config& c) { c.roles.scale.baud = 14400; }, "roles.scale.baud", "Velocidad no válida (1200 a 115200)."},
      {[](Config& c) { c.roles.scale.data_bits = 6; }, "roles.scale.dataBits", "Los bits de datos deben ser 7 u 8."},
      {[](Config& c) { c.roles.scale.stop_bits = 0; }, "roles.scale.stopBits", "Los bits de parada deben ser 1 o 2."},
      {[](Config& c) { c.roles.drawer.pin = 3; }, "roles.drawer.pin", "El pin del cajón debe ser 2 o 5."},
      {[](Config& c) { c.version = 2; }, "version", "Versión de configuración desconocida."},
      {[](Config& c) { c.paired_keys.resize(11); }, "pairedKeys", "Máximo 10 equipos emparejados."},
      {[](Config& c) { c.paired_keys.resize(10); }, "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    Config cfg = default_config();
    c.change(cfg);
    const auto errors = validate_config(cfg);
    if (c.path.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.begin()->first;
      continue;
    }
    // Exactly one error, so a bad value must not also be reported under another path. It also
    // stops the test before begin() is read on an empty result.
    ASSERT_EQ(errors.size(), 1u) << c.path;
    EXPECT_EQ(errors.begin()->first, c.path);
    if (!c.message.empty()) {
      EXPECT_EQ(errors.begin()->second, c.message);
    }
  }
}

// Errors come sorted by path, not in the order the fields were changed or declared: the version is
// changed third here but is listed last, and label comes before receipt.
TEST(Validate, SeveralFailuresInPathOrder) {
  Config c = default_config();
  c.roles.receipt.paper_mm = 1;
  c.roles.label.dpi = 1;
  c.version = 0;
  c.roles.scale.baud = 1;
  std::vector<std::string> paths;
  for (const auto& [path, msg] : validate_config(c)) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"roles.label.dpi", "roles.receipt.paperMm", "roles.scale.baud",
                                             "version"}));
}

TEST(ChangeConfig, RefusalLeavesFileAndMemory) {
  test::TempDir tmp;
  ConfigStore store(tmp / "config.json", default_config());
  // A first valid change is needed so that there is a file on disk to compare with after the
  // refusal.
  ASSERT_TRUE(store.change([](Config& c) { c.roles.receipt.darkness = 150; }).has_value());
  const auto file = read_whole_file(tmp / "config.json").value();
  auto refused = store.change([](Config& c) {
    // Both values are out of range (darkness starts at 96, the pin must be 2 or 5), so the refusal
    // must list two errors and not stop at the first.
    c.roles.receipt.darkness = 10;
    c.roles.drawer.pin = 1;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().size(), 2u);
  EXPECT_EQ(read_whole_file(tmp / "config.json").value(), file);
  // Still 150 from the first change: the callback's edit to 10 was made on settings that were then
  // thrown away.
  EXPECT_EQ(store.snapshot().roles.receipt.darkness, 150u);
}

TEST(ChangeConfig, SaveFailureKeepsMemory) {
  test::TempDir tmp;
  // A folder that is not empty stands where the file should go, so the file cannot be put in place
  // and the save fails.
  std::filesystem::create_directories(tmp / "config.json/x");
  ConfigStore store(tmp / "config.json", default_config());
  auto r = store.change([](Config& c) { c.roles.receipt.darkness = 150; });
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().size(), 1u);
  // A failure that belongs to no single field is reported under the key "config" instead of a
  // field path.
  EXPECT_EQ(r.error().begin()->first, "config");
  EXPECT_TRUE(r.error().begin()->second.starts_with("No se pudo guardar la configuración: "));
  EXPECT_EQ(store.snapshot(), default_config());
}

// An exception from the callback does not leave change; it comes back as an error and the store
// stays unusable. From then on the snapshot shows the factory settings and even a change that does
// nothing is refused.
TEST(ChangeConfig, PoisonedLock) {
  test::TempDir tmp;
  Config c = default_config();
  // Differs from the default 128, so the snapshot below can tell the factory settings from the
  // ones the store was given.
  c.roles.receipt.darkness = 150;
  ConfigStore store(tmp / "config.json", c);
  auto r = store.change([](Config&) { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(store.snapshot(), default_config());
  EXPECT_EQ(store.change([](Config&) {}).error(),
            (ConfigErrors{{"config", "No se pudo leer la configuración."}}));
}

// Each thread raises its own field 20 times, from 128 to 148 and from 0 to 20. Both ends lie
// within the limits (176 and 64), so no change is refused for its value. If one thread saved
// settings it had read before the other's change, an increment would be lost and a total would
// come out lower.
TEST(ChangeConfig, ConcurrentChangesBothLand) {
  test::TempDir tmp;
  ConfigStore store(tmp / "config.json", default_config());
  std::thread a([&] {
    for (int i = 0; i < 20; ++i)
      (void)store.change([](Config& c) { c.roles.receipt.darkness = c.roles.receipt.darkness + 1; });
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i)
      (void)store.change([](Config& c) { c.roles.receipt.margin_dots = c.roles.receipt.margin_dots + 1; });
  });
  a.join();
  b.join();
  EXPECT_EQ(store.snapshot().roles.receipt.darkness, 148u);
  EXPECT_EQ(store.snapshot().roles.receipt.margin_dots, 20u);
  // The file must match memory as well, so saves may not land on disk in another order than the
  // changes.
  EXPECT_EQ(read_config_text(read_whole_file(tmp / "config.json").value()).value(), store.snapshot());
}

}  // namespace
}  // namespace kv
