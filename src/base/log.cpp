/*
 * Keeps one process-wide registry of named loggers and the sinks they share, guarded by one mutex.
 * A logger copies the sink list when it is made, so a change to the list, for the log file or a
 * capture, must be followed by set_sinks_locked under the same lock. Without that call, existing
 * loggers would go on with the old list while new ones got the new one.
 */
#include "base/log.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/mutex.h"

namespace kv {

namespace {

// Builds a new formatter per call because a sink takes ownership of its own. Times are printed in
// UTC.
spdlog::sink_ptr with_layout(spdlog::sink_ptr sink) {
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(std::string(kLogPattern), spdlog::pattern_time_type::utc));
  return sink;
}

struct Registry {
  Mutex mu;
  std::vector<spdlog::sink_ptr> sinks GUARDED_BY(mu){
      with_layout(std::make_shared<spdlog::sinks::stdout_sink_mt>())};
  // Also stands in sinks while set; kept apart so that it can be found and taken out again.
  spdlog::sink_ptr file GUARDED_BY(mu);
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers GUARDED_BY(mu);

  void set_sinks_locked() REQUIRES(mu) {
    for (auto& [name, lg] : loggers) lg->sinks() = sinks;
  }
};

// Built on first call, so logging works even from another file's static initialisation.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  // lines() does not take the mutex base_sink holds around sink_it_, so the vector has its own
  // lock.
  mutable Mutex lines_mu;
  std::vector<LogLine> lines GUARDED_BY(lines_mu);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    MutexLock lock(lines_mu);
    // The message only views its name and text for the length of this call, so both are copied.
    // The text is kept bare, without the layout.
    lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  MutexLock lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  // Lines below info are dropped before they reach a sink, a LogCapture included.
  lg->set_level(spdlog::level::info);
  // Few lines, and the last ones before a crash are the ones wanted.
  lg->flush_on(spdlog::level::info);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

void init_log_file(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  // spdlog opens the file without O_CLOEXEC; the flag is set as soon as it
  // is open, at start and after each time the full file starts again.
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    if (file != nullptr) ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
  };
  spdlog::sink_ptr file;
  try {
    // No set-aside files: when full, the file starts again empty.
    file = with_layout(std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / kLogFileName).string(),
                                                                              kLogFileBytes, 0, false, handlers));
  } catch (const spdlog::spdlog_ex&) {
    return;
  }
  auto& r = registry();
  MutexLock lock(r.mu);
  // Reached only once the new file is open, so a failure above leaves the earlier sinks in place.
  // A second call replaces the earlier file instead of writing to both.
  if (r.file) std::erase(r.sinks, r.file);
  r.file = file;
  r.sinks.push_back(file);
  r.set_sinks_locked();
}

void end_log_file() {
  auto& r = registry();
  MutexLock lock(r.mu);
  if (!r.file) return;
  std::erase(r.sinks, r.file);
  r.file.reset();
  // The loggers hold the file sink too, so it can be let go only once their lists are replaced.
  r.set_sinks_locked();
}

void flush_log() {
  auto& r = registry();
  MutexLock lock(r.mu);
  for (auto& [name, lg] : r.loggers) lg->flush();
}

std::filesystem::path default_log_dir() {
  // Set but empty counts as unset, here and for HOME; with neither, the path starts at the current
  // folder.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    return std::filesystem::path(state) / "kavri-veveruv/logs";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local/state/kavri-veveruv/logs";
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  auto& r = registry();
  MutexLock lock(r.mu);
  // Joins the other sinks, so lines still reach standard output and the file during a capture.
  r.sinks.push_back(sink_);
  r.set_sinks_locked();
}

LogCapture::~LogCapture() {
  auto& r = registry();
  MutexLock lock(r.mu);
  std::erase(r.sinks, spdlog::sink_ptr(sink_));
  r.set_sinks_locked();
}

std::vector<LogLine> LogCapture::lines() const {
  MutexLock lock(sink_->lines_mu);
  // Returns a copy made under the lock, so lines logged later do not change it.
  return sink_->lines;
}

}  // namespace kv
