#include "app/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArgument = "--hidden";
constexpr std::size_t kEntryMaxBytes = 64 * 1024;

// Characters after which an Exec argument must be quoted.
bool needs_quotes(std::string_view arg) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  return arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

std::string quoted(std::string_view arg) {
  std::string out = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A string value of a desktop entry: backslashes and the white space that
// would otherwise be lost, escaped.
std::string value_escaped(std::string_view text) {
  // A line break is not handled here, so callers must refuse or remove it first.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  // A key-file reader drops the white space after "=", so a leading space has to be written as
  // "\s". Spaces further on survive as they are.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string field_codes_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

}  // namespace

fs::path autostart_entry_path(const EnvLookup& env) {
  fs::path config;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else {
    auto home = env("HOME");
    config = fs::path(home && !home->empty() ? *home : ".") / ".config";
  }
  return config / "autostart" / "kavri-veveruv.desktop";
}

fs::path autostart_settings_path() { return veveruv_data_dir() / "autostart.json"; }

std::expected<std::string, std::string> desktop_exec(std::string_view program, std::string_view argument) {
  for (const std::string_view part : {program, argument}) {
    if (part.find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected(std::string(part) + ": a line break cannot stand in a desktop entry");
    }
    if (!is_valid_utf8(part)) return std::unexpected("the program's path is not UTF-8 text");
  }
  // The steps run in the reverse order of reading: quotes first, then "%" doubling, then the
  // value's escapes, which a reader undoes first. For /opt/a$b the quoting gives "/opt/a\$b" and
  // the last step turns that one backslash into two.
  std::string exec;
  // GLib checks that an entry's program exists before it expands "%%", so
  // it would never start a program whose path holds a "%": the shell then
  // starts it, given the path as an argument.
  if (program.find('%') != std::string_view::npos) exec = "/bin/sh -c " + quoted("exec \"$0\" \"$@\"") + " ";
  // After the shell prefix the program becomes $0 and the argument $@, so the path is never parsed
  // as script text.
  exec += quoted(program);
  exec += ' ';
  exec += needs_quotes(argument) ? quoted(argument) : std::string(argument);
  return value_escaped(field_codes_escaped(exec));
}

std::expected<std::string, std::string> program_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("/proc/self/exe: " + ec.message());
  return self.string();
}

Autostart::Autostart(fs::path entry, std::expected<std::string, std::string> program, std::string comment)
    : entry_(std::move(entry)), program_(std::move(program)), comment_(std::move(comment)) {}

std::expected<std::string, std::string> Autostart::entry_text() const {
  if (!program_) return std::unexpected(program_.error());
  auto exec = desktop_exec(*program_, kArgument);
  if (!exec) return std::unexpected(exec.error());
  std::string comment = comment_;
  std::erase_if(comment, [](char c) { return c == '\n' || c == '\r'; });
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kavri Veveruv\n"
         "Comment=" +
         value_escaped(comment) +
         "\n"
         "Exec=" +
         *exec + "\n";
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto text = read_whole_file(entry_, kEntryMaxBytes);
  if (!text) {
    if (text.error().not_found) return false;
    return std::unexpected(text.error().text);
  }
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  // Text that does not parse as a key file cannot start anything, so it counts as off and not as
  // an error.
  if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) return false;
  constexpr const char* kGroup = "Desktop Entry";
  // A missing or malformed flag gives nullopt, which equals neither true nor false, so it does not
  // switch the entry off.
  const auto flag = [&](const char* key) -> std::optional<bool> {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file.get(), kGroup, key, &error);
    if (error != nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    return value != FALSE;
  };
  if (flag("Hidden") == true || flag("X-GNOME-Autostart-enabled") == false) return false;
  // This returns the raw value with its escapes still in place, which is the form desktop_exec
  // produces, so the two can be compared as text.
  gchar* exec = g_key_file_get_value(file.get(), kGroup, "Exec", nullptr);
  if (exec == nullptr) return false;
  const std::string found = exec;
  g_free(exec);
  if (!program_) return false;
  const auto wanted = desktop_exec(*program_, kArgument);
  return wanted && *wanted == found;
}

std::expected<void, std::string> Autostart::enable() const {
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());
  return write_file_atomic(entry_, *text);
}

std::expected<void, std::string> Autostart::disable() const {
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace kv
