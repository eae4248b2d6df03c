// Serial ports on Linux: the COM names the agent shows, the ports listed from
// sysfs, and ports opened through termios.
//
// COM names (see com_numbers.h): ttyS<k> is COM<k+1> (COM1..COM32). A USB
// adapter (ttyUSB, ttyACM) keeps the COM number it was first given, in
// COM33..COM64 and COM65..COM999, when its udev name is known and numbers
// are remembered; otherwise the fixed mapping holds:
//   ttyUSB<k> ↔ COM<33+k>  (k 0..31,  COM33..COM64)
//   ttyACM<k> ↔ COM<65+k>  (k 0..934, COM65..COM999)
// ttyUSB stops at 31 so that no two nodes share a COM name. A port is opened
// only through this mapping (or a test's override map): a COM name is
// checked and turned into a node name built here, so outside text never
// becomes a path.
//
//   SerialEnvironment env;  // /sys, /dev, /var/lock, /proc
//   auto port = kv::open_serial_port(env, "COM33", SerialSettings{}, kSerialOpenTimeout);
//   if (!port) return port.error();  // "No se pudo abrir COM33: el puerto no existe."
//
// Every failure is a Spanish sentence; nothing throws. Ports are shared the
// way Linux programs share them: a port that has a live UUCP lock file, or
// that another process holds open, is in use and not opened; an open port
// is exclusive (TIOCEXCL, and flock(LOCK_EX|LOCK_NB) on its descriptor,
// which also stops a second open from this process and from root).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_backend.h"
#include "devices/linux/com_numbers.h"

