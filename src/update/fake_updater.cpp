#include "update/fake_updater.h"

namespace kv {

class FakeChannel::Fake final : public Updater {
 public:
  explicit Fake(std::shared_ptr<FakeChannel> channel) : channel_(std::move(channel)) {}

  std::expected<std::optional<Release>, std::string> check() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(channel_->mu_);
      ++channel_->checks_;
      hook = channel_->during_check_;
    }
    if (hook) hook();
    std::lock_guard lock(channel_->mu_);
    if (channel_->check_error_) return std::unexpected(*channel_->check_error_);
    return channel_->offered_;
  }

  std::expected<std::string, std::string> download(const Release&) override {
    std::lock_guard lock(channel_->mu_);
    ++channel_->downloads_;
    if (channel_->download_error_) return std::unexpected(*channel_->download_error_);
    return channel_->package_;
  }

  std::expected<void, std::string> install(const Release&, std::string_view package) override {
    std::lock_guard lock(channel_->mu_);
    ++channel_->installs_;
    channel_->installed_ = std::string(package);
    if (channel_->install_error_) return std::unexpected(*channel_->install_error_);
    return {};
  }

  void restart() override {
    std::lock_guard lock(channel_->mu_);
    ++channel_->restarts_;
  }

 private:
  std::shared_ptr<FakeChannel> channel_;
};

void FakeChannel::offer(std::optional<Release> release, std::string package) {
  std::lock_guard lock(mu_);
  offered_ = std::move(release);
  package_ = std::move(package);
}
void FakeChannel::fail_build(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  build_error_ = std::move(error);
}
void FakeChannel::fail_check(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  check_error_ = std::move(error);
}
void FakeChannel::fail_download(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  download_error_ = std::move(error);
}
void FakeChannel::fail_install(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  install_error_ = std::move(error);
}
void FakeChannel::during_check(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  during_check_ = std::move(hook);
}

int FakeChannel::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}
int FakeChannel::checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}
int FakeChannel::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}
int FakeChannel::installs() const {
  std::lock_guard lock(mu_);
  return installs_;
}
int FakeChannel::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}
std::string FakeChannel::installed_package() const {
  std::lock_guard lock(mu_);
  return installed_;
}

UpdaterFactory FakeChannel::factory() {
  return [channel = shared_from_this()]() -> std::expected<std::shared_ptr<Updater>, std::string> {
    std::lock_guard lock(channel->mu_);
    ++channel->builds_;
    if (channel->build_error_) return std::unexpected(*channel->build_error_);
    return std::make_shared<Fake>(channel);
  };
}

}  // namespace kv
