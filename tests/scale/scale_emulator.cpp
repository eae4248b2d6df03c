/*
 * Plays a serial scale from a background thread that does the reading and writing on the
 * pseudo-terminal's master. run() polls, records what arrives and hands it byte by byte to
 * answer(), while speak() sends lines nobody asked for; both check the port's settings first and
 * write through send(). Other threads share the frame and the received bytes with it under one
 * mutex, and key presses and the stop request through atomics. The descriptor has to stay open
 * until the destructor has joined the thread.
 */
#include "scale/scale_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace kv::test {
namespace {

constexpr char kStx = 0x02, kEtx = 0x03, kEnq = 0x05, kAck = 0x06, kDc1 = 0x11;

std::optional<std::uint32_t> baud_of(speed_t speed) {
  switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return std::nullopt;
  }
}

}  // namespace

// `frame_` copies from `options_`, not from the moved-from parameter, which works because
// `options_` is declared first. The thread starts last, once everything run() reads is set.
ScaleEmulator::ScaleEmulator(int master_fd, Options options)
    : master_(master_fd), options_(std::move(options)), frame_(options_.frame) {
  // A line that nobody reads loses bytes; it never blocks the scale.
  const int flags = ::fcntl(master_, F_GETFL);
  // The flag belongs to the open file description, so the caller's descriptor turns non-blocking
  // too.
  if (flags >= 0) (void)::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

ScaleEmulator::~ScaleEmulator() {
  stop_ = true;
  thread_.join();
}

void ScaleEmulator::set_frame(std::string frame) {
  std::lock_guard lock(mu_);
  frame_ = std::move(frame);
}

std::string ScaleEmulator::frame() const {
  std::lock_guard lock(mu_);
  return frame_;
}

void ScaleEmulator::press_print() { ++presses_; }

std::vector<std::uint8_t> ScaleEmulator::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool ScaleEmulator::port_set_to(const SerialSettings& s) const {
  // On the master, the terminal calls reach the slave's settings.
  termios t{};
  if (tcgetattr(master_, &t) != 0) return false;
  // The pseudo-terminal keeps no data bits or parity bit of its own, but the
  // serial layer's parity check (INPCK) and odd flag stay.
  const Parity parity = !(t.c_iflag & INPCK) ? Parity::None : (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
  const bool two_stop = (t.c_cflag & CSTOPB) != 0;
  // An unlisted speed gives nullopt, which equals no baud rate, so the answer is then false. Data
  // bits are not compared.
  return baud_of(cfgetospeed(&t)) == s.baud_rate && parity == s.parity && two_stop == (s.stop_bits == 2);
}

bool ScaleEmulator::settings_match() const { return !options_.only_at || port_set_to(*options_.only_at); }

void ScaleEmulator::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // full or gone: the rest is lost
    }
  }
}

void ScaleEmulator::speak() {
  const std::string line = frame();
  if (settings_match()) {
    send(line + "\r\n");
    return;
  }
  std::string garbled;
  // '0' (0x30) goes out as 0xB0, for example, and no CR LF follows.
  for (char c : line) garbled += static_cast<char>(static_cast<unsigned char>(c) | 0x80);
  send(garbled);
}

void ScaleEmulator::answer(std::uint8_t byte) {
  if (!settings_match()) return;
  switch (options_.protocol) {
    case ScaleProtocol::Toledo8217:
      if (byte == 'W') send(kStx + frame() + '\r');
      break;
    case ScaleProtocol::CasPd2:
      if (byte == kEnq && options_.acknowledges) send(std::string(1, kAck));
      if (byte == kDc1) send(kStx + frame() + kEtx);
      break;
    case ScaleProtocol::CommandP:
      if (byte == 'P') send(frame() + "\r\n");
      break;
    default: break;
  }
}

void ScaleEmulator::run() {
  using Clock = std::chrono::steady_clock;
  auto next_line = Clock::now();
  const bool streams = options_.protocol == ScaleProtocol::Continuous;
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (streams && options_.period.count() == 0) p.events |= POLLOUT;
    (void)::poll(&p, 1, 5);
    if (p.revents & POLLHUP) {
      // No slave is open: nothing can arrive, and poll would not wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (p.revents & POLLIN) {
      std::uint8_t buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        {
          // Bytes are recorded before they are answered, so a test that has read the answer finds
          // its request in received().
          std::lock_guard lock(mu_);
          received_.insert(received_.end(), buf, buf + n);
        }
        for (ssize_t i = 0; i < n; ++i) answer(buf[i]);
      }
    }
    if (streams && Clock::now() >= next_line) {
      speak();
      // Due times keep a fixed step, but a late turn does not cause a burst: with a 50 ms period,
      // a line due at 100 and sent at 180 makes the next one due at 180, not 150.
      next_line += options_.period;
      if (next_line < Clock::now()) next_line = Clock::now();
    }
    if (options_.protocol == ScaleProtocol::PrintKey) {
      // Taking the whole count at once gives one line per press; a press made during the loop
      // waits for the next turn.
      for (int pressed = presses_.exchange(0); pressed > 0; --pressed) speak();
    }
  }
}

}  // namespace kv::test
