/*
 * Changes which devices serve the station's roles and how the scale is read. Commands read their
 * arguments, records by way of the two schemas, then call a body that edits the settings inside
 * one change of the config store and turns refused changes into text. Dropping the scale link and
 * notifying the window come after that change has returned. Assigning a single role does both
 * follow-ups inside assign_role_device, even for a refused change, whereas the other two bodies do
 * them only after a successful one.
 */
#include "app/commands/role_commands.h"

#include "app/commands/settings_change.h"
#include "config/roles_schema.h"
#include "devices/inventory.h"
#include "scale/scale_state.h"

namespace kv {

const RecordSchema<ScaleChoice>& scale_choice_schema() {
  // Unlike the other request records, a choice passes over keys it does not
  // know: it comes from a found scale, which also carries its "sample".
  static const auto schema = RecordSchema<ScaleChoice>("struct ScaleChoice",
                                                       RecordRules{UnknownKeys::kSkip, RepeatedKeys::kRefuse,
                                                                   ArrayForm::kAccept, EnumForm::kNameOrObject})
                                 .field("deviceId", &ScaleChoice::device_id)
                                 .field("protocol", &ScaleChoice::protocol, kScaleProtocolNames)
                                 .field("baud", &ScaleChoice::baud)
                                 .field("dataBits", &ScaleChoice::data_bits)
                                 .field("parity", &ScaleChoice::parity, kParityNames)
                                 .field("stopBits", &ScaleChoice::stop_bits);
  return schema;
}

// The roles under the rules of request records; the keys and defaults are
// those of config.json's reader, so both complain alike.
const RecordSchema<Roles>& roles_argument_schema() {
  // The whole schema object is static because the returned reference points to a member inside it.
  // It is built once, on the first call.
  static const RolesSchema schema(RecordRules{});
  return schema.roles;
}

namespace {

// Fits the paper settings to the printer's name, then stores the id. Without a device the id is
// cleared and the paper settings stay as they were.
void set_receipt_device(ReceiptRole& receipt, const std::optional<std::string>& device_id,
                        const std::vector<Printer>& network_printers) {
  if (device_id) {
    const PrinterKindGuess g = guess_printer_kind(device_display_name(network_printers, *device_id));
    // Both conditions must hold: a name guessed as another kind, or one without a width, leaves
    // the stored paper size alone.
    if (g.guess == PrinterGuess::Receipt && g.paper_mm) {
      receipt.paper_mm = *g.paper_mm;
      // Only 58 mm selects 384 dots; any other guessed width takes 576.
      receipt.width_dots = *g.paper_mm == 58 ? 384 : 576;
    }
  }
  receipt.device_id = device_id;
}

}  // namespace

std::expected<DeviceRole, std::string> parse_role(std::string_view text) {
  if (text == "receipt") return DeviceRole::Receipt;
  if (text == "label") return DeviceRole::Label;
  if (text == "drawer") return DeviceRole::Drawer;
  if (text == "scale") return DeviceRole::Scale;
  return std::unexpected(std::string(kMsgUnknownRole));
}

std::expected<ScaleChoice, JsonError> read_scale_choice(std::string_view text) {
  return read_json(text, scale_choice_schema());
}

std::expected<Roles, JsonError> read_roles(std::string_view text) {
  return read_json(text, roles_argument_schema());
}

std::expected<Config, ConfigErrors> assign_role_device(Veveruv& v, DeviceRole role,
                                                       const std::optional<std::string>& device_id) {
  // The names of the last network scan, copied before the settings lock is
  // taken so that no two station locks are ever held together.
  const std::vector<Printer> network = role == DeviceRole::Receipt || role == DeviceRole::Drawer
                                           ? v.network_printer_cache()
                                           : std::vector<Printer>{};
  // Receipt and drawer share a branch because the drawer has no device of its own here: assigning
  // either one rewrites the receipt role.
  auto changed = v.config.change([&](Config& c) {
    switch (role) {
      case DeviceRole::Receipt:
      case DeviceRole::Drawer: set_receipt_device(c.roles.receipt, device_id, network); break;
      case DeviceRole::Label: c.roles.label.device_id = device_id; break;
      case DeviceRole::Scale: c.roles.scale.device_id = device_id; break;
    }
  });
  // Every outcome, also a refusal: the window reloads what is now stored,
  // and a scale read after this opens its link anew.
  if (role == DeviceRole::Scale) reset_scale_link(v.scale);
  v.events->veveruv_changed();
  return changed;
}

// All six fields change in one step, so the stored role does not pair the new device with the old
// serial settings. The scale's remaining fields are left untouched.
std::expected<Config, ConfigErrors> assign_scale_device(Veveruv& v, const ScaleChoice& choice) {
  return v.config.change([&](Config& c) {
    ScaleRole& s = c.roles.scale;
    s.device_id = choice.device_id;
    s.protocol = choice.protocol;
    s.baud = choice.baud;
    s.data_bits = choice.data_bits;
    s.parity = choice.parity;
    s.stop_bits = choice.stop_bits;
  });
}

std::expected<void, std::string> assign_role(Veveruv& v, std::string_view role,
                                             const std::optional<std::string>& device_id) {
  auto parsed = parse_role(role);
  // An unknown role ends here with nothing stored and no event, unlike a refused change, which has
  // already notified the window by the time its error is seen below.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto changed = assign_role_device(v, *parsed, device_id);
  if (!changed) return std::unexpected(settings_error_text(changed.error()));
  return {};
}

std::expected<void, std::string> assign_scale(Veveruv& v, const ScaleChoice& choice) {
  auto changed = assign_scale_device(v, choice);
  if (!changed) return std::unexpected(settings_error_text(changed.error()));
  // Runs even when the choice equals the stored settings, so choosing the same scale again also
  // drops its link.
  reset_scale_link(v.scale);
  v.events->veveruv_changed();
  return {};
}

std::expected<void, std::string> save_roles(Veveruv& v, const Roles& roles) {
  // Taken before the change, as the old scale settings cannot be read from the store afterwards.
  const ScaleRole before = config_snapshot(v.config).roles.scale;
  auto changed = v.config.change([&](Config& c) { c.roles = roles; });
  if (!changed) return std::unexpected(settings_error_text(changed.error()));
  // Compares what the store now holds, not the argument. Saving only a new paper width keeps the
  // scale link, while a baud change from 9600 to 4800 drops it.
  if (config_snapshot(v.config).roles.scale != before) reset_scale_link(v.scale);
  v.events->veveruv_changed();
  return {};
}

Answer assign_role_command(CommandContext& c) {
  Veveruv& v = *c.state().veveruv;
  const std::string role = c.text("role");
  // An empty optional is passed on as it is and leaves the role without a device.
  const std::optional<std::string> device_id = c.optional_text("deviceId");
  if (auto done = assign_role(v, role, device_id); !done) return answer_failure(std::move(done.error()));
  return answer_null();
}

Answer assign_scale_command(CommandContext& c) {
  Veveruv& v = *c.state().veveruv;
  const ScaleChoice choice = c.record("choice", scale_choice_schema());
  if (auto done = assign_scale(v, choice); !done) return answer_failure(std::move(done.error()));
  return answer_null();
}

Answer save_roles_command(CommandContext& c) {
  Veveruv& v = *c.state().veveruv;
  const Roles roles = c.record("roles", roles_argument_schema());
  if (auto done = save_roles(v, roles); !done) return answer_failure(std::move(done.error()));
  return answer_null();
}

}  // namespace kv
