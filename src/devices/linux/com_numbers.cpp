/*
 * Gives serial device nodes stable COM numbers. A ttyS node maps by plain arithmetic, while a USB
 * adapter's number is remembered in a JSON file under its by-id or by-path name, so it survives a
 * change of node. assign does the work under mu_: it loads the file on first use, matches known
 * adapters, numbers new ones and saves. entries_ holds the pairs oldest first, with no number or
 * adapter twice, and load and save keep that order.
 */
#include "devices/linux/com_numbers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/files.h"
#include "base/log.h"
#include "devices/device_id.h"
#include "devices/linux/small_file.h"

namespace kv {
namespace {

constexpr std::size_t kMaxFileBytes = 256 << 10;
constexpr std::size_t kMaxAdapterBytes = 512;

struct Family {
  std::string_view prefix;
  unsigned first;
  unsigned count;
};
// The ranges adjoin without overlap: COM1 to COM32, COM33 to COM64, COM65 to COM999. is_usb and
// load rely on the boundary at 32.
constexpr Family kFamilies[] = {{"ttyS", 1, 32}, {"ttyUSB", 33, 32}, {"ttyACM", 65, 935}};

// Decimal digits without a leading zero (except "0" itself), at most 4.
std::optional<unsigned> read_index(std::string_view s) {
  // Refusing "01" leaves one spelling per number, and four digits cap the value at 9999, so the
  // sum below cannot overflow.
  if (s.empty() || s.size() > 4 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// ttyS numbers are fixed; only USB adapters move between nodes.
bool is_usb(const ComFamily& family) { return family.first > 32; }

bool in_range(const ComFamily& family, unsigned number) {
  return number >= family.first && number < family.first + family.count;
}

// "by-id/NAME" or "by-path/NAME", NAME a single file name.
bool is_adapter_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxAdapterBytes) return false;
  std::string_view name;
  if (s.starts_with("by-id/")) {
    name = s.substr(6);
  } else if (s.starts_with("by-path/")) {
    name = s.substr(8);
  } else {
    return false;
  }
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// "ttyUSB3" gets the fixed number 33 + 3 = 36. "ttyUSB40" lies past the family's 32 numbers and
// comes back without a fixed one, but assign can still number it by its adapter.
std::optional<ComFamily> com_family(std::string_view node) {
  for (const Family& f : kFamilies) {
    if (!node.starts_with(f.prefix)) continue;
    const auto index = read_index(node.substr(f.prefix.size()));
    if (!index) return std::nullopt;
    ComFamily family{f.first, f.count, std::nullopt};
    if (*index < f.count) family.fixed = f.first + *index;
    return family;
  }
  return std::nullopt;
}

// The reverse of com_family's arithmetic: COM70 is 70 - 65, so "ttyACM5". Remembered numbers play
// no part here.
std::optional<std::string> fixed_node(unsigned com_number) {
  for (const Family& f : kFamilies) {
    if (com_number >= f.first && com_number < f.first + f.count) {
      return fmt::format("{}{}", f.prefix, com_number - f.first);
    }
  }
  return std::nullopt;
}

std::optional<unsigned> com_number_of(std::string_view com_name) {
  if (!is_com_port_name(com_name)) return std::nullopt;
  // The name check has to come first, since substr(3) throws on a shorter text.
  return read_index(com_name.substr(3));
}

ComNumbers::ComNumbers(std::filesystem::path file) : file_(std::move(file)) {}

void ComNumbers::load() {
  // Set before reading, so a missing or unreadable file is tried once and assign goes on with no
  // entries.
  loaded_ = true;
  const auto text = read_small_file(file_, kMaxFileBytes);
  if (!text) return;
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // ends in the warning below.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  const auto ports = doc.is_object() ? doc.find("ports") : doc.end();
  if (ports == doc.end() || !ports->is_array()) {
    log_warn(kLogDevices, "{} no se pudo leer; los números COM de los adaptadores USB se asignan de nuevo",
             file_.string());
    return;
  }
  for (const auto& port : *ports) {
    if (!port.is_object()) continue;
    const auto com = port.find("com");
    const auto adapter = port.find("adapter");
    if (com == port.end() || adapter == port.end() || !com->is_string() || !adapter->is_string()) continue;
    const auto number = com_number_of(com->get_ref<const std::string&>());
    const std::string& name = adapter->get_ref<const std::string&>();
    // Numbers up to 32 belong to ttyS nodes, so an entry claiming one is dropped.
    if (!number || *number <= 32 || !is_adapter_name(name)) continue;
    // Keeps numbers and adapters unique; the earlier entry in the file wins.
    const bool taken = std::ranges::any_of(entries_, [&](const Entry& e) {
      return e.number == *number || e.adapter == name;
    });
    if (!taken) entries_.push_back({*number, name});
  }
}

void ComNumbers::save() {
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (const Entry& e : entries_) {
    ports.push_back({{"com", fmt::format("COM{}", e.number)}, {"adapter", e.adapter}});
  }
  const nlohmann::ordered_json doc = {{"version", 1}, {"ports", ports}};
  // Without the replace handler, dump would throw on a name that is not valid UTF-8.
  const auto saved = write_file_atomic(file_,
                                       doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  // A failed write is remembered, so the next assign tries again even when nothing changed.
  unsaved_ = !saved;
  if (!saved) log_warn(kLogDevices, "No se pudo guardar {}: {}", file_.string(), saved.error());
}

// Unplugged adapters count too, which keeps their numbers reserved.
bool ComNumbers::held_by_an_adapter(unsigned number) const {
  return std::ranges::any_of(entries_, [&](const Entry& e) { return e.number == number; });
}

std::map<unsigned, std::string> ComNumbers::assign(std::span<const SerialNode> nodes) {
  MutexLock lock(mu_);
  if (!loaded_) load();
  std::set<std::string_view> present;
  for (const SerialNode& n : nodes) {
    if (n.adapter) present.insert(*n.adapter);
  }

  std::map<unsigned, std::string> out;
  std::vector<std::pair<const SerialNode*, ComFamily>> fresh;
  for (const SerialNode& n : nodes) {
    const auto family = com_family(n.node);
    if (!family) continue;
    if (!is_usb(*family) || !n.adapter || !is_adapter_name(*n.adapter)) {
      // A USB node without a usable adapter name falls back on its node's number, and is left out
      // when an adapter holds that number.
      if (family->fixed && (!is_usb(*family) || !held_by_an_adapter(*family->fixed)))
        out.try_emplace(*family->fixed, n.node);
      continue;
    }
    const auto it = std::ranges::find(entries_, *n.adapter, &Entry::adapter);
    // A remembered number outside the node's family does not count: the adapter is treated as new
    // and its old entry is erased below.
    if (it != entries_.end() && in_range(*family, it->number)) {
      out.try_emplace(it->number, n.node);
    } else {
      fresh.emplace_back(&n, *family);
    }
  }

  // New adapters in name order, so that two found at once get the same
  // numbers whatever order the kernel listed them in.
  std::ranges::sort(fresh, {}, [](const auto& f) { return *f.first->adapter; });
  bool changed = false;
  for (const auto& [node, family] : fresh) {
    std::erase_if(entries_, [&](const Entry& e) { return e.adapter == *node->adapter; });
    std::optional<unsigned> number;
    // Takes the lowest free number: with 33 held and 34 already in out, a ttyUSB adapter gets
    // COM35.
    for (unsigned k = family.first; k < family.first + family.count && !number; ++k) {
      if (!held_by_an_adapter(k) && !out.contains(k)) number = k;
    }
    if (!number) {
      // The family is full, so the search from the front takes the number given longest ago whose
      // adapter is unplugged. Later use of a number does not renew its age.
      const auto oldest_absent = std::ranges::find_if(entries_, [&](const Entry& e) {
        return in_range(family, e.number) && !present.contains(e.adapter) && !out.contains(e.number);
      });
      if (oldest_absent == entries_.end()) continue;  // every number is plugged in
      number = oldest_absent->number;
      entries_.erase(oldest_absent);
    }
    entries_.push_back({*number, *node->adapter});
    out.emplace(*number, node->node);
    changed = true;
  }
  if (changed || unsaved_) save();
  return out;
}

}  // namespace kv
