#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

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
  int release_close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes, int& err) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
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
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
}

std::string atomic_temp_name(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "archivo";
  return "." + name + "." + uuid_hex(new_uuid_v4()) + ".tmp";
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  const fs::path temp = folder / atomic_temp_name(target);
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  };

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  int err = 0;
  if (!write_all(fd.get(), bytes, err)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.release_close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

  // The rename lives in the folder's entry table; flush it so that the new
  // file survives a power cut. A folder that cannot be flushed does not undo
  // a rename that has happened.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<std::string, ReadError> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return std::unexpected(ReadError{err == ENOENT, errno_text(err)});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{false, errno_text(errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kv
