/*
 * Checks assign_role, assign_scale and save_roles, together with the readers that turn their JSON
 * arguments into settings. The command tests start from known settings, open a scale link where it
 * matters, make the call, and then look at the effects: the answer, config.json's bytes, the
 * settings in memory, the number of change events, and whether the link is still open. The reader
 * tests need no station and compare complaints down to the column. The commands differ in when
 * they notify: assign_role sends its event even when a known role's assignment fails, while the
 * other two send one only on success.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/role_commands.h"
#include "config/config_file.h"
#include "station_fixture.h"

namespace kv {
namespace {

using test::CommandStation;
using test::Reply;

class RoleCommands : public CommandStation {};

// One call of assign_role with its expected effects. The effects are listed apart from the failure
// text because a refused call can still have some: the HID scale case fails, yet sends an event
// and drops the link.
struct AssignCase {
  const char* name;
  const char* args;
  // The settings before, and the change that the call should make to them.
  std::function<void(Config&)> before;
  std::function<void(Config&)> after;  // null: nothing saved
  std::string failure;                 // empty: success
  int events;
  bool link_dropped;
};

// Only the unknown role ends without an event; a bad id or an unsuitable kind of device still
// sends one. Cases on the scale role drop the link, the others leave it open.
TEST_F(RoleCommands, AssignRoleChangesOneRoleAndAlwaysNotifies) {
  // Settings that differ from the 80 mm, 576 dot defaults, so that a case can tell paper that was
  // kept from paper that was reset.
  auto paper58 = [](Config& c) {
    c.roles.receipt.device_id = "win:POS-58";
    c.roles.receipt.paper_mm = 58;
    c.roles.receipt.width_dots = 384;
  };
  // clang-format off
  const std::vector<AssignCase> cases = {
      {"role name matched exactly", R"({"role":"Receipt","deviceId":"win:Caja"})", nullptr, nullptr, "Rol desconocido.", 0, false},
      {"no device on the receipt role keeps the paper", R"({"role":"receipt"})", paper58,
       [](Config& c) { c.roles.receipt.device_id.reset(); }, "", 1, false},
      {"drawer on a 58 mm receipt printer", R"({"role":"drawer","deviceId":"win:POS-58 Caja"})", nullptr,
       [](Config& c) {
         // The drawer has no device of its own, so the printer lands on the receipt role. The 58
         // in its name turns the default 80 mm and 576 dots into 58 and 384. The remaining values
         // are darkness, cut and margin at their defaults.
         c.roles.receipt = {"win:POS-58 Caja", 58, 384, 128, true, 0};
       },
       "", 1, false},
      {"an office printer keeps the paper", R"({"role":"receipt","deviceId":"win:HP LaserJet Pro"})", paper58,
       [](Config& c) { c.roles.receipt.device_id = "win:HP LaserJet Pro"; }, "", 1, false},
      {"a serial printer keeps the paper", R"({"role":"receipt","deviceId":"com:COM3"})", paper58,
       [](Config& c) { c.roles.receipt.device_id = "com:COM3"; }, "", 1, false},
      {"a network printer by the name of the last scan", R"({"role":"receipt","deviceId":"net:192.168.1.50:9100"})", paper58,
       [](Config& c) {
         // The id says nothing about paper. The width comes from the scanned name registered in
         // the loop below, "EPSON TM-T20 80mm", which moves the role from 58 mm and 384 dots to 80
         // and 576.
         c.roles.receipt = {"net:192.168.1.50:9100", 80, 576, 128, true, 0};
       },
       "", 1, false},
      {"the id is stored as given", R"({"role":"label","deviceId":" com:COM4"})", nullptr, nullptr, "El identificador del equipo no es válido.",
       1, false},
      {"label on a serial printer", R"({"role":"label","deviceId":"com:COM4","other":1})", nullptr,
       [](Config& c) { c.roles.label.device_id = "com:COM4"; }, "", 1, false},
      {"label on a HID device", R"({"role":"label","deviceId":"hid:0eb8:f000"})", nullptr, nullptr,
       "Ese tipo de equipo no sirve para este uso.", 1, false},
      {"a HID scale under a serial protocol", R"({"role":"scale","deviceId":"hid:0eb8:f000"})", nullptr, nullptr,
       "Ese tipo de equipo no sirve para este uso.", 1, true},
      {"a serial scale keeps its settings", R"({"role":"scale","deviceId":"com:COM5"})",
       [](Config& c) { c.roles.scale.mode = ScaleMode::Amount; },
       [](Config& c) { c.roles.scale.device_id = "com:COM5"; }, "", 1, true},
      {"no device on the scale role", R"({"role":"scale","deviceId":null})", [](Config& c) { c.roles.scale.device_id = "com:COM5"; },
       [](Config& c) { c.roles.scale.device_id.reset(); }, "", 1, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config start = default_config();
    if (c.before) c.before(start);
    reset_station(start);
    // Has to follow reset_station, since the scan result belongs to the station that it replaces.
    v_->replace_network_printers({{"net:192.168.1.50:9100", "EPSON TM-T20 80mm", std::nullopt, false, true,
                                   PrinterKind::Network, PrinterGuess::Receipt}});
    // The test shares ownership of the script, so is_open() can still be asked after the station
    // has let go of the link.
    const auto link = open_scale_link();

    const Reply answer = call("assign_role", c.args);

    // Built from the starting settings, so a change to anything the case does not name fails too.
    // With a null after, the file must still hold exactly what reset_station wrote.
    Config want = start;
    if (c.after) c.after(want);
    EXPECT_EQ(answer, c.failure.empty() ? ok("null") : failed(c.failure));
    EXPECT_EQ(config_bytes(), write_config_json(want));
    EXPECT_EQ(config_snapshot(v_->config), want);
    EXPECT_EQ(events_->changed_count(), c.events);
    EXPECT_EQ(link->is_open(), !c.link_dropped);
  }
}

TEST_F(RoleCommands, AConfigFileThatCannotBeReplacedFailsEachCommandAndKeepsTheSettings) {
  // A folder in the place of config.json: no file can be moved over it,
  // whoever runs the test.
  std::filesystem::remove(config_path());
  // The inner folder keeps config.json from being an empty folder, which a plain remove could
  // clear away.
  std::filesystem::create_directories(config_path() / "in-the-way");
  // The three calls carry valid arguments, so that each one gets as far as saving and fails there.
  const Reply a = call("assign_role", R"({"role":"label","deviceId":"win:Zebra"})");
  const Reply b = call(
      "assign_scale",
      R"({"choice":{"deviceId":"com:COM3","protocol":"casPd2","baud":9600,"dataBits":8,"parity":"none","stopBits":1}})");
  const Reply c = call("save_roles", R"({"roles":{}})");
  for (const Reply& r : {a, b, c}) {
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.starts_with("No se pudo guardar la configuración: ")) << r.text;
    // Something must follow the prefix: the reason for the failure, whose wording depends on the
    // system and is not compared.
    EXPECT_GT(r.text.size(), std::string_view("No se pudo guardar la configuración: ").size());
  }
  EXPECT_EQ(config_snapshot(v_->config), default_config());
  EXPECT_EQ(events_->changed_count(), 1);  // assign_role's, after its failure
}

// The choice carries no mode, so Amount has to survive from the earlier settings; starting from
// the default Weight would not show a loss. The extra sample key is passed over.
TEST_F(RoleCommands, AssignScaleSetsDeviceAndSerialSettingsKeepingTheMode) {
  Config start = default_config();
  start.roles.scale.mode = ScaleMode::Amount;
  reset_station(start);
  const auto link = open_scale_link();

  EXPECT_EQ(
      call(
          "assign_scale",
          R"({"choice":{"deviceId":"com:COM7","protocol":"casPd2","baud":2400,"dataBits":8,"parity":"none","stopBits":1,"sample":"1.250 kg"}})"),
      ok("null"));

  Config want = start;
  want.roles.scale = {"com:COM7", ScaleProtocol::CasPd2, 2400, 8, Parity::None, 1, ScaleMode::Amount};
  EXPECT_EQ(config_bytes(), write_config_json(want));
  EXPECT_FALSE(link->is_open());
  EXPECT_EQ(events_->changed_count(), 1);
}

TEST_F(RoleCommands, AssignScaleRefusedKeepsLinkAndSendsNothing) {
  const auto link = open_scale_link();
  const std::string before = config_bytes();
  // 1234 lies between the two limits in the message and is refused all the same, so being in range
  // is not enough for a baud rate.
  EXPECT_EQ(
      call(
          "assign_scale",
          R"({"choice":{"deviceId":"com:COM7","protocol":"toledo8217","baud":1234,"dataBits":7,"parity":"even","stopBits":1}})"),
      failed("Velocidad no válida (1200 a 115200)."));
  // An unreadable choice ends the call before the settings are touched.
  EXPECT_EQ(
      call(
          "assign_scale",
          R"({"choice":{"deviceId":"com:COM7","protocol":"toledo8217","dataBits":7,"parity":"even","stopBits":1}})"),
      failed(argument_error_text("choice", "assign_scale", "missing field `baud` at line 1 column 89")));
  // Covers both refusals above: neither a bad value nor an unreadable choice may write the file,
  // close the link or send an event.
  EXPECT_EQ(config_bytes(), before);
  EXPECT_TRUE(link->is_open());
  EXPECT_EQ(events_->changed_count(), 0);
}

// The choice may be an object or an array of the six values in key order. Columns count from 1
// within the choice's own text: a wrong value or a repeated key is reported where it begins, as
// with the second deviceId at 24, and a missing field or short array at the closing bracket, as at
// 89 and 36.
TEST(ScaleChoiceReader, NeedsSixKeysOnceEachAndPassesOverOthers) {
  struct Case {
    const char* text;
    std::string complaint;  // empty: read
  };
  // clang-format off
  const Case cases[] = {
      {R"({"deviceId":"hid:0eb8:f000","protocol":{"hid":null},"baud":9600,"dataBits":8,"parity":"none","stopBits":1,"x":[1]})",
       ""},
      {R"(["com:COM1","printKey",9600,8,"odd",2])", ""},
      {R"({"deviceId":"com:COM1","protocol":"toledo8217","dataBits":7,"parity":"even","stopBits":1})",
       "missing field `baud` at line 1 column 89"},
      {R"({"deviceId":null,"protocol":"toledo8217","baud":9600,"dataBits":7,"parity":"even","stopBits":1})",
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"deviceId":"com:COM1","deviceId":"com:COM2","protocol":"toledo8217","baud":9600,"dataBits":7,"parity":"even","stopBits":1})",
       "duplicate field `deviceId` at line 1 column 24"},
      {R"(["com:COM1","printKey",9600,8,"odd"])", "invalid length 5, expected struct ScaleChoice with 6 elements at line 1 column 36"},
      {R"("com:COM1")", "invalid type: string \"com:COM1\", expected struct ScaleChoice at line 1 column 1"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto read = read_scale_choice(c.text);
    EXPECT_EQ(read.has_value() ? "" : read.error().text(), c.complaint) << c.text;
  }
}

// The roles reader of save_roles beside config.json's: where both take the
// same keys, both give the same complaint.
TEST(RolesReader, ComplaintsOfFormAndWidth) {
  // The drawer pins show two kinds of refusal. 1.0 and 1e0 are whole numbers but written as
  // floating point, so their type is wrong; -1 and 256 are integers outside 0 to 255, so their
  // value is wrong.
  struct Case {
    const char* roles;
    const char* complaint;
    int column;
    bool config_file_alike;  // config.json's reader takes these keys the same way
  };
  // clang-format off
  const Case cases[] = {
      {R"({"receipt":{"deviceId":null,"paper":80}})",
       "unknown field `paper`, expected one of `deviceId`, `paperMm`, `widthDots`, `darkness`, `cut`, `marginDots`",
       29, true},
      {R"({"roles":{}})", "unknown field `roles`, expected one of `receipt`, `label`, `drawer`, `scale`", 2, true},
      {R"({"receipt":null})", "invalid type: null, expected struct ReceiptRole", 12, true},
      {R"({"drawer":{"pin":1.0}})", "invalid type: floating point `1.0`, expected u8", 18, true},
      {R"({"drawer":{"pin":1e0}})", "invalid type: floating point `1e0`, expected u8", 18, true},
      {R"({"drawer":{"pin":-1}})", "invalid value: integer `-1`, expected u8", 18, true},
      {R"({"drawer":{"pin":256}})", "invalid value: integer `256`, expected u8", 18, true},
      {R"({"label":{"language":"ZPL"}})", "unknown variant `ZPL`, expected one of `auto`, `zpl`, `tspl`", 22, true},
      // config.json takes the later of two values and no array form.
      {R"({"drawer":{"pin":2,"pin":5}})", "duplicate field `pin`", 20, false},
      {R"({"drawer":["receipt",2,3]})", "invalid length 3, expected struct DrawerRole with 2 elements", 24, false},
  };
  // clang-format on
  constexpr std::string_view kFilePrefix = R"({"version":1,"roles":)";
  for (const auto& c : cases) {
    const auto read = read_roles(c.roles);
    ASSERT_FALSE(read.has_value()) << c.roles;
    EXPECT_EQ(read.error().text(), fmt::format("{} at line 1 column {}", c.complaint, c.column));
    if (!c.config_file_alike) continue;
    const auto file = read_config_text(std::string(kFilePrefix) + c.roles + "}");
    ASSERT_FALSE(file.has_value()) << c.roles;
    EXPECT_EQ(file.error(), fmt::format("{} at line 1 column {}", c.complaint, c.column + kFilePrefix.size()));
  }
}

// Keys may be absent at any level, and arrays may stop early: a receipt of two elements sets
// device and paper and leaves the other four fields at their defaults. This is unlike the scale
// choice, where all six are required.
TEST(RolesReader, MissingKeysTakeTheBuiltInDefaults) {
  struct Case {
    const char* roles;
    std::function<void(Roles&)> want;
  };
  const Case cases[] = {
      {"{}", [](Roles&) {}},
      {R"({"receipt":{"deviceId":"win:Caja","darkness":150}})",
       [](Roles& r) {
         r.receipt.device_id = "win:Caja";
         r.receipt.darkness = 150;
       }},
      {R"({"receipt":["win:Caja",58]})",
       [](Roles& r) {
         r.receipt.device_id = "win:Caja";
         r.receipt.paper_mm = 58;
       }},
      {R"([{},{"language":{"zpl":null}}])", [](Roles& r) { r.label.language = LabelLanguage::Zpl; }},
      {R"({"scale":{"protocol":{"toledo8217":null},"mode":"amount"}})",
       [](Roles& r) { r.scale.mode = ScaleMode::Amount; }},
  };
  for (const auto& c : cases) {
    // Starts from the built-in defaults, so each case lists only what differs. The toledo8217 case
    // sets just the mode, because that protocol is already the default.
    Roles want;
    c.want(want);
    const auto read = read_roles(c.roles);
    ASSERT_TRUE(read.has_value()) << c.roles << ": " << read.error().text();
    EXPECT_EQ(*read, want) << c.roles;
  }
}

// An empty roles object is a full replacement, not a no-op: the receipt and scale set here go back
// to defaults. The paired keys lie outside the roles and must come through unchanged.
TEST_F(RoleCommands, SaveRolesReplacesAllFourAndKeepsThePairedKeys) {
  Config start = default_config();
  start.roles.receipt = {"win:Caja", 58, 384, 150, false, 8};
  start.roles.scale.device_id = "com:COM3";
  start.paired_keys.push_back({"k1", "pk", "https://pos.kavri.app", "s1", "Tienda", "Caja 1", 5});
  reset_station(start);

  EXPECT_EQ(call("save_roles", R"({"roles":{}})"), ok("null"));

  Config want = default_config();
  want.paired_keys = start.paired_keys;
  EXPECT_EQ(config_bytes(), write_config_json(want));
  EXPECT_EQ(events_->changed_count(), 1);
}

TEST_F(RoleCommands, SaveRolesAnswersEveryMessageInPathOrder) {
  const std::string before = config_bytes();
  const auto link = open_scale_link();
  // The label's message comes first although the receipt is first in the arguments: messages
  // follow the order of the setting's path, and label sorts before receipt. Both are joined with a
  // space.
  EXPECT_EQ(call("save_roles", R"({"roles":{"receipt":{"darkness":200},"label":{"widthMm":5}}})"),
            failed("El ancho de la etiqueta va de 10 a 120 mm. La oscuridad va de 96 a 176."));
  EXPECT_EQ(call("save_roles", R"({"roles":{"receipt":null}})"),
            failed(argument_error_text("roles", "save_roles",
                                       "invalid type: null, expected struct ReceiptRole at line 1 column 12")));
  EXPECT_EQ(config_bytes(), before);
  EXPECT_TRUE(link->is_open());
  EXPECT_EQ(events_->changed_count(), 0);
}

// Changing the mode alone counts as a scale change, even with the same device and serial settings.
// The event does not depend on a difference: the empty object saves the defaults over themselves
// and still sends one.
TEST_F(RoleCommands, SaveRolesDropsTheLinkOnlyForAScaleChange) {
  struct Case {
    const char* roles;
    bool dropped;
  };
  const Case cases[] = {
      {R"({"receipt":{"darkness":150}})", false},
      {"{}", false},
      {R"({"scale":{"mode":"amount"}})", true},
      {R"({"scale":{"deviceId":"com:COM9"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles);
    // Each case needs the defaults again; otherwise the roles saved by the case before would
    // decide what counts as a change.
    reset_station(default_config());
    const auto link = open_scale_link();
    EXPECT_EQ(call("save_roles", std::string(R"({"roles":)") + c.roles + "}"), ok("null"));
    EXPECT_EQ(link->is_open(), !c.dropped);
    EXPECT_EQ(events_->changed_count(), 1);
  }
}

}  // namespace
}  // namespace kv
