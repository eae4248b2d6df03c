// The updater: how the station reaches its release channel. The update
// check builds one per check, asks it for the offered release, downloads and
// verifies the package, and keeps both with the release; the installation
// later hands the bytes back to the same updater. Every operation blocks its
// thread (the check runs them on the update state's own pool); every error
// is a short text that goes into the log.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/manifest.h"

namespace kv {

class Updater {
 public:
  virtual ~Updater() = default;

  // Asks the channel: the release whose version is above the running one,
  // or nullopt.
  [[nodiscard]] virtual std::expected<std::optional<Release>, std::string> check() = 0;

  // The whole package of the release, its signature verified.
  [[nodiscard]] virtual std::expected<std::string, std::string> download(const Release& release) = 0;

  // Verifies the package again and installs it. The real updater hands over
  // to the new program and ends this process with exit code 0, so it returns
  // only with an error; a fake returns success.
  [[nodiscard]] virtual std::expected<void, std::string> install(const Release& release,
                                                                 std::string_view package) = 0;

  // Starts the program anew; called only after an install that returned
  // without error.
  virtual void restart() = 0;
};

// Builds an updater from its settings; the error is the text for the log.
using UpdaterFactory = std::function<std::expected<std::shared_ptr<Updater>, std::string>()>;

}  // namespace kv
