#include "devices/linux/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <system_error>
#include <thread>

namespace kv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kBadName = "el nombre del puerto no es válido";
constexpr std::string_view kNoPort = "el puerto no existe";
constexpr std::string_view kBusy = "el puerto está en uso por otro programa";
constexpr std::string_view kHangUp = "el puerto se desconectó";
constexpr std::string_view kTimedOut = "se agotó el tiempo de espera del puerto";

struct Family {
  std::string_view prefix;
  unsigned first_com;
  unsigned count;
};
// The fixed mapping; see the header.
constexpr Family kFamilies[] = {{"ttyS", 1, 32}, {"ttyUSB", 33, 32}, {"ttyACM", 65, 935}};

// Decimal digits without a leading zero (except "0" itself), at most 4.
std::optional<unsigned> read_index(std::string_view s) {
  if (s.empty() || s.size() > 4 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

std::optional<unsigned> com_number(std::string_view com_name) {
  if (!is_com_port_name(com_name)) return std::nullopt;
  return read_index(com_name.substr(3));
}

// The Spanish reason for an errno value: lower case, no full stop.
std::string errno_reason(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return std::string(kNoPort);
    case ENODEV:
    case ENXIO:
      return "el dispositivo del puerto no está conectado";
    case EACCES:
    case EPERM:
    case EROFS:
      return "no hay permiso para usar el puerto";
    case EBUSY:
    case EWOULDBLOCK:
      return std::string(kBusy);
    case EIO:
      return "falló la entrada o salida del puerto";
    case ENOTTY:
      return "no es un puerto serie";
    case EINVAL:
      return "el puerto no admite esa configuración";
    case ETIMEDOUT:
      return std::string(kTimedOut);
    case EMFILE:
    case ENFILE:
      return "hay demasiados archivos abiertos";
    case ENOMEM:
      return "no hay memoria suficiente";
    default:
      return fmt::format("error del sistema {}", err);
  }
}

// A reason as a sentence of its own.
std::string sentence(std::string_view reason) {
  std::string s(reason);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  s += '.';
  return s;
}

std::string open_failure(std::string_view com_name, std::string_view reason) {
  return fmt::format("No se pudo abrir {}: {}.", com_name, reason);
}

std::optional<speed_t> speed_for(std::uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return std::nullopt;
  }
}

// The first line of a small sysfs file, trimmed; nullopt when unreadable.
std::optional<std::string> read_attribute(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

std::optional<std::uint16_t> read_hex_attribute(const fs::path& path) {
  const auto text = read_attribute(path);
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : *text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + d);
  }
  return value;
}

// A ttyS node exists for every possible 8250 line; only those with a UART
// behind them are ports.
bool has_uart(const fs::path& tty_dir) {
  std::error_code ec;
  if (const auto type = read_attribute(tty_dir / "type")) {
    const auto value = read_index(*type);
    return value && *value != 0;
  }
  return fs::exists(tty_dir / "device" / "driver", ec);
}

bool is_within(const fs::path& path, const fs::path& root) {
  const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// The ids of the nearest USB device above the tty's device, within sysfs.
std::optional<std::pair<std::uint16_t, std::uint16_t>> usb_ids(const fs::path& sysfs_root,
                                                               const fs::path& tty_dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(sysfs_root, ec);
  if (ec) return std::nullopt;
  fs::path dir = fs::canonical(tty_dir / "device", ec);
  if (ec) return std::nullopt;
  for (int depth = 0; depth < 8 && dir != root && is_within(dir, root); ++depth) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
      const auto vid = read_hex_attribute(dir / "idVendor");
      const auto pid = read_hex_attribute(dir / "idProduct");
      if (vid && pid) return std::pair{*vid, *pid};
      return std::nullopt;
    }
    dir = dir.parent_path();
  }
  return std::nullopt;
}

// The node to open for a COM name, built from the mapping or taken from the
// override map; nullopt when there is no such port.
std::optional<fs::path> port_path(const SerialEnvironment& env, unsigned number) {
  const std::string canonical = fmt::format("COM{}", number);
  if (!env.overrides.empty()) {
    for (const auto& [name, path] : env.overrides) {
      if (com_number(name) == number) return path;
    }
    return std::nullopt;
  }
  const auto node = tty_for_com_name(canonical);
  if (!node) return std::nullopt;
  return env.dev_root / *node;
}

// The slave side of a Unix 98 pseudo-terminal (majors 136 to 143).
bool is_pseudo_terminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

// Time left until the deadline, rounded up to whole milliseconds for poll.
int poll_ms(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

}  // namespace

