/*
 * Finds the data folder and does the disk work: replaces files whole, reads a regular file up to a
 * cap and lists folders. Both writers follow one path: create the folder, write a temporary file
 * beside the target, fsync, close, rename, then flush the folder. The fsync must come before the
 * rename, or a power cut could leave the target's name on content that never reached the disk. The
 * batch writer runs the same path in passes over arrays indexed like its input. Failures come back
 * as values with a text.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/random.h"

namespace kv {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and hands back the result, which the destructor would drop. fd_ becomes -1 even
  // when close fails, so the destructor cannot close a number that may by then belong to another
  // open file.
  int release_close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Loops because write may take fewer bytes than asked: if 6 of 10 are taken, p moves on by 6 and
// left becomes 4. err is set only when the answer is false; empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes, int& err) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal came before any byte was taken, so the same range is tried again.
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path veveruv_data_dir_from(const EnvLookup& env) {
  if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) {
    return fs::path(*appdata) / "Kavri Veveruv";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".local/share/Kavri Veveruv";
  }
  return fs::path("Kavri Veveruv");
}

fs::path veveruv_data_dir() {
  return veveruv_data_dir_from([](const char* name) -> std::optional<std::string> {
    // A variable that is set but empty arrives as an empty string, which veveruv_data_dir_from
    // treats like an unset one.
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
}

std::string atomic_temp_name(const fs::path& target) {
  std::string name = target.filename().string();
  // A path ending in a slash has no file name. The fixed name only labels the temporary file; the
  // rename still goes to the real target.
  if (name.empty() || !is_valid_utf8(name)) name = "archivo";
  // The fresh UUID keeps two writers of one target from sharing a temporary file.
  return "." + name + "." + uuid_hex(new_uuid_v4()) + ".tmp";
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes) {
  // A bare name such as "a.json" has an empty parent path, which can be neither created nor
  // opened, so "." is used.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  // Being in the target's own folder keeps the rename within one file system, where it can replace
  // the target in one step.
  const fs::path temp = folder / atomic_temp_name(target);
  // Takes the error by value, so the unlink cannot overwrite the errno being reported.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  };

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  int err = 0;
  if (!write_all(fd.get(), bytes, err)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Closed by hand because some file systems report a failed write only here, while the target is
  // still untouched.
  if (fd.release_close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

  // The rename lives in the folder's entry table; flush it so that the new
  // file survives a power cut. A folder that cannot be flushed does not undo
  // a rename that has happened.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::vector<std::expected<void, std::string>> write_files_atomic(std::span<const FileWrite> files) {
  std::vector<std::expected<void, std::string>> results(files.size());
  std::vector<fs::path> temps(files.size());
  // A descriptor of -1 marks a file that has failed or is already closed; the later passes skip
  // it.
  std::vector<int> fds(files.size(), -1);
  auto fail = [&](std::size_t i, int err) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
    ::unlink(temps[i].c_str());
    results[i] = std::unexpected(errno_text(err));
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path folder = files[i].target.has_parent_path() ? files[i].target.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      results[i] = std::unexpected(ec.message());
      continue;
    }
    temps[i] = folder / atomic_temp_name(files[i].target);
    fds[i] = ::open(temps[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fds[i] < 0) {
      results[i] = std::unexpected(errno_text(errno));
      continue;
    }
    int err = 0;
    if (!write_all(fds[i], files[i].bytes, err)) fail(i, err);
  }
  // The flushes at once: the file system commits concurrent ones together.
  std::vector<int> flush_errors(files.size(), 0);
  {
    // Worker w takes every workers-th file: with 20 files and 16 workers, worker 3 flushes 3 and
    // 19, worker 4 only 4. No index belongs to two workers, so flush_errors needs no lock. With no
    // files there are no threads.
    const std::size_t workers = std::min<std::size_t>(files.size(), 16);
    // Each jthread joins when this block ends, so the renames below start after the last flush and
    // see its error.
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t i = w; i < files.size(); i += workers) {
          if (fds[i] >= 0 && ::fsync(fds[i]) != 0) flush_errors[i] = errno;
        }
      });
    }
  }
  std::vector<fs::path> folders;
  // Renames go in input order, so if two entries name the same target, the later successful one is
  // what remains.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (fds[i] < 0) continue;
    if (flush_errors[i] != 0) {
      fail(i, flush_errors[i]);
      continue;
    }
    const int closed = ::close(fds[i]);
    // Cleared before the result is checked, so that fail does not close the descriptor a second
    // time.
    fds[i] = -1;
    if (closed != 0) {
      fail(i, errno);
      continue;
    }
    if (::rename(temps[i].c_str(), files[i].target.c_str()) != 0) {
      fail(i, errno);
      continue;
    }
    const fs::path folder = temps[i].parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  // As in write_file_atomic: a folder that cannot be flushed does not undo
  // the renames.
  for (const fs::path& folder : folders) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  }
  return results;
}

std::expected<std::string, ReadError> read_whole_file(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO does not wait for a writer; a regular file
  // reads the same either way.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return std::unexpected(ReadError{err == ENOENT, errno_text(err)});
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file being read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{false, errno_text(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{false, "no es un archivo común"});
  auto too_large = [&] { return std::unexpected(ReadError{false, fmt::format("pasa de {} bytes", max_bytes)}); };
  // Refuses before the reserve below, so an oversized file costs no memory.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{false, errno_text(errno)});
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the cap as well.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return too_large();
    // out never grows past max_bytes, so the subtraction above cannot wrap: with a cap of 100 and
    // 90 bytes held, a read of 10 is kept and one of 11 refused.
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::vector<FolderEntry>, std::string> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(errno_text(errno));
  // A failing read leaves the position where it was; a few more tries get
  // past an error that does not last, without spinning on one that does.
  constexpr int kMaxErrorsInARow = 8;
  std::vector<FolderEntry> out;
  int errors_in_a_row = 0;
  for (;;) {
    // readdir gives null both at the end and on an error, and leaves errno alone at the end; only
    // a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno == 0) break;
      out.emplace_back(std::unexpected(errno_text(errno)));
      // The eighth error in a row is still recorded before the listing stops; an entry read in
      // between starts the count again.
      if (++errors_in_a_row == kMaxErrorsInARow) break;
      continue;
    }
    errors_in_a_row = 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(folder / name);
  }
  ::closedir(dir);
  return out;
}

}  // namespace kv