namespace kv {

// Where ports are found. With an empty override map, ports are listed from
// sysfs_root/class/tty and opened at dev_root/<node>. A non-empty override
// map is the only source of ports: listing gives its entries (no USB ids)
// and a COM name missing from it does not exist. Keys are COM names
// ("COM3"); they are matched without regard to letter case.
struct SerialEnvironment {
  std::filesystem::path sysfs_root = "/sys";
  std::filesystem::path dev_root = "/dev";
  // udev's stable names of serial adapters, in by-id/ and by-path/.
  std::filesystem::path links_root = "/dev/serial";
  // UUCP lock files: LCK..<node>, holding the pid of the program using it.
  std::filesystem::path lock_root = "/var/lock";
  // Where other processes' open descriptors are found: <pid>/fd/<n>.
  std::filesystem::path proc_root = "/proc";
  std::map<std::string, std::filesystem::path> overrides{};
  // The remembered COM numbers of USB adapters; null keeps the fixed
  // mapping for every port.
  std::shared_ptr<ComNumbers> com_numbers{};
};

// The write time-out of a port opened for the scale, and of a probe.
inline constexpr std::chrono::milliseconds kSerialOpenTimeout{200};
// The write time-out of a raw send to a serial printer.
inline constexpr std::chrono::milliseconds kSerialSendTimeout{3000};

// The fixed mapping. "ttyUSB0" → "COM33"; nullopt for any other name than
// the three families in their mapped ranges, written without leading zeros.
[[nodiscard]] std::optional<std::string> com_name_for_tty(std::string_view node_name);
// "COM33" (any letter case) → "ttyUSB0"; nullopt unless is_com_port_name.
[[nodiscard]] std::optional<std::string> tty_for_com_name(std::string_view com_name);

// The PC's serial ports in COM number order; empty when nothing can be read.
// From sysfs: every ttyS with a real UART (its "type" is not 0, or, without
// a "type", its device has a driver), every ttyUSB and ttyACM that has a COM
// number; path is dev_root/<node>; vendor and product id from the nearest
// USB device (idVendor and idProduct) above the tty's device. With
// com_numbers, an adapter's udev name is its by-id link when that USB
// device has a serial number, else its by-path link.
[[nodiscard]] std::vector<ComPortInfo> list_serial_ports(const SerialEnvironment& env);

// The terminal settings of a port: raw mode, the baud rate, seven or eight
// data bits, parity with input checking for even and odd, one or two stop
// bits, no flow control (hardware or software), no hang-up on close, the
// receiver on and the modem lines ignored; a read waits for one byte.
// Refuses a baud rate that termios cannot set with its Spanish reason.
[[nodiscard]] std::expected<termios, std::string> serial_termios(const termios& base,
                                                                 const SerialSettings& settings);

class SerialPort;

// Opens a COM port exclusively and sets it up; write_timeout bounds how long
// a write may go without progress. Opening never waits for a carrier
// (O_NONBLOCK, then CLOCAL). Refuses, with "No se pudo abrir {}: {}" (the
// name as given and a Spanish reason ending in a full stop): a name that is
// not a COM name, a port that does not exist, no permission, a port in use
// (a live UUCP lock file, open in another process as far as proc_root shows,
// or already open here), a node that is not a terminal, a baud rate termios
// cannot set. DTR and RTS are cleared.
[[nodiscard]] std::expected<std::unique_ptr<SerialPort>, std::string> open_serial_device(
    const SerialEnvironment& env, std::string_view com_name, const SerialSettings& settings,
    std::chrono::milliseconds write_timeout);

// The same, as the ScalePort that the backend hands out.
[[nodiscard]] std::expected<std::unique_ptr<ScalePort>, std::string> open_serial_port(
    const SerialEnvironment& env, std::string_view com_name, const SerialSettings& settings,
    std::chrono::milliseconds write_timeout = kSerialOpenTimeout);

// True when the port opens at 9600 8N1; it is closed at once.
[[nodiscard]] bool probe_com_port(const SerialEnvironment& env, std::string_view com_name);

// Sends the bytes to a serial printer at 9600 8N1 with the 3 s write
// time-out. Failures are Unconfirmed: the opening text, or
// "Falló el envío por {}: {}" with the port name and the reason.
[[nodiscard]] std::expected<void, SendError> send_raw_serial(const SerialEnvironment& env,
                                                             std::string_view com_name,
                                                             std::span<const std::uint8_t> bytes);

// An open serial port. Its descriptor is blocking, except while a write runs,
// and every wait goes through poll with a time-out. Destroying it closes it,
// discarding unsent output first when a write did not finish, so that
// closing never waits, and lifts its exclusive mode.
class SerialPort final : public ScalePort {
 public:
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Writes every byte, then waits until the port has sent them. Fails when
  // the port takes no byte for the write time-out, or on a hang-up.
  [[nodiscard]] std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override;
  // Waits up to the time-out (at least 1 ms) for input and reads what is
  // there; 0 bytes when nothing came. A hang-up is a failure.
  [[nodiscard]] std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                                     std::chrono::nanoseconds timeout) override;
  // Discards the receive buffer; failures are ignored.
  void clear_input() override;

  // The open descriptor, for tests that read the settings back.
  [[nodiscard]] int native_handle() const { return fd_; }

 private:
  SerialPort(int fd, std::chrono::milliseconds write_timeout);
  // The failure reasons are lower-case phrases without a full stop.
  [[nodiscard]] std::expected<void, std::string> write_reason(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, std::string> write_nonblocking(std::span<const std::uint8_t> bytes);

  friend std::expected<std::unique_ptr<SerialPort>, std::string> open_serial_device(const SerialEnvironment&,
                                                                                    std::string_view,
                                                                                    const SerialSettings&,
                                                                                    std::chrono::milliseconds);
  friend std::expected<void, SendError> send_raw_serial(const SerialEnvironment&, std::string_view,
                                                        std::span<const std::uint8_t>);

  int fd_;
  std::chrono::milliseconds write_timeout_;
  bool output_pending_ = false;  // a write has not been seen through to the device
  bool exclusive_ = false;       // this port set TIOCEXCL
};

}  // namespace kv
