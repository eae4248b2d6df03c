/*
 * Simulates the update channel in memory, with no network or files. A test scripts outcomes on a
 * FakeChannel and reads back counters, while the Fake updaters built by its factory consult that
 * same channel under its mutex. Because the state lives in the channel, a change made between two
 * calls also affects updaters that already exist.
 */
#include "update/fake_updater.h"

namespace kv {

class FakeChannel::Fake final : public Updater {
 public:
  explicit Fake(std::shared_ptr<FakeChannel> channel) : channel_(std::move(channel)) {}

  std::expected<std::optional<Release>, std::string> check() override {
    std::function<void()> hook;
    {
      MutexLock lock(channel_->mu_);
      ++channel_->checks_;
      hook = channel_->during_check_;
    }
    // Runs on a copy with the mutex released, so the hook may itself call the channel's methods,
    // which take that mutex.
    if (hook) hook();
    // The outcome is read only after the hook, so an offer or error that the hook sets decides
    // this very check.
    MutexLock lock(channel_->mu_);
    if (channel_->check_error_) return std::unexpected(*channel_->check_error_);
    return channel_->offered_;
  }

  std::expected<std::string, std::string> download(const Release&) override {
    MutexLock lock(channel_->mu_);
    ++channel_->downloads_;
    if (channel_->download_error_) return std::unexpected(*channel_->download_error_);
    return channel_->package_;
  }

  std::expected<void, std::string> install(const Release&, std::string_view package) override {
    MutexLock lock(channel_->mu_);
    ++channel_->installs_;
    // Recorded before the scripted error is looked at, so installed_package() shows the bytes even
    // when the install fails.
    channel_->installed_ = std::string(package);
    if (channel_->install_error_) return std::unexpected(*channel_->install_error_);
    return {};
  }

  void restart() override {
    MutexLock lock(channel_->mu_);
    ++channel_->restarts_;
  }

 private:
  // Shared ownership keeps the channel alive for as long as an updater uses it.
  std::shared_ptr<FakeChannel> channel_;
};

void FakeChannel::offer(std::optional<Release> release, std::string package) {
  MutexLock lock(mu_);
  offered_ = std::move(release);
  package_ = std::move(package);
}
// An error stays in force for later calls until replaced; nullopt clears it. The other fail_
// methods work alike.
void FakeChannel::fail_build(std::optional<std::string> error) {
  MutexLock lock(mu_);
  build_error_ = std::move(error);
}
void FakeChannel::fail_check(std::optional<std::string> error) {
  MutexLock lock(mu_);
  check_error_ = std::move(error);
}
void FakeChannel::fail_download(std::optional<std::string> error) {
  MutexLock lock(mu_);
  download_error_ = std::move(error);
}
void FakeChannel::fail_install(std::optional<std::string> error) {
  MutexLock lock(mu_);
  install_error_ = std::move(error);
}
void FakeChannel::during_check(std::function<void()> hook) {
  MutexLock lock(mu_);
  during_check_ = std::move(hook);
}

int FakeChannel::builds() const {
  MutexLock lock(mu_);
  return builds_;
}
int FakeChannel::checks() const {
  MutexLock lock(mu_);
  return checks_;
}
int FakeChannel::downloads() const {
  MutexLock lock(mu_);
  return downloads_;
}
int FakeChannel::installs() const {
  MutexLock lock(mu_);
  return installs_;
}
int FakeChannel::restarts() const {
  MutexLock lock(mu_);
  return restarts_;
}
std::string FakeChannel::installed_package() const {
  MutexLock lock(mu_);
  return installed_;
}

UpdaterFactory FakeChannel::factory() {
  // shared_from_this requires that a shared_ptr already owns the channel; otherwise it throws
  // std::bad_weak_ptr.
  return [channel = shared_from_this()]() -> std::expected<std::shared_ptr<Updater>, std::string> {
    MutexLock lock(channel->mu_);
    // Counts attempts, so builds that fail with the scripted error are included.
    ++channel->builds_;
    if (channel->build_error_) return std::unexpected(*channel->build_error_);
    return std::make_shared<Fake>(channel);
  };
}

}  // namespace kv
