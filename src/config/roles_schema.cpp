/*
 * Binds the JSON keys of the four role records to their struct members, then nests those records
 * under one key each in the schema of `Roles`. The rules passed to the constructor go to all five
 * schemas, so one object reads every level in the same way. The nested schemas get their fields
 * first and are then handed to `roles`.
 */
#include "config/roles_schema.h"

namespace kv {

RolesSchema::RolesSchema(const RecordRules& rules)
    : receipt("struct ReceiptRole", rules),
      label("struct LabelRole", rules),
      drawer("struct DrawerRole", rules),
      scale("struct ScaleRole", rules),
      roles("struct Roles", rules) {
  // Marks the keys that may be missing. The deviceId of a receipt, label or scale is bound without
  // it, unlike all other keys here.
  constexpr auto kD = Missing::kDefault;
  receipt.field("deviceId", &ReceiptRole::device_id)
      .field("paperMm", &ReceiptRole::paper_mm, kD)
      .field("widthDots", &ReceiptRole::width_dots, kD)
      .field("darkness", &ReceiptRole::darkness, kD)
      .field("cut", &ReceiptRole::cut, kD)
      .field("marginDots", &ReceiptRole::margin_dots, kD);
  label.field("deviceId", &LabelRole::device_id)
      .field("language", &LabelRole::language, kLabelLanguageNames, kD)
      .field("dpi", &LabelRole::dpi, kD)
      .field("widthMm", &LabelRole::width_mm, kD)
      .field("heightMm", &LabelRole::height_mm, kD);
  drawer.field("via", &DrawerRole::via, kDrawerViaNames, kD).field("pin", &DrawerRole::pin, kD);
  scale.field("deviceId", &ScaleRole::device_id)
      .field("protocol", &ScaleRole::protocol, kScaleProtocolNames, kD)
      .field("baud", &ScaleRole::baud, kD)
      .field("dataBits", &ScaleRole::data_bits, kD)
      .field("parity", &ScaleRole::parity, kParityNames, kD)
      .field("stopBits", &ScaleRole::stop_bits, kD)
      .field("mode", &ScaleRole::mode, kScaleModeNames, kD);
  roles.field("receipt", &Roles::receipt, receipt, kD)
      .field("label", &Roles::label, label, kD)
      .field("drawer", &Roles::drawer, drawer, kD)
      .field("scale", &Roles::scale, scale, kD);
}

}  // namespace kv
