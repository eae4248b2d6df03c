// The reader's schemas of the four role records and of `Roles`, for one set
// of reading rules. config.json and the body of PUT /v1/config read the
// roles with the same keys and defaults (a missing key keeps the built-in
// default) under rules of their own. Nested schemas are held by reference,
// so keep a RolesSchema in storage that outlives every read (a function-local
// static).
#pragma once

#include "config/config.h"
#include "json/reader.h"

namespace kv {

struct RolesSchema {
  explicit RolesSchema(const RecordRules& rules);
  RolesSchema(const RolesSchema&) = delete;
  RolesSchema& operator=(const RolesSchema&) = delete;

  RecordSchema<ReceiptRole> receipt;
  RecordSchema<LabelRole> label;
  RecordSchema<DrawerRole> drawer;
  RecordSchema<ScaleRole> scale;
  RecordSchema<Roles> roles;
};

}  // namespace kv
