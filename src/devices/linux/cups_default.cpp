/*
 * Looks for a default printer name in LPDEST, then PRINTER, then the lpoptions file under HOME,
 * and returns the first one found. Each source goes through destination_name, and one that yields
 * no name lets the search move on to the next.
 */
#include "devices/linux/cups_default.h"

#include <filesystem>
#include <string_view>

#include "devices/linux/small_file.h"
#include "devices/lower_case.h"

namespace kv {
namespace {

constexpr std::size_t kMaxLpoptionsBytes = 1 << 20;

// A carriage return counts as blank, so lines ending in CR LF do not leave one on the end of the
// name.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The destination name of "name[/instance]": nullopt when it is empty.
std::optional<std::string> destination_name(std::string_view text) {
  // Without a '/', find gives npos and the whole text is the name; "/copia" has an empty name and
  // gives nullopt.
  const std::string_view name = text.substr(0, text.find('/'));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The name on the last "Default name[/instance] [options]" line.
std::optional<std::string> lpoptions_default(const std::string& text) {
  // Overwritten by each later match, so the last one wins; a "Default" line without a name leaves
  // the earlier result in place. "Default Caja/copia media=A4" gives "Caja".
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // Moved on before the line is examined, so that the continue below cannot repeat it.
    at = end + 1;
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    std::size_t word = 0;
    while (word < line.size() && !is_blank(line[word])) ++word;
    // The whole first word is compared, so "Defaults" does not match.
    if (!equal_ignoring_ascii_case(line.substr(0, word), "default")) continue;
    line.remove_prefix(word);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    std::size_t name = 0;
    while (name < line.size() && !is_blank(line[name])) ++name;
    if (auto dest = destination_name(line.substr(0, name))) found = std::move(dest);
  }
  return found;
}

}  // namespace

std::optional<std::string> user_default_printer(const EnvLookup& env) {
  if (auto lpdest = env("LPDEST"); lpdest && !lpdest->empty()) {
    if (auto name = destination_name(*lpdest)) return name;
  }
  if (auto printer = env("PRINTER"); printer && !printer->empty() && *printer != "lp") {
    if (auto name = destination_name(*printer)) return name;
  }
  const auto home = env("HOME");
  // Without a home directory there is no lpoptions path to build.
  if (!home || home->empty()) return std::nullopt;
  const auto text = read_small_file(std::filesystem::path(*home) / ".cups" / "lpoptions", kMaxLpoptionsBytes);
  if (!text) return std::nullopt;
  return lpoptions_default(*text);
}

}  // namespace kv
