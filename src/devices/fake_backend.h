// FakeBackend: a DeviceBackend for tests, scripted from the test and
// thread-safe (one mutex, never held while a test hook runs).
//
//   auto fake = std::make_shared<FakeBackend>();
//   fake->set_printers({{.name = "TM-T20", .is_default = true}});
//   fake->script_sends("net:192.168.1.50:9100",
//                      {std::unexpected(SendError::unconfirmed("…")), {}});
//   … run the code under test …
//   EXPECT_EQ(fake->sent_bytes("net:192.168.1.50:9100").size(), 2);
//
// Defaults: no printers, no ports, no scales, every send succeeds, every
// network probe fails, printer names follow the installed-check rule
// (no '/' or '\\' → installed, else only when listed).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "devices/device_backend.h"

namespace kv {

// The far end of a fake port: what reads return and what was written.
// Shared between the test and the FakeScalePort objects opened over it.
class FakePortScript {
 public:
  // A chunk that one later read returns (split when the buffer is smaller).
  void push_input(std::span<const std::uint8_t> bytes);
  void push_input(std::string_view text);
  // Called with the bytes of every write_all; what it returns becomes input.
  void set_responder(std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> responder);
  // Makes every later write or read fail with the text (nullopt: succeed again).
  void fail_writes(std::optional<std::string> text);
  void fail_reads(std::optional<std::string> text);

  [[nodiscard]] std::vector<std::uint8_t> written() const;
  [[nodiscard]] int clear_count() const;
  [[nodiscard]] bool is_open() const;
  [[nodiscard]] int open_count() const;  // how many times a port was opened over it

 private:
  friend class FakeScalePort;
  friend class FakeBackend;
  mutable Mutex mu_;
  std::vector<std::vector<std::uint8_t>> input_ GUARDED_BY(mu_);  // front first
  std::vector<std::uint8_t> written_ GUARDED_BY(mu_);
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> responder_ GUARDED_BY(mu_);
  std::optional<std::string> write_failure_ GUARDED_BY(mu_);
  std::optional<std::string> read_failure_ GUARDED_BY(mu_);
  int clear_count_ GUARDED_BY(mu_) = 0;
  int open_count_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

// A ScalePort over a script. A read with no input waiting sleeps the timeout
// on the clock it was given (a FakeClock makes it instant) and answers 0
// bytes. Destroying it closes the script's port.
class FakeScalePort final : public ScalePort {
 public:
  FakeScalePort(std::shared_ptr<FakePortScript> script, std::shared_ptr<Clock> clock);
  ~FakeScalePort() override;
  FakeScalePort(const FakeScalePort&) = delete;
  FakeScalePort& operator=(const FakeScalePort&) = delete;

  [[nodiscard]] std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                                     std::chrono::nanoseconds timeout) override;
  void clear_input() override;

 private:
  std::shared_ptr<FakePortScript> script_;
  std::shared_ptr<Clock> clock_;
};

class FakeBackend final : public DeviceBackend {
 public:
  struct Printer {
    std::string name;
    bool is_default = false;
    PrinterProblem problem;  // what printer_status answers
  };
  struct Sent {
    std::string device_id;  // format_device_id of the target
    std::vector<std::uint8_t> bytes;
    std::string document;
  };
  using SendResult = std::expected<void, SendError>;

  // The ports it opens wait on `clock`.
  explicit FakeBackend(std::shared_ptr<Clock> clock = system_clock());

  // --- printers and spooler
  void set_printers(std::vector<Printer> printers);
  void set_printer_problem(std::string_view name, PrinterProblem problem);
  // Overrides the installed check for one name.
  void set_installed(std::string_view name, bool installed);
  void set_spool_jobs(std::string_view printer, std::vector<SpoolJob> jobs);
  void set_spool_jobs_failure(std::string_view printer, std::optional<std::string> text);
  // Makes the deletion of one job fail ("Windows no dejó borrar el trabajo {}.").
  void refuse_delete(std::string_view printer, std::uint32_t job_id);
  [[nodiscard]] std::vector<std::pair<std::string, std::uint32_t>> deleted_jobs() const;

  // --- sends
  // Results for the next sends to this id, one per call, in order; after
  // them the default result for the id (success unless set).
  void script_sends(std::string_view device_id, std::vector<SendResult> results);
  void set_default_send_result(std::string_view device_id, SendResult result);
  // Called after a send is recorded, before it answers, without the lock.
  void set_send_hook(std::function<void(const Sent&)> hook);
  [[nodiscard]] std::vector<Sent> sends() const;
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> sent_bytes(std::string_view device_id) const;

