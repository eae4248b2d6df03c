// The window's commands that change the device roles: one device on one role
// (assign_role), a found scale with its serial settings (assign_scale), and
// all four roles at once from the settings screen (save_roles). Each goes
// through the settings change of the ConfigStore; they differ in when the
// cached scale link is dropped and when the window hears of the change.
//
// The commands run on the window's thread. The scale-link drop waits for a
// scale read in progress; it and the notification run after the settings
// write lock is released.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_call.h"
#include "config/config.h"
#include "json/reader.h"
#include "veveruv/veveruv.h"

namespace kv {

// The role a command names. The drawer stands for the receipt printer.
enum class DeviceRole : std::uint8_t { Receipt, Label, Drawer, Scale };

inline constexpr std::string_view kMsgUnknownRole = "Rol desconocido.";

// Exactly "receipt", "label", "drawer" or "scale" (case-sensitive, nothing
// trimmed); anything else is "Rol desconocido.".
[[nodiscard]] std::expected<DeviceRole, std::string> parse_role(std::string_view text);

// A scale found by the scale search, as the window sends it back.
struct ScaleChoice {
  std::string device_id;
  ScaleProtocol protocol = ScaleProtocol::Toledo8217;
  std::uint32_t baud = 0;
  std::uint8_t data_bits = 0;
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 0;
  friend bool operator==(const ScaleChoice&, const ScaleChoice&) = default;
};

// How the "choice" and "roles" arguments are read (see the readers below).
[[nodiscard]] const RecordSchema<ScaleChoice>& scale_choice_schema();
[[nodiscard]] const RecordSchema<Roles>& roles_argument_schema();

// The "choice" argument (its JSON text): all six keys required, a key given
// twice refused, other keys ignored, the array form of the six values read.
// The complaint is the reader's, naming "struct ScaleChoice".
[[nodiscard]] std::expected<ScaleChoice, JsonError> read_scale_choice(std::string_view text);

// The "roles" argument (its JSON text): the same keys as config.json's roles,
// each one optional with its built-in default (never the stored value);
// unknown and repeated keys refused, a null role refused, the array form
// read, an enumerated value also as {"name": null}. Only form and width are
// checked here; the settings change validates the rest.
[[nodiscard]] std::expected<Roles, JsonError> read_roles(std::string_view text);

// The change of assign_role, then, whatever its outcome, the scale-link drop
// (role scale only) and one veveruv_changed. The id is stored as given; for
// the receipt and drawer roles a name that reads as a receipt printer with a
// paper width sets paperMm and widthDots (58 → 384 dots, 80 → 576).
[[nodiscard]] std::expected<Config, ConfigErrors> assign_role_device(Veveruv& v, DeviceRole role,
                                                                     const std::optional<std::string>& device_id);

// The change of assign_scale alone: the scale role takes the choice's device
// and serial settings and keeps its mode. Neither drops the link nor notifies.
[[nodiscard]] std::expected<Config, ConfigErrors> assign_scale_device(Veveruv& v, const ScaleChoice& choice);

// The command bodies: nothing on success, else the failure text the window
// shows ("Rol desconocido." or the settings change's messages).
[[nodiscard]] std::expected<void, std::string> assign_role(Veveruv& v, std::string_view role,
                                                           const std::optional<std::string>& device_id);
// Saved: drops the link, then notifies. Refused: neither.
[[nodiscard]] std::expected<void, std::string> assign_scale(Veveruv& v, const ScaleChoice& choice);
// Replaces all four roles. Saved: drops the link only when a scale field
// differs between the settings before and after, then notifies once.
// Refused: neither.
[[nodiscard]] std::expected<void, std::string> save_roles(Veveruv& v, const Roles& roles);

// The entries of the command table: the state, then the arguments in
// table order, then the body; null on success.
Answer assign_role_command(CommandContext& c);
Answer assign_scale_command(CommandContext& c);
Answer save_roles_command(CommandContext& c);

}  // namespace kv
