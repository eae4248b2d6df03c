/*
 * Replaces a program's executable by passing the work from the running process to a staged copy of
 * the new one. The old side finds its own path, stages the package, starts the helper and ends;
 * the new side waits for that end, swaps and execs the target. They share no memory: the target
 * path travels in argv and the old process's identity as an inherited descriptor.
 */
#include "update/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/log.h"

extern char** environ;

namespace kv {

namespace fs = std::filesystem;

namespace {

// The first number after the standard streams, so closing from kPidFd + 1 upwards leaves at most 0
// to 3.
constexpr int kPidFd = 3;

std::string errno_text(int err) { return std::generic_category().message(err); }

// write may accept fewer bytes than asked: with 10 to go and 4 taken, the loop goes on with the
// other 6. On false, errno still holds the failed write's reason.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// execv and _exit both drop buffered output, so this has to run before either.
void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
}

// Waits until the process behind the pidfd has ended.
std::expected<void, std::string> wait_for_old_process(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  while (true) {
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("no se pudo esperar al programa anterior: " + errno_text(errno));
    // poll reports a descriptor that is not open as an event, not as a failure. Without this test,
    // a helper started without descriptor 3 would take that for the old program's end.
    if ((p.revents & POLLNVAL) != 0) return std::unexpected("no se sabe qué programa esperar");
    return {};
  }
}

// Starts `program` without arguments in place of this process.
[[noreturn]] void become(const fs::path& program) {
  flush_logs();
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  log_error(kLogUpdate, "no se pudo iniciar {}: {}", path, errno_text(errno));
  flush_logs();
  ::_exit(1);
}

// For example, /opt/app/.kavri-veveruv-update-Ab12Cd/prog is beside /opt/app/prog. The comparison
// is on path text; symbolic links are not resolved.
bool in_staging_folder_beside(const fs::path& self, const fs::path& target) {
  const fs::path folder = self.parent_path();
  return self.is_absolute() && target.is_absolute() && folder.filename().string().starts_with(kStagingPrefix) &&
         folder.parent_path().lexically_normal() == target.parent_path().lexically_normal();
}

}  // namespace

std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("no se sabe dónde está el programa: " + ec.message());
  // Linux adds this suffix to the link's text once the file has been unlinked, so the path would
  // name no real target.
  if (self.string().ends_with(" (deleted)")) return std::unexpected("el programa ya no está en el disco");
  return self;
}

std::expected<StagedUpdate, std::string> stage_update(const fs::path& target, std::string_view package) {
  std::string folder = (target.parent_path() / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return std::unexpected("no se pudo crear la carpeta de la actualización: " + errno_text(errno));
  }
  StagedUpdate staged{folder, fs::path(folder) / target.filename()};
  const int fd = ::open(staged.executable.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    const int err = errno;
    discard_staged(staged);
    return std::unexpected("no se pudo escribir el programa nuevo: " + errno_text(err));
  }
  // fchmod sets the mode exactly, whatever the umask, and fsync puts the content on disk before a
  // rename can make it the installed program.
  const bool ok = write_all(fd, package) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  const int err = errno;
  // close stands first so that it runs even after a failed write. Linux refuses to execute a file
  // that is open for writing, so the helper could not start before it.
  if (::close(fd) != 0 || !ok) {
    discard_staged(staged);
    return std::unexpected("no se pudo escribir el programa nuevo: " + errno_text(ok ? errno : err));
  }
  return staged;
}

void discard_staged(const StagedUpdate& staged) {
  std::error_code ignored;
  fs::remove(staged.executable, ignored);
  fs::remove(staged.folder, ignored);
}

std::expected<void, std::string> start_finish_helper(const StagedUpdate& staged, const fs::path& target) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (pidfd < 0) return std::unexpected("no se pudo abrir el pidfd: " + errno_text(errno));
  // dup2 onto the same number would keep close-on-exec.
  if (pidfd == kPidFd) {
    const int moved = ::fcntl(pidfd, F_DUPFD_CLOEXEC, kPidFd + 1);
    ::close(pidfd);
    if (moved < 0) return std::unexpected("no se pudo abrir el pidfd: " + errno_text(errno));
    pidfd = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, pidfd, kPidFd);
  // Actions run in the order added. With the pidfd at 9, closing from 4 first would lose it before
  // it was copied to 3.
  posix_spawn_file_actions_addclosefrom_np(&actions, kPidFd + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Blocked and ignored signals survive an exec, so the helper, and the target it becomes, would
  // otherwise inherit this process's choices.
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string program = staged.executable.string();
  const std::string target_text = target.string();
  const std::string flag(kFinishUpdateSwitch);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(flag.c_str()),
                  const_cast<char*>(target_text.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pidfd);
  // posix_spawn returns the error number instead of setting errno. Success means the helper
  // started, not that the swap worked.
  if (rc != 0) return std::unexpected("no se pudo iniciar el programa nuevo: " + errno_text(rc));
  return {};
}

void end_for_update() {
  flush_logs();
  ::_exit(0);
}

std::optional<fs::path> finish_update_target(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != kFinishUpdateSwitch || argv[2][0] == '\0') return std::nullopt;
  return fs::path(argv[2]);
}

std::expected<void, std::string> swap_in_update(const fs::path& self, const fs::path& target) {
  if (!in_staging_folder_beside(self, target)) {
    return std::unexpected("el programa nuevo no está junto a " + target.string());
  }
  if (::rename(self.c_str(), target.c_str()) != 0) {
    return std::unexpected("no se pudo reemplazar " + target.string() + ": " + errno_text(errno));
  }
  // The rename is durable once its folder is.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  std::error_code ignored;
  fs::remove(self.parent_path(), ignored);
  return {};
}

void finish_update(const fs::path& target, const fs::path& marker) {
  // Nothing but the pidfd is ours to keep (a listening socket of the old
  // program would hold its port).
  ::close_range(kPidFd + 1, ~0U, 0);
  // Opened after close_range, which would close the log's descriptor too.
  init_log_file(default_log_dir());
  auto swapped = [&]() -> std::expected<void, std::string> {
    if (auto waited = wait_for_old_process(kPidFd); !waited) return waited;
    auto self = running_executable();
    if (!self) return std::unexpected(self.error());
    auto result = swap_in_update(*self, target);
    // The folder test keeps a program that was not staged from deleting itself when the swap is
    // refused.
    if (!result && in_staging_folder_beside(*self, target)) discard_staged({self->parent_path(), *self});
    return result;
  }();
  ::close(kPidFd);
  if (!swapped) {
    log_error(kLogUpdate, "no se pudo instalar la actualización: {}", swapped.error());
    std::error_code ignored;
    fs::remove(marker, ignored);
  }
  become(target);
}

}  // namespace kv
