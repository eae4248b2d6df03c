// Serial scales for tests: a thread on the master side of a pseudo-terminal
// that answers as a scale of each protocol does, while the agent opens the
// slave through a COM override.
//
//   test::Pty pty;
//   test::ScaleEmulator scale(pty.master(), {.protocol = ScaleProtocol::Toledo8217, .frame = "01.234"});
//   options.com_port_paths = {{"COM3", pty.path()}};
//
// What each protocol does with `frame` (the text without framing bytes):
//   toledo8217  answers "W" with STX frame CR
//   casPd2      answers ENQ with ACK (unless `acknowledges` is false) and
//               DC1 with STX frame ETX
//   continuous  sends frame CR LF every `period` by itself (nonstop at 0)
//   commandP    answers "P" with frame CR LF
//   printKey    sends frame CR LF once per press_print()
// With `only_at` set, the scale speaks only while the port has those
// settings (baud rate, parity and stop bits: a pseudo-terminal keeps no data
// bits); otherwise a talking scale sends bytes that never form a readable
// line (as at a wrong baud rate) and an asked one stays silent. Output that
// the port does not take is dropped, as on a real line. The master stays the
// caller's. The emulator needs no slave descriptor (the port's settings are
// read through the master), so a program that runs it can close its own and
// leave the port free for the agent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "devices/device_backend.h"

namespace kv::test {

class ScaleEmulator {
 public:
  struct Options {
    ScaleProtocol protocol = ScaleProtocol::Toledo8217;
    std::string frame;
    std::optional<SerialSettings> only_at;
    std::chrono::milliseconds period{50};
    bool acknowledges = true;
  };

  ScaleEmulator(int master_fd, Options options);
  ~ScaleEmulator();  // stops the thread
  ScaleEmulator(const ScaleEmulator&) = delete;
  ScaleEmulator& operator=(const ScaleEmulator&) = delete;

  // What later answers and lines carry.
  void set_frame(std::string frame);
  // The PRINT key: a printKey scale sends one line.
  void press_print();
  // Every byte the agent sent to the scale so far.
  [[nodiscard]] std::vector<std::uint8_t> received() const;
  // Whether the port currently has the settings (ignoring `only_at`).
  [[nodiscard]] bool port_set_to(const SerialSettings& settings) const;

 private:
  void run();
  void answer(std::uint8_t byte);
  void speak();  // a line of a talking scale
  void send(const std::string& bytes);
  [[nodiscard]] bool settings_match() const;
  [[nodiscard]] std::string frame() const;

  const int master_;
  const Options options_;
  mutable std::mutex mu_;
  std::string frame_;                   // guarded by mu_
  std::vector<std::uint8_t> received_;  // guarded by mu_
  std::atomic<int> presses_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kv::test