std::optional<std::string> com_name_for_tty(std::string_view node_name) {
  for (const Family& f : kFamilies) {
    if (!node_name.starts_with(f.prefix)) continue;
    const auto index = read_index(node_name.substr(f.prefix.size()));
    if (!index || *index >= f.count) return std::nullopt;
    return fmt::format("COM{}", f.first_com + *index);
  }
  return std::nullopt;
}

std::optional<std::string> tty_for_com_name(std::string_view com_name) {
  const auto number = com_number(com_name);
  if (!number) return std::nullopt;
  for (const Family& f : kFamilies) {
    if (*number >= f.first_com && *number < f.first_com + f.count) {
      return fmt::format("{}{}", f.prefix, *number - f.first_com);
    }
  }
  return std::nullopt;
}

std::vector<ComPortInfo> list_serial_ports(const SerialEnvironment& env) {
  // By COM number; when two override keys name one port in different letter
  // cases, the first in key order stays.
  std::map<unsigned, ComPortInfo> found;
  if (!env.overrides.empty()) {
    for (const auto& [name, path] : env.overrides) {
      const auto number = com_number(name);
      if (!number) continue;
      found.try_emplace(*number, ComPortInfo{fmt::format("COM{}", *number), path.string(), {}, {}});
    }
  } else {
    std::error_code ec;
    const fs::path class_dir = env.sysfs_root / "class" / "tty";
    for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string node = it->path().filename().string();
      const auto com = com_name_for_tty(node);
      if (!com) continue;
      const fs::path tty_dir = class_dir / node;
      if (node.starts_with("ttyS") && !has_uart(tty_dir)) continue;
      ComPortInfo info{*com, (env.dev_root / node).string(), {}, {}};
      if (const auto ids = usb_ids(env.sysfs_root, tty_dir)) {
        info.vendor_id = ids->first;
        info.product_id = ids->second;
      }
      found.try_emplace(*com_number(*com), std::move(info));
    }
  }
  std::vector<ComPortInfo> ports;
  ports.reserve(found.size());
  for (auto& entry : found) ports.push_back(std::move(entry.second));
  return ports;
}

std::expected<termios, std::string> serial_termios(const termios& base, const SerialSettings& settings) {
  const auto speed = speed_for(settings.baud_rate);
  if (!speed) return std::unexpected(fmt::format("el puerto no admite la velocidad {}", settings.baud_rate));
  termios t = base;
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag |= settings.data_bits == 7 ? CS7 : CS8;
  if (settings.parity != Parity::None) t.c_cflag |= PARENB;
  if (settings.parity == Parity::Odd) t.c_cflag |= PARODD;
  if (settings.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  if (settings.parity != Parity::None) t.c_iflag |= INPCK;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, *speed);
  cfsetospeed(&t, *speed);
  return t;
}

// ---------------------------------------------------------------- SerialPort

SerialPort::SerialPort(int fd, milliseconds write_timeout) : fd_(fd), write_timeout_(write_timeout) {}

SerialPort::~SerialPort() {
  // A serial driver's close waits up to 30 s for unsent output to drain.
  if (output_pending_) tcflush(fd_, TCOFLUSH);
  ::close(fd_);
}

std::expected<void, std::string> SerialPort::write_reason(std::span<const std::uint8_t> bytes) {
  output_pending_ = true;
  // A terminal reports room for output long before it has room for a whole
  // chunk, and a blocking write then waits for the rest without a time-out.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno_reason(errno));
  auto result = write_nonblocking(bytes);
  (void)::fcntl(fd_, F_SETFL, flags);
  if (result) output_pending_ = false;
  return result;
}

std::expected<void, std::string> SerialPort::write_nonblocking(std::span<const std::uint8_t> bytes) {
  // The time-out bounds a stall, not the whole transfer: a long job at a low
  // baud rate takes as long as the line needs.
  auto deadline = SteadyClock::now() + write_timeout_;
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, poll_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_reason(errno));
    }
    if (ready == 0) return std::unexpected(std::string(kTimedOut));
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) || !(p.revents & POLLOUT)) {
      return std::unexpected(std::string(kHangUp));
    }
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 4096);
    const ssize_t n = ::write(fd_, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // room was reported but taken back; do not spin
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      return std::unexpected(errno_reason(errno));
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      deadline = SteadyClock::now() + write_timeout_;
    }
  }
  // Wait until the driver has handed everything to the line, as long as the
  // queue keeps shrinking.
  int last = INT_MAX;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTTY || errno == EINVAL) break;  // a line without an output queue
      return std::unexpected(errno_reason(errno));
    }
    if (queued <= 0) break;
    const auto now = SteadyClock::now();
    if (queued < last) {
      last = queued;
      deadline = now + write_timeout_;
    }
    if (now >= deadline) return std::unexpected(std::string(kTimedOut));
    std::this_thread::sleep_for(std::min<nanoseconds>(milliseconds(5), deadline - now));
  }
  return {};
}

