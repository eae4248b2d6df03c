/*
 * Tests the Linux serial code from the naming of ports up to sending bytes. The pure parts come
 * first: mapping between tty nodes and COM names, termios settings, and the listing read from a
 * fake sysfs tree. Then a pseudo-terminal stands in for the cable, with the port under test on the
 * slave and the test acting as the device on the master. The last groups cover refused names,
 * ports held by other programs, and COM numbers kept in a file across a simulated reboot. A
 * SerialEnvironment carries the folders and overrides, which lets most cases run without real
 * hardware.
 */
#include "devices/linux/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devices/pty.h"

#include <atomic>
#include <fstream>
#include <numeric>
#include <thread>

#include "support/temp_dir.h"

// POSIX leaves this declaration to the program; posix_spawn below passes it on to the child.
extern char** environ;

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------- mapping

TEST(ComMapping, NodesAndNamesMapBothWays) {
  // The rows are the two ends of each range. ttyS0 to ttyS31 start at COM1, ttyUSB0 to ttyUSB31 at
  // COM33, and ttyACM0 to ttyACM934 at COM65. So ttyUSB31 is 33 + 31 = COM64, and ttyACM934 is 65
  // + 934 = COM999.
  const std::pair<const char*, const char*> table[] = {
      {"ttyS0", "COM1"},     {"ttyS31", "COM32"},  {"ttyUSB0", "COM33"},
      {"ttyUSB31", "COM64"}, {"ttyACM0", "COM65"}, {"ttyACM934", "COM999"},
  };
  for (const auto& [node, com] : table) {
    EXPECT_EQ(com_name_for_tty(node), com) << node;
    EXPECT_EQ(tty_for_com_name(com), node) << com;
  }
  // The name is accepted in lower case too.
  EXPECT_EQ(tty_for_com_name("com33"), "ttyUSB0");
}

TEST(ComMapping, RefusesNamesOutsideTheMapping) {
  // One step past a range must not spill into the next: ttyS32 would become COM33, which belongs
  // to ttyUSB0. A leading zero is refused as well, since ttyS01 would be a second spelling of
  // ttyS1.
  for (const char* node : {"ttyS32", "ttyUSB32", "ttyACM935", "ttyS01", "ttyS", "tty0", "ttyUSB-1", "ttyS1x",
                           "ttyAMA0", "pts/0", "../ttyS0", ""}) {
    EXPECT_EQ(com_name_for_tty(node), std::nullopt) << node;
  }
  // Names holding path pieces must fail here, because the result is used as a node name below the
  // device folder.
  for (const char* com : {"COM0", "COM01", "COM1000", "COMx", "COM", "LPT1", "ttyUSB0", "../ttyUSB0",
                          "COM33/../ttyS0", " COM3", ""}) {
    EXPECT_EQ(tty_for_com_name(com), std::nullopt) << com;
  }
}

// ---------------------------------------------------------------- termios

