// COM numbers that name the same serial port across replugs and reboots.
//
// The kernel numbers USB serial adapters in the order it finds them, so two
// adapters can swap ttyUSB0 and ttyUSB1 on a reboot. A COM number is
// therefore given to each USB adapter once, in its family's range (ttyUSB:
// COM33–COM64, ttyACM: COM65–COM999), keyed by udev's stable name for it:
// its /dev/serial/by-id name when the adapter has a serial number, else its
// /dev/serial/by-path name (adapters without one share by-id names). The
// numbers are remembered in a small file of the data folder and reused.
// ttyS ports keep their fixed numbers (COM1–COM32), and a USB port without a
// udev name keeps its fixed one (ttyUSB<k> → COM<33+k>, ttyACM<k> →
// COM<65+k>) unless an adapter already holds that number.
//
//   ComNumbers numbers(data_dir / "com-ports.json");
//   auto ports = numbers.assign(nodes);  // {33: "ttyUSB1", 34: "ttyUSB0"}
//
// Thread-safe: one lock guards the remembered numbers and their file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace kv {

// One tty node that may be a serial port.
struct SerialNode {
  std::string node;                    // "ttyUSB0", "ttyACM1", "ttyS0"
  std::optional<std::string> adapter;  // "by-id/usb-FTDI_…-if00-port0" or "by-path/…"
  friend bool operator==(const SerialNode&, const SerialNode&) = default;
};

// The number range of the family a node belongs to, and its fixed number;
// nullopt for names outside the three families.
struct ComFamily {
  unsigned first = 0;             // the family's first COM number
  unsigned count = 0;             // how many numbers it has
  std::optional<unsigned> fixed;  // the node's number in the fixed mapping
};
[[nodiscard]] std::optional<ComFamily> com_family(std::string_view node);

// The node of a COM number in the fixed mapping: 33 → "ttyUSB0".
[[nodiscard]] std::optional<std::string> fixed_node(unsigned com_number);

// "COM33" (any letter case) → 33; nullopt unless is_com_port_name.
[[nodiscard]] std::optional<unsigned> com_number_of(std::string_view com_name);

class ComNumbers {
 public:
  explicit ComNumbers(std::filesystem::path file);
  ComNumbers(const ComNumbers&) = delete;
  ComNumbers& operator=(const ComNumbers&) = delete;

  // COM number → node for the nodes present now. Adapters seen for the first
  // time get the lowest number of their range that no adapter holds; when
  // the range is full, the number held longest by an adapter that is not
  // plugged in is handed over. New numbers are saved at once; a save that
  // fails is tried again on the next call, and the numbers hold meanwhile.
  [[nodiscard]] std::map<unsigned, std::string> assign(std::span<const SerialNode> nodes) EXCLUDES(mu_);

 private:
  struct Entry {
    unsigned number;
    std::string adapter;
  };
  void load() REQUIRES(mu_);
  [[nodiscard]] bool held_by_an_adapter(unsigned number) const REQUIRES(mu_);
  void save() REQUIRES(mu_);

  const std::filesystem::path file_;
  Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  bool unsaved_ GUARDED_BY(mu_) = false;
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace kv
