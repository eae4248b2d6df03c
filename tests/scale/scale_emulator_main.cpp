// veveruv-scale-emulator: a serial scale on a pseudo-terminal, for tests of
// the whole program, which put its path behind a COM name with
// KAVRI_VEVERUV_SERIAL_PORTS.
//
//   veveruv-scale-emulator PROTOCOL FRAME [--period-ms N] [--only-at BAUD,BITS,PARITY,STOP] [--no-ack]
//
// It prints the slave's path on the first line of its output, then reads
// commands from its input, one a line: "print" presses the PRINT key,
// "frame TEXT" changes what the scale sends. It ends when its input ends.
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "scale/scale_emulator.h"

namespace {

int usage() {
  std::cerr << "uso: veveruv-scale-emulator PROTOCOLO TRAMA [--period-ms N] [--only-at BAUD,BITS,PARIDAD,STOP] "
               "[--no-ack]\n";
  return 2;
}

std::optional<kv::ScaleProtocol> protocol_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kv::kScaleProtocolNames); ++i) {
    if (kv::kScaleProtocolNames[i] == name) return static_cast<kv::ScaleProtocol>(i);
  }
  return std::nullopt;
}

std::optional<kv::SerialSettings> settings_named(const std::string& text) {
  unsigned baud = 0, bits = 0, stop = 0;
  char parity[8] = {};
  if (std::sscanf(text.c_str(), "%u,%u,%7[a-z],%u", &baud, &bits, parity, &stop) != 4) return std::nullopt;
  kv::SerialSettings s{.baud_rate = baud,
                       .data_bits = static_cast<std::uint8_t>(bits),
                       .stop_bits = static_cast<std::uint8_t>(stop)};
  const std::string_view p = parity;
  if (p == "none") s.parity = kv::Parity::None;
  else if (p == "even") s.parity = kv::Parity::Even;
  else if (p == "odd") s.parity = kv::Parity::Odd;
  else return std::nullopt;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const auto protocol = protocol_named(argv[1]);
  if (!protocol) return usage();
  kv::test::ScaleEmulator::Options options{.protocol = *protocol, .frame = argv[2]};
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-ack") {
      options.acknowledges = false;
    } else if (arg == "--period-ms" && i + 1 < argc) {
      options.period = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else if (arg == "--only-at" && i + 1 < argc) {
      options.only_at = settings_named(argv[++i]);
      if (!options.only_at) return usage();
    } else {
      return usage();
    }
  }

  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  ::close(slave);  // the agent's open must find the port free
  kv::test::ScaleEmulator scale(master, options);
  std::cout << name << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "print") scale.press_print();
    if (line.starts_with("frame ")) scale.set_frame(line.substr(6));
  }
  return 0;
}