std::expected<void, std::string> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  auto written = write_reason(bytes);
  if (!written) return std::unexpected(sentence(written.error()));
  return {};
}

std::expected<std::size_t, std::string> SerialPort::read_timeout(std::span<std::uint8_t> buffer,
                                                                 nanoseconds timeout) {
  if (buffer.empty()) return 0;
  constexpr milliseconds kMax{4'294'967'294LL};
  timeout = std::clamp<nanoseconds>(timeout, milliseconds(1), kMax);
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sentence(errno_reason(errno)));
    }
    if (ready == 0) return 0;
    if (p.revents & POLLIN) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::unexpected(sentence(kHangUp));
      if (errno == EIO) return std::unexpected(sentence(kHangUp));
      if (errno != EINTR && errno != EAGAIN) return std::unexpected(sentence(errno_reason(errno)));
      if (SteadyClock::now() >= deadline) return 0;
      continue;
    }
    return std::unexpected(sentence(kHangUp));  // POLLHUP, POLLERR or POLLNVAL
  }
}

void SerialPort::clear_input() { tcflush(fd_, TCIFLUSH); }

// ---------------------------------------------------------------- opening

std::expected<std::unique_ptr<SerialPort>, std::string> open_serial_device(const SerialEnvironment& env,
                                                                           std::string_view com_name,
                                                                           const SerialSettings& settings,
                                                                           milliseconds write_timeout) {
  const auto number = com_number(com_name);
  if (!number) return std::unexpected(open_failure(com_name, kBadName));
  const auto path = port_path(env, *number);
  if (!path) return std::unexpected(open_failure(com_name, kNoPort));

  // O_NONBLOCK so that the open does not wait for a carrier.
  int fd = -1;
  do {
    fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(open_failure(com_name, errno_reason(errno)));
  // From here on the port object owns the descriptor; a failure closes it.
  std::unique_ptr<SerialPort> port(new SerialPort(fd, write_timeout));

  // TIOCEXCL does not stop root; a lock on the open file does.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return std::unexpected(open_failure(com_name, err == EWOULDBLOCK ? std::string(kBusy) : errno_reason(err)));
  }
  termios base{};
  if (tcgetattr(fd, &base) != 0) return std::unexpected(open_failure(com_name, errno_reason(errno)));
  auto wanted = serial_termios(base, settings);
  if (!wanted) return std::unexpected(open_failure(com_name, wanted.error()));
  if (is_pseudo_terminal(fd)) {
    // A pseudo-terminal carries bytes, not bits: its driver keeps eight data
    // bits without a parity bit, and glibc refuses a setting it adjusted.
    constexpr tcflag_t kBits = CSIZE | PARENB;
    wanted->c_cflag = (wanted->c_cflag & ~kBits) | (base.c_cflag & kBits);
  }
  if (tcsetattr(fd, TCSANOW, &*wanted) != 0) return std::unexpected(open_failure(com_name, errno_reason(errno)));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(open_failure(com_name, errno_reason(errno)));
  }
  // Lines without modem control (pseudo-terminals, some adapters) refuse
  // this; they have no DTR or RTS to clear.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIC, &lines);
  return port;
}

std::expected<std::unique_ptr<ScalePort>, std::string> open_serial_port(const SerialEnvironment& env,
                                                                        std::string_view com_name,
                                                                        const SerialSettings& settings,
                                                                        milliseconds write_timeout) {
  auto port = open_serial_device(env, com_name, settings, write_timeout);
  if (!port) return std::unexpected(std::move(port.error()));
  return std::unique_ptr<ScalePort>(std::move(*port));
}

bool probe_com_port(const SerialEnvironment& env, std::string_view com_name) {
  return open_serial_device(env, com_name, SerialSettings{}, kSerialOpenTimeout).has_value();
}

std::expected<void, SendError> send_raw_serial(const SerialEnvironment& env, std::string_view com_name,
                                               std::span<const std::uint8_t> bytes) {
  auto port = open_serial_device(env, com_name, SerialSettings{}, kSerialSendTimeout);
  if (!port) return std::unexpected(SendError::unconfirmed(std::move(port.error())));
  auto written = (*port)->write_reason(bytes);
  if (!written) {
    return std::unexpected(SendError::unconfirmed(fmt::format("Falló el envío por {}: {}.", com_name, written.error())));
  }
  return {};
}

}  // namespace kv
