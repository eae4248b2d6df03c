// Starting with the desktop session: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/kavri-veveruv.desktop (by default under
// ~/.config), that runs this program with "--hidden" at log-in.
//
//   Autostart autostart(autostart_entry_path(env), program_path(), description);
//   if (!autostart.is_enabled().value_or(false)) (void)autostart.enable();
//
// It is on when the entry exists, its Exec is the one enable() would write
// now, and it is neither Hidden=true nor X-GNOME-Autostart-enabled=false.
// Failures are the system's text. Main thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.h"

namespace kv {

// The entry's file: $XDG_CONFIG_HOME (when set, not empty and absolute),
// else $HOME/.config, joined with "autostart/kavri-veveruv.desktop".
[[nodiscard]] std::filesystem::path autostart_entry_path(const EnvLookup& env);

// The stored wish about starting with the session: the data folder joined
// with "autostart.json".
[[nodiscard]] std::filesystem::path autostart_settings_path();

// The Exec value that runs `program` with `argument`, as it stands in the
// file: the program in double quotes with `"`, `` ` ``, `$` and `\` escaped,
// the argument quoted only when it needs it, every "%" doubled, and then the
// value's own escapes (so a backslash of the path is four in the file). A
// program whose path holds a "%" is started through /bin/sh, since GLib
// refuses such an entry otherwise. Refuses a line break and text that is not
// UTF-8, which no entry can carry.
[[nodiscard]] std::expected<std::string, std::string> desktop_exec(std::string_view program,
                                                                   std::string_view argument);

// The program's own executable, read from /proc/self/exe.
[[nodiscard]] std::expected<std::string, std::string> program_path();

class Autostart {
 public:
  // `program` is what the entry starts, or why it is not known; `comment`
  // is the entry's Comment.
  Autostart(std::filesystem::path entry, std::expected<std::string, std::string> program, std::string comment);

  [[nodiscard]] const std::filesystem::path& entry() const { return entry_; }

  // A missing or unreadable-as-an-entry file is off; a file that cannot be
  // read at all is an error.
  [[nodiscard]] std::expected<bool, std::string> is_enabled() const;
  // Writes the entry atomically (creating its folder).
  [[nodiscard]] std::expected<void, std::string> enable() const;
  // Removes the entry; one that is not there is off already.
  [[nodiscard]] std::expected<void, std::string> disable() const;

  // The whole entry enable() writes.
  [[nodiscard]] std::expected<std::string, std::string> entry_text() const;

 private:
  std::filesystem::path entry_;
  std::expected<std::string, std::string> program_;
  std::string comment_;
};

}  // namespace kv
