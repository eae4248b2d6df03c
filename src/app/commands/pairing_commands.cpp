/*
 * Shows and answers the pairing request waiting in the station's pending slot, and takes paired
 * keys out of the settings. The command functions read their arguments and hand over to the plain
 * functions, which work on the station alone. Viewing and responding share that one slot; removal
 * goes through the settings change instead.
 */
#include "app/commands/pairing_commands.h"

#include <algorithm>

#include "config/config_file.h"
#include "pairing/pending_pair.h"

namespace kv {

OrderedJson pending_pair_view(Veveruv& v) { return pending_pair(v.pending_pair_slot); }

bool pair_respond_to(Veveruv& v, std::string_view request_id, bool allow) {
  return pair_respond(v.pending_pair_slot, request_id, allow);
}

bool remove_paired_key(Veveruv& v, std::string_view key_id) {
  // Decided inside the change, on the settings it replaces: counting two
  // snapshots would be fooled by a pairing or a PUT between them.
  bool removed = false;
  // The closure sets the flag by reference, so it has meaning only once change_config has
  // returned.
  const auto changed = change_config(v.config, [&](Config& c) {
    removed = std::erase_if(c.paired_keys, [&](const PairedKey& k) { return k.key_id == key_id; }) > 0;
  });
  // The flag alone is not enough: a key may be erased in the changed settings and the change still
  // fail, and then the rate bucket must stay.
  if (!changed || !removed) return false;
  v.rate.remove(key_id);
  v.events->veveruv_changed();
  return true;
}

Answer pending_pair_command(CommandContext& c) { return answer_ordered(pending_pair_view(*c.state().veveruv)); }

Answer pair_respond_command(CommandContext& c) {
  Veveruv& v = *c.state().veveruv;
  const std::string request_id = c.text("requestId");
  const bool allow = c.boolean("allow");
  return answer_bool(pair_respond_to(v, request_id, allow));
}

Answer remove_key_command(CommandContext& c) {
  Veveruv& v = *c.state().veveruv;
  const std::string key_id = c.text("keyId");
  return answer_bool(remove_paired_key(v, key_id));
}

}  // namespace kv