  // --- probes
  void set_network_probe(Ipv4Address address, std::uint16_t port, bool reachable);
  // Overrides probe_com_port for one name (default: whether it would open).
  void set_com_probe(std::string_view port_name, bool ok);
  [[nodiscard]] int network_probe_count() const;

  // --- serial ports and HID scales
  void set_serial_ports(std::vector<ComPortInfo> ports);
  // A port that open_serial_port opens; a second open while one is open fails.
  void add_serial_port(std::string_view port_name, std::shared_ptr<FakePortScript> script);
  void set_serial_open_failure(std::string_view port_name, std::optional<std::string> reason);
  // The settings of the opens so far, in order.
  [[nodiscard]] std::vector<std::pair<std::string, SerialSettings>> serial_opens() const;
  void set_hid_scales(std::vector<HidScaleInfo> scales);
  // A scale that open_hid_scale opens (first match of vid, pid and serial).
  void add_hid_scale(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial,
                     std::shared_ptr<FakePortScript> script);

  [[nodiscard]] int printer_settings_opened() const;

  // Called at the start of list_printers, list_spool_jobs and
  // list_serial_ports, without the lock: a test can hold listings there.
  void set_listing_hook(std::function<void()> hook);

  // --- DeviceBackend
  [[nodiscard]] std::vector<InstalledPrinter> list_printers() override;
  [[nodiscard]] PrinterProblem printer_status(std::string_view name) override;
  [[nodiscard]] std::expected<std::vector<SpoolJob>, std::string> list_spool_jobs(std::string_view name) override;
  [[nodiscard]] std::expected<void, std::string> delete_spool_job(std::string_view name,
                                                                  std::uint32_t job_id) override;
  [[nodiscard]] std::vector<ComPortInfo> list_serial_ports() override;
  [[nodiscard]] std::expected<std::unique_ptr<ScalePort>, std::string> open_serial_port(
      std::string_view port_name, const SerialSettings& settings) override;
  [[nodiscard]] std::vector<HidScaleInfo> list_hid_scales() override;
  [[nodiscard]] std::expected<std::unique_ptr<ScalePort>, std::string> open_hid_scale(
      std::uint16_t vendor_id, std::uint16_t product_id, std::optional<std::string_view> serial) override;
  [[nodiscard]] bool is_printer_installed(std::string_view name) override;
  [[nodiscard]] std::expected<void, SendError> send_raw(const DeviceId& device,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::string_view document) override;
  [[nodiscard]] bool probe_network_printer(Ipv4Address address, std::uint16_t port) override;
  [[nodiscard]] bool probe_com_port(std::string_view port_name) override;
  void open_printer_settings() override;

 private:
  struct HidEntry {
    std::uint16_t vid, pid;
    std::optional<std::string> serial;
    std::shared_ptr<FakePortScript> script;
  };
  [[nodiscard]] std::expected<std::unique_ptr<ScalePort>, std::string> open_serial_locked(
      std::string_view port_name, const SerialSettings& settings) REQUIRES(mu_);
  [[nodiscard]] bool is_installed_locked(std::string_view name) const REQUIRES(mu_);
  void run_listing_hook() EXCLUDES(mu_);

  const std::shared_ptr<Clock> clock_;
  mutable Mutex mu_;
  std::vector<Printer> printers_ GUARDED_BY(mu_);
  std::map<std::string, bool, std::less<>> installed_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<SpoolJob>, std::less<>> spool_jobs_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> spool_failures_ GUARDED_BY(mu_);
  std::set<std::pair<std::string, std::uint32_t>> refused_deletes_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::uint32_t>> deleted_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<SendResult>, std::less<>> send_scripts_ GUARDED_BY(mu_);
  std::map<std::string, SendResult, std::less<>> send_defaults_ GUARDED_BY(mu_);
  std::function<void(const Sent&)> send_hook_ GUARDED_BY(mu_);
  std::vector<Sent> sends_ GUARDED_BY(mu_);
  std::map<std::pair<std::uint32_t, std::uint16_t>, bool> network_probes_ GUARDED_BY(mu_);
  int network_probe_count_ GUARDED_BY(mu_) = 0;
  std::map<std::string, bool, std::less<>> com_probes_ GUARDED_BY(mu_);
  std::vector<ComPortInfo> serial_ports_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<FakePortScript>, std::less<>> serial_scripts_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> serial_failures_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, SerialSettings>> serial_opens_ GUARDED_BY(mu_);
  std::vector<HidScaleInfo> hid_scales_ GUARDED_BY(mu_);
  std::vector<HidEntry> hid_entries_ GUARDED_BY(mu_);
  int settings_opened_ GUARDED_BY(mu_) = 0;
  std::function<void()> listing_hook_ GUARDED_BY(mu_);
};

}  // namespace kv
