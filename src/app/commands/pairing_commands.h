// The window's pairing and key commands: the browser's waiting pairing
// request, the person's answer to it, and taking a paired browser off the
// station.
#pragma once

#include <string_view>

#include "app/commands/command_call.h"
#include "json/writer.h"
#include "veveruv/veveruv.h"

namespace kv {

// The waiting request as {"requestId","storeName","terminalName","origin",
// "expiresAt"}, or null when none waits (also when its browser has gone).
[[nodiscard]] OrderedJson pending_pair_view(Veveruv& v);

// True when the waiting request had this id and its HTTP request received
// the answer; emits nothing (the request stores the key and announces it).
[[nodiscard]] bool pair_respond_to(Veveruv& v, std::string_view request_id, bool allow);

// Removes every paired key with this keyId through the settings change.
// True exactly when this change removed a key and was saved: then the
// key's rate-limit bucket is dropped and veveruv_changed is emitted. False
// for a key that is not paired and for every failure of the change.
[[nodiscard]] bool remove_paired_key(Veveruv& v, std::string_view key_id);

Answer pending_pair_command(CommandContext& c);
Answer pair_respond_command(CommandContext& c);
Answer remove_key_command(CommandContext& c);

}  // namespace kv