TEST(SerialTermios, SetsFramingAndClearsFlowControl) {
  struct Case {
    SerialSettings settings;
    tcflag_t size;
    bool parity;
    bool odd;
    bool two_stop;
    speed_t speed;
  };
  const Case cases[] = {
      {{9600, 8, 1, Parity::None}, CS8, false, false, false, B9600},
      {{9600, 7, 1, Parity::Even}, CS7, true, false, false, B9600},
      {{19200, 7, 2, Parity::Odd}, CS7, true, true, true, B19200},
      {{115200, 6, 0, Parity::None}, CS8, false, false, false, B115200},  // other values: 8 and 1
  };
  // The starting settings hold flags that must go away, such as flow control, echo and line
  // editing. If serial_termios merely added flags to what it was given, the checks below would
  // fail.
  termios base{};
  base.c_cflag = CRTSCTS | HUPCL | CS5 | PARODD | CSTOPB;
  base.c_iflag = IXON | IXOFF | IXANY | ICRNL;
  base.c_oflag = OPOST | ONLCR;
  base.c_lflag = ICANON | ECHO | ISIG;
  for (const Case& c : cases) {
    const auto t = serial_termios(base, c.settings);
    ASSERT_TRUE(t) << t.error();
    // The data size is a field of several bits, so it has to be masked out and compared whole;
    // testing for a single bit would confuse sizes.
    EXPECT_EQ(t->c_cflag & CSIZE, c.size);
    EXPECT_EQ((t->c_cflag & PARENB) != 0, c.parity);
    EXPECT_EQ((t->c_iflag & INPCK) != 0, c.parity);
    // The base has PARODD set, so the rows without odd parity also prove that it gets cleared.
    EXPECT_EQ((t->c_cflag & PARODD) != 0, c.odd);
    EXPECT_EQ((t->c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ(cfgetospeed(&*t), c.speed);
    EXPECT_EQ(cfgetispeed(&*t), c.speed);
    // With HUPCL left on, closing the port would drop the modem control lines, which some devices
    // take as a reset.
    EXPECT_EQ(t->c_cflag & (CRTSCTS | HUPCL), 0u);
    // CLOCAL makes the port ignore the modem status lines, and CREAD turns the receiver on.
    EXPECT_EQ(t->c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t->c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
    EXPECT_EQ(t->c_oflag & OPOST, 0u);
    EXPECT_EQ(t->c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t->c_cc[VMIN], 1);
    EXPECT_EQ(t->c_cc[VTIME], 0);
  }
  // Linux termios has no constant for 14400 baud, so the speed is reported as an error and not
  // rounded to a neighbour.
  EXPECT_EQ(serial_termios(base, {14400, 8, 1, Parity::None}).error(), "el puerto no admite la velocidad 14400");
}

// ---------------------------------------------------------------- sysfs listing

class FakeSysfs {
 public:
  // add_tty puts its links in this folder, so it has to exist before the first call. With no tty
  // added, it is a valid but empty listing.
  FakeSysfs() { fs::create_directories(root() / "class" / "tty"); }
  [[nodiscard]] fs::path root() const { return dir_ / "sys"; }

  // A tty whose device sits at devices/<device_rel>; attributes go in the tty's folder.
  fs::path add_tty(const std::string& node, const std::string& device_rel) {
    const fs::path device = root() / "devices" / device_rel;
    // Builds the shape sysfs has: the tty's real folder lies below its device, a "device" link
    // leads back up, and class/tty holds a link to the folder. The links are relative to the
    // folder that contains them, so "device" is "../..".
    const fs::path tty = device / "tty" / node;
    fs::create_directories(tty);
    fs::create_directory_symlink(fs::relative(device, tty), tty / "device");
    fs::create_directory_symlink(fs::relative(tty, root() / "class" / "tty"), root() / "class" / "tty" / node);
    return tty;
  }
  // Creates missing parent folders first, because an ofstream does not create them and would fail
  // silently.
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

 private:
  test::TempDir dir_;
};

TEST(SerialListing, ReadsPortsAndUsbIdsFromSysfs) {
  FakeSysfs sys;
  const std::string usb = "pci0000:00/0000:00:14.0/usb1";
  // The USB ids belong to the adapter's folder 1-2, two levels above this tty's device. For
  // ttyACM0 below they are one level above, so the search for them has to climb and cannot assume
  // a fixed depth.
  sys.add_tty("ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0");
  sys.write(sys.root() / "devices" / usb / "1-2" / "idVendor", "0403\n");
  sys.write(sys.root() / "devices" / usb / "1-2" / "idProduct", "6001\n");
  sys.add_tty("ttyACM0", usb + "/1-3/1-3:1.0");
  sys.write(sys.root() / "devices" / usb / "1-3" / "idVendor", "2341\n");
  sys.write(sys.root() / "devices" / usb / "1-3" / "idProduct", "0043\n");
  // A UART on the board, and two placeholder lines without one.
  sys.write(sys.add_tty("ttyS0", "pnp0/00:05") / "type", "4\n");
  // Both ttyS1, with type 0, and ttyS2, with no type file, must be missing from the result.
  sys.write(sys.add_tty("ttyS1", "platform/serial8250") / "type", "0\n");
  sys.add_tty("ttyS2", "platform/serial8250");
  // Not serial ports of the mapping.
  sys.add_tty("tty0", "virtual/tty");
  // A real USB adapter, but number 40 is past ttyUSB31 and so has no COM name.
  sys.add_tty("ttyUSB40", usb + "/1-4/1-4:1.0/ttyUSB40");

  SerialEnvironment env{.sysfs_root = sys.root(), .dev_root = "/dev", .overrides = {}};
  // The ids are read as hexadecimal, so "0403" with its newline becomes 0x0403. The comparison
  // also fixes the order of the list.
  const std::vector<ComPortInfo> expected = {
      {"COM1", "/dev/ttyS0", std::nullopt, std::nullopt},
      {"COM33", "/dev/ttyUSB0", 0x0403, 0x6001},
      {"COM65", "/dev/ttyACM0", 0x2341, 0x0043},
  };
  EXPECT_EQ(list_serial_ports(env), expected);
}

TEST(SerialListing, EmptyWithoutSysfsAndOverridesAloneWhenGiven) {
  test::TempDir dir;
  // A sysfs folder that does not exist gives an empty list, not an error.
  SerialEnvironment env{.sysfs_root = dir / "missing", .dev_root = "/dev", .overrides = {}};
  EXPECT_TRUE(list_serial_ports(env).empty());

  env.sysfs_root = "/sys";
  // Once overrides are given, the ports of the real /sys no longer count. The result is sorted by
  // name, com3 gives way to COM3 as the same port, and LPT1 is dropped because it is no COM name.
  env.overrides = {{"COM7", "/tmp/b"}, {"COM3", "/tmp/a"}, {"com3", "/tmp/c"}, {"LPT1", "/tmp/d"}};
  const std::vector<ComPortInfo> expected = {{"COM3", "/tmp/a", std::nullopt, std::nullopt},
                                             {"COM7", "/tmp/b", std::nullopt, std::nullopt}};
  EXPECT_EQ(list_serial_ports(env), expected);
}

// ---------------------------------------------------------------- pseudo-terminals

// A pseudo-terminal pair; the port under test opens the slave by its path,
// the test plays the device on the master side.
using test::Pty;

// GoogleTest builds a new fixture for each test, so every case has its own terminal pair, reached
// under the name COM33.
class SerialPty : public ::testing::Test {
 protected:
  SerialPty() { env_.overrides["COM33"] = pty_.path(); }

  std::unique_ptr<SerialPort> open(const SerialSettings& settings = {},
                                   std::chrono::milliseconds timeout = 200ms) {
    auto port = open_serial_device(env_, "COM33", settings, timeout);
    // The message is evaluated just when the check fails, which matters because error() may not be
    // called on a result that holds a port. The check does not end the test, so callers have to
    // assert on the pointer they get.
    EXPECT_TRUE(port) << port.error();
    return port ? std::move(*port) : nullptr;
  }

  Pty pty_;
  SerialEnvironment env_;
};

std::vector<std::uint8_t> all_byte_values() {
  std::vector<std::uint8_t> bytes(256);
  // The values run from 0 to 255. The last increment wraps to 0, but that value is never stored.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// The set includes the bytes a terminal normally acts on, such as Ctrl-C, carriage return, line
// feed and the XON/XOFF pair, so leftover line processing in either direction breaks the
// comparison.
TEST_F(SerialPty, CarriesEveryByteValueUnchangedBothWays) {
  auto port = open();
  ASSERT_TRUE(port);
  const auto bytes = all_byte_values();
  ASSERT_TRUE(port->write_all(bytes));
  EXPECT_EQ(pty_.receive(bytes.size()), bytes);

  pty_.send(bytes);
  std::vector<std::uint8_t> got;
  std::uint8_t buf[64];
  // The 64-byte buffer forces at least four reads for the 256 bytes. A time-out yields 0 bytes
  // without an error, so the check on the count is what keeps this loop from running on when data
  // is lost.
  while (got.size() < bytes.size()) {
    const auto n = port->read_timeout(buf, 1s);
    ASSERT_TRUE(n) << n.error();
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, bytes);
}

TEST_F(SerialPty, SetsThePortUpAsAsked) {
  auto port = open({19200, 7, 2, Parity::Even});
  ASSERT_TRUE(port);
  termios t{};
  ASSERT_EQ(tcgetattr(port->native_handle(), &t), 0);
  // A pseudo-terminal keeps no data bits or parity; those are checked on
  // serial_termios above.
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & (CRTSCTS | HUPCL), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // Reads and writes on the open port use a blocking descriptor, even if it was opened without
  // blocking.
  EXPECT_EQ(::fcntl(port->native_handle(), F_GETFL) & O_NONBLOCK, 0);
  // Without this flag, programs started by this process would inherit the port and keep it open.
  EXPECT_NE(::fcntl(port->native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  // Exclusive while open, and no longer once closed.
  const auto exclusive = [](int fd) {
    // Starts at a value that is neither answer, so a failed ioctl cannot pass for one.
    int on = -1;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &on), 0);
    return on;
  };
  // Exclusive mode belongs to the terminal, not to a descriptor, and the pair keeps its own slave
  // descriptor open. The mode would therefore outlive the port if closing did not clear it. The
  // flag itself is read because a privileged process can open an exclusive terminal anyway.
  EXPECT_EQ(exclusive(port->native_handle()), 1);
  port.reset();
  const int again = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(exclusive(again), 0);
  ::close(again);
}

TEST_F(SerialPty, ReadTimeOutGivesNoBytesAfterAboutTheTimeAsked) {
  auto port = open();
  ASSERT_TRUE(port);
  std::uint8_t buf[16];
  auto start = SteadyClock::now();
  // Silence is a success with 0 bytes. The bounds below are wide, 100 to 1000 ms for 200 ms asked,
  // to allow for a busy machine.
  EXPECT_EQ(port->read_timeout(buf, 200ms), 0u);
  auto elapsed = SteadyClock::now() - start;
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LE(elapsed, 1000ms);

  // A time-out of 0 still waits (1 ms) and is not a failure.
  start = SteadyClock::now();
  EXPECT_EQ(port->read_timeout(buf, 0ns), 0u);
  EXPECT_LE(SteadyClock::now() - start, 1000ms);

  const std::uint8_t late[] = {'1', '2'};
  pty_.send(late);
  // Earlier time-outs leave the port usable, and a read returns what has arrived without waiting
  // for the buffer to fill.
  EXPECT_EQ(port->read_timeout(buf, 1s), 2u);
}

TEST_F(SerialPty, ClearInputDropsWhatWaits) {
  auto port = open();
  ASSERT_TRUE(port);
  const std::uint8_t stale[] = {'o', 'l', 'd'};
  pty_.send(stale);
  pollfd arrived{port->native_handle(), POLLIN, 0};
  // Without this wait, clear_input could run before the bytes arrive, and the read below would
  // then find them.
  ASSERT_EQ(::poll(&arrived, 1, 2000), 1);  // the bytes crossed the pair
  port->clear_input();
  std::uint8_t buf[16];
  EXPECT_EQ(port->read_timeout(buf, 50ms), 0u);
}

TEST_F(SerialPty, HangUpIsAFailureNotSilence) {
  auto port = open();
  ASSERT_TRUE(port);
  // Closing the master hangs up the slave. The read must tell this apart from a time-out, which
  // also brings no bytes, or a caller would go on polling a port that is gone.
  pty_.close_master();
  std::uint8_t buf[16];
  EXPECT_EQ(port->read_timeout(buf, 2s).error(), "El puerto se desconectó.");
  const std::uint8_t bytes[] = {'x'};
  EXPECT_EQ(port->write_all(bytes).error(), "El puerto se desconectó.");
}

TEST_F(SerialPty, SecondOpenIsRefusedUntilTheFirstCloses) {
  auto port = open();
  ASSERT_TRUE(port);
  // The port is refused even within the same process. The message repeats the name as the caller
  // typed it, so com33 stays in lower case below.
  EXPECT_EQ(open_serial_port(env_, "COM33", {}).error(),
            "No se pudo abrir COM33: el puerto está en uso por otro programa.");
  EXPECT_EQ(open_serial_port(env_, "com33", {}).error(),
            "No se pudo abrir com33: el puerto está en uso por otro programa.");
  EXPECT_FALSE(probe_com_port(env_, "COM33"));
  const std::uint8_t bytes[] = {'x'};
  // A send that cannot open its port is reported as unconfirmed, with the text of the open error
  // inside.
  EXPECT_EQ(send_raw_serial(env_, "COM33", bytes).error(),
            SendError::unconfirmed("No se pudo abrir COM33: el puerto está en uso por otro programa."));
  // Destroying the port object releases it; no separate close call is needed.
  port.reset();
  EXPECT_TRUE(probe_com_port(env_, "COM33"));
}

TEST_F(SerialPty, WriteThatStallsFailsAfterTheTimeOut) {
  auto port = open({}, 200ms);
  ASSERT_TRUE(port);
  // Nobody reads the far end, so the pair's buffers fill and the write stalls.
  const std::vector<std::uint8_t> big(4 << 20, 'x');
  const auto start = SteadyClock::now();
  EXPECT_EQ(port->write_all(big).error(), "Se agotó el tiempo de espera del puerto.");
  // A loose upper bound: the point is that the write ends by itself, although 4 MiB can never fit.
  EXPECT_LE(SteadyClock::now() - start, 5s);
  port.reset();  // unsent output is discarded; closing does not wait
}

TEST_F(SerialPty, SlowDeviceGetsALongWriteThatKeepsMoving) {
  // The time-out limits a stall, not the whole write. The device takes at most 16 KiB after each
  // 30 ms sleep, so 128 KiB needs at least eight rounds, and write_all has to carry on through the
  // pauses.
  auto port = open({}, 300ms);
  ASSERT_TRUE(port);
  std::vector<std::uint8_t> data(128 << 10);
  // Steps of 7 modulo 256 pass through all 256 byte values before repeating, so a small shift in
  // the data shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> got;
  std::thread device([&] {
    std::uint8_t buf[16 << 10];
    // Bounds the thread, so that the join below returns even if the bytes never come.
    const auto give_up = SteadyClock::now() + 20s;
    while (got.size() < data.size() && SteadyClock::now() < give_up) {
      std::this_thread::sleep_for(30ms);
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = ::read(pty_.master(), buf, sizeof buf);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
  });
  const auto written = port->write_all(data);
  // The join comes before the checks for two reasons: got belongs to the device thread until then,
  // and leaving the test with the thread unjoined would end the whole program.
  device.join();
  EXPECT_TRUE(written) << written.error();
  EXPECT_EQ(got, data);
}

TEST_F(SerialPty, SendRawDeliversExactBytes) {
  // Printer commands mixed with text. The line feed, the carriage return, 0x11, 0x13 and the final
  // zero are the bytes that output processing, flow control or string handling would change or cut
  // off.
  const std::uint8_t bytes[] = {0x1B, 0x40, 'H', 'o', 'l', 'a', 0x0A, 0x0D, 0x11, 0x13, 0x1D, 0x56, 0x00};
  ASSERT_TRUE(send_raw_serial(env_, "COM33", bytes));
  // Read after the send has closed its port, so this also shows that closing after a successful
  // write does not throw the bytes away.
  EXPECT_EQ(pty_.receive(sizeof bytes), std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  // The send closed its port.
  EXPECT_TRUE(probe_com_port(env_, "COM33"));
}

// ---------------------------------------------------------------- opening

TEST(SerialOpen, OnlyMappedNamesReachTheFileSystem) {
  Pty pty;
  test::TempDir dev;
  // Every node here leads to a working terminal, so any name used as a
  // path would open.
  for (const char* node : {"ttyUSB0", "COM0", "COMx", "COM33x"}) fs::create_symlink(pty.path(), dev / node);
  // Without overrides, names go through the fixed mapping and are looked up below the temporary
  // folder.
  SerialEnvironment env{.sysfs_root = "/sys", .dev_root = dev.path(), .overrides = {}};
  for (const char* name :
       {"ttyUSB0", "COM0", "COM01", "COM1000", "COMx", "COM33x", "../ttyUSB0", "COM33/../ttyUSB0", ""}) {
    // The names ttyUSB0, COM0, COMx and COM33x do exist as nodes, so the refusal comes from the
    // name itself and not from a missing file.
    EXPECT_EQ(open_serial_port(env, name, {}).error(),
              fmt::format("No se pudo abrir {}: el nombre del puerto no es válido.", name));
  }
  // The lower-case name maps to ttyUSB0, whose link leads to the terminal, so the mapping is the
  // one way in.
  auto port = open_serial_port(env, "com33", {});
  ASSERT_TRUE(port) << port.error();
  const std::uint8_t bytes[] = {'o', 'k'};
  ASSERT_TRUE((*port)->write_all(bytes));
  EXPECT_EQ(pty.receive(2), std::vector<std::uint8_t>({'o', 'k'}));
}

TEST(SerialOpen, MissingPortsAndOtherFilesAreRefused) {
  test::TempDir dir;
  SerialEnvironment env{.sysfs_root = "/sys", .dev_root = dir.path(), .overrides = {}};
  // The name is valid here but its node is missing, which gives a different message from an
  // invalid name.
  EXPECT_EQ(open_serial_port(env, "COM3", {}).error(), "No se pudo abrir COM3: el puerto no existe.");
  const std::uint8_t bytes[] = {'x'};
  EXPECT_EQ(send_raw_serial(env, "COM9", bytes).error(),
            SendError::unconfirmed("No se pudo abrir COM9: el puerto no existe."));
  EXPECT_FALSE(probe_com_port(env, "COM3"));

  std::ofstream(dir / "plain") << "x";
  env.overrides = {{"COM7", dir / "plain"}};
  EXPECT_EQ(open_serial_port(env, "COM3", {}).error(), "No se pudo abrir COM3: el puerto no existe.");
  // An existing file is not enough: a plain file opens like any other but is no terminal, so it is
  // refused.
  EXPECT_EQ(open_serial_port(env, "COM7", {}).error(), "No se pudo abrir COM7: no es un puerto serie.");
}

// ---------------------------------------------------------------- sharing

constexpr const char* kInUse = "No se pudo abrir COM33: el puerto está en uso por otro programa.";

// COM33 is <dev>/ttyUSB0, a link to a pseudo-terminal; the lock folder and
// the process table are fakes unless a case says otherwise.
class SerialSharing : public ::testing::Test {
 protected:
  // The empty lock and process folders mean that nobody else uses the port until a case puts
  // something there. They also keep programs on the test machine from affecting the result.
  SerialSharing() {
    fs::create_symlink(pty_.path(), dev_ / "ttyUSB0");
    env_ = {.sysfs_root = "/sys", .dev_root = dev_.path(), .lock_root = locks_.path(), .proc_root = proc_.path()};
  }
  // Hands back the error as well, unlike the helper in SerialPty, because these tests compare it.
  std::expected<std::unique_ptr<ScalePort>, std::string> open() { return open_serial_port(env_, "COM33", {}); }

  test::Pty pty_;
  test::TempDir dev_, locks_, proc_;
  SerialEnvironment env_;
};

TEST_F(SerialSharing, ALiveUucpLockMeansInUse) {
  const std::int32_t self = ::getpid();
  // Lock files come in two forms: the pid as text, padded to ten characters and ended by a
  // newline, or as the raw bytes of a 32-bit integer. Both are tried with this process's own pid,
  // which is certain to be alive.
  const std::string binary(reinterpret_cast<const char*>(&self), sizeof self);
  struct Case {
    const char* what;
    std::optional<std::string> lock;  // none: no lock file
    bool in_use;
  };
  // Just a lock whose process is alive blocks the port. 4194305 lies above Linux's pid limit of
  // 4194304, so it stands for a lock left behind by a program that has ended.
  const Case cases[] = {
      {"no lock file", std::nullopt, false},
      {"decimal pid of a live process", fmt::format("{:>10}\n", self), true},
      {"binary pid of a live process", binary, true},
      {"pid that no process can have", "4194305\n", false},
      {"no pid in it", "modem\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the lock of the previous case, and does nothing if there is none. The lock is named
    // after the node ttyUSB0, not after the terminal the link leads to.
    fs::remove(locks_ / "LCK..ttyUSB0");
    if (c.lock) std::ofstream(locks_ / "LCK..ttyUSB0", std::ios::binary) << *c.lock;
    // The port lives for one round of the loop, so it is closed again before the next case opens
    // it.
    auto port = open();
    if (c.in_use) {
      EXPECT_EQ(port, std::unexpected(std::string(kInUse)));
    } else {
      EXPECT_TRUE(port) << port.error();
    }
  }
}

TEST_F(SerialSharing, ADescriptorOfAnotherProcessMeansInUse) {
  struct Case {
    std::string pid;
    std::string target;
    bool in_use;
  };
  // Each row makes a folder like /proc/<pid>/fd with one descriptor in it. The fixture's terminal
  // pair really does hold the slave open in this process, so counting the process's own
  // descriptors would make the port look busy at all times.
  const Case cases[] = {
      {"4242", pty_.path(), true},
      {std::to_string(::getpid()), pty_.path(), false},  // this process's own are left to flock
      {"4242", "/dev/null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid + " → " + c.target);
    fs::remove_all(proc_ / c.pid);
    fs::create_directories(proc_ / c.pid / "fd");
    fs::create_symlink(c.target, proc_ / c.pid / "fd" / "3");
    auto port = open();
    if (c.in_use) {
      EXPECT_EQ(port, std::unexpected(std::string(kInUse)));
    } else {
      EXPECT_TRUE(port) << port.error();
    }
    // Left in place, pid 4242 would still appear to hold the terminal in a later case.
    fs::remove_all(proc_ / c.pid);
  }

  // The same through the real process table, with a program that holds the
  // port open without any lock.
  env_.proc_root = "/proc";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the terminal as its standard input before the program starts, so sleep holds
  // the port without knowing it and takes no lock.
  posix_spawn_file_actions_addopen(&actions, 0, pty_.path().c_str(), O_RDONLY | O_NOCTTY, 0);
  char program[] = "/bin/sleep";
  // Long enough for the check, yet the holder ends by itself if the test stops before killing it.
  char seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  pid_t holder = 0;
  ASSERT_EQ(posix_spawn(&holder, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(open(), std::unexpected(std::string(kInUse)));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // waitpid has returned by now, so the child has ended, its descriptor is closed and the port is
  // free again.
  EXPECT_TRUE(open());
}

// ---------------------------------------------------------------- COM numbers

// A PC with three USB serial adapters: an FTDI with a serial number, and
// two CH340 without one, in USB ports 3 and 4. The CH340s share one by-id
// name, whose link udev points at whichever it saw last.
class ThreeAdapters {
 public:
  // One boot: the kernel's node for each adapter, and the node the shared
  // by-id link points at. The FTDI's node leads to the given terminal.
  ThreeAdapters(const std::string& ftdi_node, const std::string& port3_node, const std::string& port4_node,
                const std::string& shared_by_id_node, const test::Pty& ftdi) {
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    // The adapters sit at USB ports 2, 3 and 4 in every boot; just the node names change. Those
    // ports are what the by-path links below are named after.
    add(ftdi_node, hub + "/1-2", "0403", "6001", "A50285BI");
    add(port3_node, hub + "/1-3", "1a86", "7523", std::nullopt);
    add(port4_node, hub + "/1-4", "1a86", "7523", std::nullopt);
    link("by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", ftdi_node);
    link("by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", ftdi_node);
    link("by-path/pci-0000:00:14.0-usb-0:3:1.0-port0", port3_node);
    link("by-path/pci-0000:00:14.0-usb-0:4:1.0-port0", port4_node);
    link("by-id/usb-1a86_USB_Serial-if00-port0", shared_by_id_node);
    fs::create_directories(dir_ / "dev");
    // The FTDI's node alone gets an entry in the device folder; the CH340s can be listed but not
    // opened.
    fs::create_symlink(ftdi.path(), dir_ / "dev" / ftdi_node);
  }
  // Sets no overrides, so the listing reads the fake sysfs tree, and the numbers come from the
  // given ComNumbers together with the links.
  [[nodiscard]] SerialEnvironment env(std::shared_ptr<ComNumbers> numbers) const {
    return {.sysfs_root = sys_.root(),
            .dev_root = dir_ / "dev",
            .links_root = dir_ / "serial",
            .com_numbers = std::move(numbers)};
  }
  [[nodiscard]] std::string dev(const std::string& node) const { return (dir_ / "dev" / node).string(); }

 private:
  void add(const std::string& node, const std::string& usb, const std::string& vid, const std::string& pid,
           const std::optional<std::string>& serial) {
    // Appends the interface folder to the adapter's path: usb1/1-2 gives usb1/1-2/1-2:1.0/ttyUSB0.
    sys_.add_tty(node, usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1.0/" + node);
    sys_.write(sys_.root() / "devices" / usb / "idVendor", vid + "\n");
    sys_.write(sys_.root() / "devices" / usb / "idProduct", pid + "\n");
    if (serial) sys_.write(sys_.root() / "devices" / usb / "serial", *serial + "\n");
  }
  void link(const std::string& name, const std::string& node) {
    fs::create_directories((dir_ / "serial" / name).parent_path());
    // The target has the form udev writes, "../../ttyUSB0". The fake nodes live under dev, so the
    // link does not lead to one, and what counts is the node name at its end.
    fs::create_symlink("../../" + node, dir_ / "serial" / name);
  }

  FakeSysfs sys_;
  test::TempDir dir_;
};

TEST(ComNumbersOnDisk, ANumberFollowsItsAdapterWhenTheKernelSwapsThem) {
  using Ports = std::map<std::string, std::string>;
  test::Pty ftdi;
  test::TempDir data;
  const auto ports = [](const SerialEnvironment& env) {
    Ports out;
    for (const ComPortInfo& p : list_serial_ports(env)) out[p.port_name] = p.path;
    return out;
  };
  // Opens COM33 and sends two bytes, then looks whether they came out of the given terminal. The
  // answer is "ok", "elsewhere" or an error text, so a failed comparison says what went wrong.
  const auto com33_reaches = [](const SerialEnvironment& env, const test::Pty& pty) {
    auto port = open_serial_port(env, "COM33", {});
    if (!port) return port.error();
    const std::uint8_t bytes[] = {'o', 'k'};
    if (!(*port)->write_all(bytes)) return std::string("write failed");
    return pty.receive(2) == std::vector<std::uint8_t>{'o', 'k'} ? std::string("ok") : std::string("elsewhere");
  };

  const ThreeAdapters first("ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB2", ftdi);
  const auto first_env = first.env(std::make_shared<ComNumbers>(data / "com-ports.json"));
  // With nothing saved yet, the numbers match the fixed mapping: ttyUSB0 is COM33, ttyUSB1 is
  // COM34 and ttyUSB2 is COM35.
  EXPECT_EQ(
      ports(first_env),
      (Ports{{"COM33", first.dev("ttyUSB0")}, {"COM34", first.dev("ttyUSB1")}, {"COM35", first.dev("ttyUSB2")}}));
  EXPECT_EQ(com33_reaches(first_env, ftdi), "ok");

  // After a reboot the kernel found them in another order, and udev's shared
  // link went to the other CH340; the agent starts afresh from its data folder.
  const ThreeAdapters second("ttyUSB2", "ttyUSB0", "ttyUSB1", "ttyUSB0", ftdi);
  // A new ComNumbers on the same file, so what it knows of the first boot can come just from disk.
  const auto second_env = second.env(std::make_shared<ComNumbers>(data / "com-ports.json"));
  // COM33 follows the FTDI from ttyUSB0 to ttyUSB2, and COM34 stays with the CH340 in USB port 3,
  // now ttyUSB0. The shared by-id link pointed at port 4 before and points at port 3 now, so
  // numbering by that link would have moved COM35 to the wrong adapter.
  EXPECT_EQ(ports(second_env), (Ports{{"COM33", second.dev("ttyUSB2")},
                                      {"COM34", second.dev("ttyUSB0")},
                                      {"COM35", second.dev("ttyUSB1")}}));
  EXPECT_EQ(com33_reaches(second_env, ftdi), "ok");

  // Without udev's links the fixed mapping holds.
  auto no_udev = second.env(std::make_shared<ComNumbers>(data / "other.json"));
  // A new file and no links leave nothing to recognise an adapter by, so COM33 is simply ttyUSB0
  // again, although a CH340 sits there in this boot.
  no_udev.links_root = data / "missing";
  EXPECT_EQ(ports(no_udev), (Ports{{"COM33", second.dev("ttyUSB0")},
                                   {"COM34", second.dev("ttyUSB1")},
                                   {"COM35", second.dev("ttyUSB2")}}));
}

}  // namespace
}  // namespace kv
