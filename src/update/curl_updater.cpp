/*
 * Fetches a release manifest and package over HTTPS with libcurl, checks the package's minisign
 * signature and hands it over for installation. A factory parses the public key and builds the
 * updater, whose check, download and install steps are meant to follow one another. Both transfers
 * go through https_get, which blocks its thread until the transfer ends, and differ in their size
 * and time limits. Failures come back as text, and a shared stop flag can end a running transfer.
 */
#include "update/curl_updater.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "update/handover.h"
#include "update/minisign.h"

namespace kv {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void init_curl_once() {
  // curl_global_init has to come before other libcurl use; call_once makes threads that arrive
  // together wait for the one that runs it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share.
struct Sink {
  std::string body;
  // Largest body accepted, in bytes. body.size() stays at or below it, which on_data relies on
  // when it subtracts.
  std::size_t max = 0;
  // Tells a refusal by on_data apart from other write errors, since libcurl reports both with the
  // same code.
  bool too_large = false;
  // Not owned; null means that the transfer cannot be stopped from outside.
  const std::atomic<bool>* stop = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Compares with the room left, so the sum of the sizes cannot overflow. With max 100 and 90
  // bytes stored, a block of 10 fits and one of 11 ends the transfer.
  if (n > sink.max - sink.body.size()) {
    sink.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& sink = *static_cast<Sink*>(user);
  // Any non-zero result makes libcurl abort the transfer.
  return sink.stop != nullptr && sink.stop->load() ? 1 : 0;
}

class CurlUpdater final : public Updater {
 public:
  CurlUpdater(CurlUpdaterSettings settings, MinisignPublicKey key) : settings_(std::move(settings)), key_(key) {}

  std::expected<std::optional<Release>, std::string> check() override {
    auto manifest = https_get(settings_, settings_.endpoint, TransferKind::Manifest);
    if (!manifest) return std::unexpected(manifest.error());
    return read_manifest(*manifest, settings_.running_version, settings_.platform);
  }

  std::expected<std::string, std::string> download(const Release& release) override {
    auto package = https_get(settings_, release.url, TransferKind::Package);
    if (!package) return std::unexpected(package.error());
    // The signature covers the whole package, so it can be checked only once everything is in
    // memory; on a mismatch the bytes are dropped and the caller gets just the error.
    if (auto ok = verify_minisign(key_, release.signature, *package); !ok) {
      return std::unexpected(fmt::format("{}: {}", release.url, ok.error()));
    }
    return package;
  }

  std::expected<void, std::string> install(const Release& release, std::string_view package) override {
    // Checked again because the package arrives as an argument: install does not depend on the
    // caller having obtained it through download.
    if (auto ok = verify_minisign(key_, release.signature, package); !ok) return std::unexpected(ok.error());
    auto target = running_executable();
    if (!target) return std::unexpected(target.error());
    auto staged = stage_update(*target, package);
    if (!staged) return std::unexpected(staged.error());
    if (auto started = start_finish_helper(*staged, *target); !started) {
      // Without a running helper nothing would use the staged copy, so it is removed before the
      // error is returned.
      discard_staged(*staged);
      return std::unexpected(started.error());
    }
    // Ends the process, so the caller hears back from install only when it fails.
    end_for_update();
  }

  // Never reached on Linux, where install ends the process; kept to the
  // contract: the program again, without arguments.
  void restart() override {
    if (auto self = running_executable()) {
      const std::string path = self->string();
      // execv wants non-const pointers but does not change the strings. It returns only on
      // failure, and then this method simply returns with the program still running.
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(path.c_str(), argv);
    }
  }

 private:
  const CurlUpdaterSettings settings_;
  const MinisignPublicKey key_;
};

// Treats a variable that is set but empty like one that is unset, so an empty override leaves the
// built-in value in force.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

CurlUpdaterSettings curl_updater_settings(const EnvLookup& env, std::string_view endpoint,
                                          std::string_view public_key, std::string_view running_version) {
  CurlUpdaterSettings s;
  s.endpoint = non_empty(env, kEnvUpdateEndpoint).value_or(std::string(endpoint));
  s.public_key = non_empty(env, kEnvUpdatePublicKey).value_or(std::string(public_key));
  if (auto ca = non_empty(env, kEnvUpdateCa)) s.ca_file = *ca;
  s.running_version = std::string(running_version);
  s.platform = std::string(kUpdatePlatform);
  return s;
}

UpdaterFactory curl_updater_factory(CurlUpdaterSettings settings) {
  // The key is parsed when the factory is called, so a malformed one appears as the factory's
  // error and not while the settings are gathered. Each updater gets its own copy of the settings.
  return [settings = std::move(settings)]() -> std::expected<std::shared_ptr<Updater>, std::string> {
    auto key = parse_minisign_public_key(settings.public_key);
    if (!key) return std::unexpected(key.error());
    return std::make_shared<CurlUpdater>(settings, *key);
  };
}

std::expected<std::string, std::string> https_get(const CurlUpdaterSettings& settings, const std::string& url,
                                                  TransferKind kind) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("libcurl no se pudo iniciar");
  CURL* c = curl.get();
  const bool package = kind == TransferKind::Package;
  Sink sink;
  sink.max = package ? settings.max_package_bytes : settings.max_manifest_bytes;
  sink.stop = settings.stop.get();
  // Zeroed so that an untouched buffer can be recognised below, where the general text for the
  // code is used instead.
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed up to five times, and this keeps them on https as well.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
    // Clears the default certificate directory, so that the given file is not merely added to the
    // authorities found there.
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // Keeps libcurl from using signals for timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Statuses of 400 and above become a transfer error, so an error page is not taken for a
  // manifest or package.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(package ? settings.package_timeout.count()
                                             : settings.manifest_timeout.count()));
  if (package) {
    // Ends a package transfer that stays below the minimum speed for the whole slow_package_time,
    // well before a long overall limit might.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.min_package_speed);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.slow_package_time.count()));
  }
  // Refuses early when the server announces a size over the limit; on_data catches bodies whose
  // size was not announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The progress callback, and with it the stop flag, works only while this is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(c);
  // Tested before the general error, since a refusal by on_data would otherwise be reported as a
  // plain write failure.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format("{}: la respuesta pasa de {} bytes", url, sink.max));
  }
  if (rc != CURLE_OK) {
    return std::unexpected(fmt::format("{}: {}", url, error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Catches what FAILONERROR lets through, such as a 304, which completes without an error but
  // brings no usable body.
  if (status < 200 || status > 299) return std::unexpected(fmt::format("{}: respuesta HTTP {}", url, status));
  return std::move(sink.body);
}

}  // namespace kv
