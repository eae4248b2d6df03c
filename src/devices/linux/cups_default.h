// The user's default printer, found the way lp finds it, from the
// environment and the user's own lpoptions file only: nothing here asks
// cupsd or browses the network.
#pragma once

#include <optional>
#include <string>

#include "base/text.h"

namespace kv {

// The first of: LPDEST; PRINTER, unless it is "lp" (a placeholder that many
// profiles set and lp ignores); the last "Default" line of
// $HOME/.cups/lpoptions. Empty values are skipped, and an instance after a
// '/' ("Caja/copia") is dropped. nullopt when none names a printer, which
// leaves the choice to the server's default.
[[nodiscard]] std::optional<std::string> user_default_printer(const EnvLookup& env);

}  // namespace kv
