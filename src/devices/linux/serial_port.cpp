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
#include <csignal>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "devices/linux/small_file.h"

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

std::optional<unsigned> com_number(std::string_view com_name) { return com_number_of(com_name); }

// The Spanish reason for an errno value: lower case, no full stop.
std::string errno_reason(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return std::string(kNoPort);
    case ENODEV:
    case ENXIO: return "el dispositivo del puerto no está conectado";
    case EACCES:
    case EPERM:
    case EROFS: return "no hay permiso para usar el puerto";
    case EBUSY:
    case EWOULDBLOCK: return std::string(kBusy);
    case EIO: return "falló la entrada o salida del puerto";
    case ENOTTY: return "no es un puerto serie";
    case EINVAL: return "el puerto no admite esa configuración";
    case ETIMEDOUT: return std::string(kTimedOut);
    case EMFILE:
    case ENFILE: return "hay demasiados archivos abiertos";
    case ENOMEM: return "no hay memoria suficiente";
    default: return fmt::format("error del sistema {}", err);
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
    const int d = hex_digit_value(c);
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
    return !type->empty() && type->find_first_not_of('0') != std::string::npos &&
           type->find_first_not_of("0123456789") == std::string::npos;
  }
  return fs::exists(tty_dir / "device" / "driver", ec);
}

bool is_within(const fs::path& path, const fs::path& root) {
  const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

struct UsbDevice {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool has_serial = false;  // it reports a serial number
};

// The nearest USB device above the tty's device, within sysfs.
std::optional<UsbDevice> usb_device(const fs::path& sysfs_root, const fs::path& tty_dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(sysfs_root, ec);
  if (ec) return std::nullopt;
  fs::path dir = fs::canonical(tty_dir / "device", ec);
  if (ec) return std::nullopt;
  for (int depth = 0; depth < 8 && dir != root && is_within(dir, root); ++depth) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
      const auto vid = read_hex_attribute(dir / "idVendor");
      const auto pid = read_hex_attribute(dir / "idProduct");
      if (!vid || !pid) return std::nullopt;
      const auto serial = read_attribute(dir / "serial");
      return UsbDevice{*vid, *pid, serial && !serial->empty()};
    }
    dir = dir.parent_path();
  }
  return std::nullopt;
}

// udev's names of each node: the links in links_root/by-id and by-path, by
// the node they point at, in name order.
struct UdevNames {
  std::map<std::string, std::vector<std::string>> by_id, by_path;
};

UdevNames udev_names(const fs::path& links_root) {
  UdevNames names;
  const auto read = [&](const char* folder, std::map<std::string, std::vector<std::string>>& into) {
    std::error_code ec;
    for (fs::directory_iterator it(links_root / folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(it->path(), link_ec);
      if (link_ec) continue;
      into[target.filename().string()].push_back(it->path().filename().string());
    }
    for (auto& [node, list] : into) std::ranges::sort(list);
  };
  read("by-id", names.by_id);
  read("by-path", names.by_path);
  return names;
}

// A tty node that may be a port, with what sysfs and udev say about it.
struct TtyNode {
  SerialNode name;
  std::optional<UsbDevice> usb;
};

// The ttyS ports with a UART and every ttyUSB and ttyACM, in directory order.
std::vector<TtyNode> tty_nodes(const SerialEnvironment& env) {
  std::vector<TtyNode> nodes;
  std::error_code ec;
  const fs::path class_dir = env.sysfs_root / "class" / "tty";
  for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string node = it->path().filename().string();
    const auto family = com_family(node);
    if (!family) continue;
    const fs::path tty_dir = class_dir / node;
    if (node.starts_with("ttyS") && (!family->fixed || !has_uart(tty_dir))) continue;
    nodes.push_back({{node, std::nullopt}, usb_device(env.sysfs_root, tty_dir)});
  }
  if (!env.com_numbers) return nodes;
  const UdevNames udev = udev_names(env.links_root);
  for (TtyNode& n : nodes) {
    if (n.name.node.starts_with("ttyS")) continue;
    const auto id = udev.by_id.find(n.name.node);
    const auto path = udev.by_path.find(n.name.node);
    // Adapters without a serial number share by-id names; only the place
    // they are plugged into tells them apart.
    if (n.usb && n.usb->has_serial && id != udev.by_id.end()) {
      n.name.adapter = "by-id/" + id->second.front();
    } else if (path != udev.by_path.end()) {
      n.name.adapter = "by-path/" + path->second.front();
    }
  }
  return nodes;
}

// COM number → node for the ports present: the remembered numbers, or the
// fixed mapping.
std::map<unsigned, std::string> numbered_nodes(const SerialEnvironment& env, const std::vector<TtyNode>& nodes) {
  std::vector<SerialNode> names;
  names.reserve(nodes.size());
  for (const TtyNode& n : nodes) names.push_back(n.name);
  if (env.com_numbers) return env.com_numbers->assign(names);
  std::map<unsigned, std::string> fixed;
  for (const SerialNode& n : names) {
    if (const auto family = com_family(n.node); family && family->fixed)
      fixed.try_emplace(*family->fixed, n.node);
  }
  return fixed;
}

