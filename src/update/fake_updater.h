// An updater for tests and the UI's test host: a release channel in memory.
// The test sets what the channel offers and what fails, and reads back what
// the station asked of it. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "update/updater.h"

namespace kv {

// Made with std::make_shared: the updaters it builds share it.
class FakeChannel : public std::enable_shared_from_this<FakeChannel> {
 public:
  // What a check finds and what a download gives.
  void offer(std::optional<Release> release, std::string package = "paquete");
  // A text makes that step fail with it; nullopt makes it succeed again.
  void fail_build(std::optional<std::string> error);
  void fail_check(std::optional<std::string> error);
  void fail_download(std::optional<std::string> error);
  void fail_install(std::optional<std::string> error);
  // Runs inside every check, on the check's thread (to block it, or to move
  // a fake clock).
  void during_check(std::function<void()> hook);

  [[nodiscard]] int builds() const;
  [[nodiscard]] int checks() const;
  [[nodiscard]] int downloads() const;
  [[nodiscard]] int installs() const;
  [[nodiscard]] int restarts() const;
  // The package bytes of the last install.
  [[nodiscard]] std::string installed_package() const;

  [[nodiscard]] UpdaterFactory factory();

 private:
  class Fake;
  mutable Mutex mu_;
  std::optional<Release> offered_ GUARDED_BY(mu_);
  std::string package_ GUARDED_BY(mu_);
  std::optional<std::string> build_error_ GUARDED_BY(mu_);
  std::optional<std::string> check_error_ GUARDED_BY(mu_);
  std::optional<std::string> download_error_ GUARDED_BY(mu_);
  std::optional<std::string> install_error_ GUARDED_BY(mu_);
  std::function<void()> during_check_ GUARDED_BY(mu_);
  int builds_ GUARDED_BY(mu_) = 0;
  int checks_ GUARDED_BY(mu_) = 0;
  int downloads_ GUARDED_BY(mu_) = 0;
  int installs_ GUARDED_BY(mu_) = 0;
  int restarts_ GUARDED_BY(mu_) = 0;
  std::string installed_ GUARDED_BY(mu_);
};

}  // namespace kv