// The node to open for a COM name, and the name its UUCP lock file carries;
// nullopt when there is no such port.
struct PortNode {
  fs::path path;
  std::string lock_name;
};

std::optional<PortNode> port_node(const SerialEnvironment& env, unsigned number) {
  if (!env.overrides.empty()) {
    for (const auto& [name, path] : env.overrides) {
      if (com_number(name) == number) return PortNode{path, path.filename().string()};
    }
    return std::nullopt;
  }
  std::optional<std::string> node;
  if (number <= 32 || !env.com_numbers) {
    node = fixed_node(number);
  } else {
    const auto numbered = numbered_nodes(env, tty_nodes(env));
    if (const auto it = numbered.find(number); it != numbered.end()) node = it->second;
  }
  if (!node) return std::nullopt;
  return PortNode{env.dev_root / *node, *node};
}

// A UUCP lock file for the node that names a live process. The pid is
// written in decimal (HDB style) or, by old programs, as a binary int.
bool has_live_lock(const fs::path& lock_root, std::string_view lock_name) {
  const auto text = read_small_file(lock_root / ("LCK.." + std::string(lock_name)), 64);
  if (!text) return false;
  std::string_view t = *text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n')) t.remove_suffix(1);
  long pid = 0;
  if (!t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string_view::npos) {
    pid = std::stol(std::string(t));
  } else if (text->size() == sizeof(std::int32_t)) {
    std::int32_t binary = 0;
    std::memcpy(&binary, text->data(), sizeof binary);
    pid = binary;
  }
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Another process holding the device open, as far as the descriptors in
// proc_root can be read (other users' are not, unless the agent runs as
// root). This process's own descriptors are left to flock.
bool open_elsewhere(const fs::path& proc_root, dev_t device) {
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator p(proc_root, ec), end; !ec && p != end; p.increment(ec)) {
    const std::string pid = p->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator f(p->path() / "fd", fd_ec), fd_end; !fd_ec && f != fd_end; f.increment(fd_ec)) {
      // Only descriptors of device files are worth a stat.
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(f->path(), link_ec);
      if (link_ec || !target.native().starts_with("/dev/")) continue;
      struct stat st {};
      if (::stat(f->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) return true;
    }
  }
  return false;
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
  const auto family = com_family(node_name);
  if (!family || !family->fixed) return std::nullopt;
  return fmt::format("COM{}", *family->fixed);
}

std::optional<std::string> tty_for_com_name(std::string_view com_name) {
  const auto number = com_number(com_name);
  if (!number) return std::nullopt;
  return fixed_node(*number);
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
    const std::vector<TtyNode> nodes = tty_nodes(env);
    for (const auto& [number, node] : numbered_nodes(env, nodes)) {
      ComPortInfo info{fmt::format("COM{}", number), (env.dev_root / node).string(), {}, {}};
      const auto it = std::ranges::find(nodes, node, [](const TtyNode& n) { return n.name.node; });
      if (it != nodes.end() && it->usb) {
        info.vendor_id = it->usb->vendor_id;
        info.product_id = it->usb->product_id;
      }
      found.emplace(number, std::move(info));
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
  // The mode stays on the terminal while any other descriptor keeps it open.
  if (exclusive_) (void)::ioctl(fd_, TIOCNXCL);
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
  const auto node = port_node(env, *number);
  if (!node) return std::unexpected(open_failure(com_name, kNoPort));

  // flock is advisory: a program that does not take it (a payment terminal,
  // a serial CUPS queue) is found through its UUCP lock or its descriptor.
  struct stat st {};
  if (::stat(node->path.c_str(), &st) != 0) return std::unexpected(open_failure(com_name, errno_reason(errno)));
  if (S_ISCHR(st.st_mode) &&
      (has_live_lock(env.lock_root, node->lock_name) || open_elsewhere(env.proc_root, st.st_rdev))) {
    return std::unexpected(open_failure(com_name, kBusy));
  }

  // O_NONBLOCK so that the open does not wait for a carrier.
  int fd = -1;
  do {
    fd = ::open(node->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(open_failure(com_name, errno_reason(errno)));
  // From here on the port object owns the descriptor; a failure closes it.
  std::unique_ptr<SerialPort> port(new SerialPort(fd, write_timeout));

  // TIOCEXCL does not stop root; a lock on the open file does.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return std::unexpected(open_failure(com_name, err == EWOULDBLOCK ? std::string(kBusy) : errno_reason(err)));
  }
  // Other programs that open the port from now on get EBUSY.
  if (::ioctl(fd, TIOCEXCL) == 0) port->exclusive_ = true;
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
    return std::unexpected(
        SendError::unconfirmed(fmt::format("Falló el envío por {}: {}.", com_name, written.error())));
  }
  return {};
}

}  // namespace kv
