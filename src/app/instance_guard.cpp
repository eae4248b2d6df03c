#include "app/instance_guard.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShow = "show";
constexpr std::string_view kOk = "ok";
constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr guint kFirstBackOffMs = 50;
constexpr guint kLastBackOffMs = 1000;

std::string errno_text(int err) { return std::strerror(err); }

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating zero must fit as well: with the 108 bytes Linux gives sun_path, a path of 107
  // bytes is the longest accepted.
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// What a launch may pass on as its startup id: printable ASCII that fits.
bool usable_startup_id(std::string_view id) {
  // The sum counts "show", its line break, the id and the closing line break, so an id may have at
  // most kHandOverBytes - 6 bytes. Line breaks fall outside the allowed range, so an id cannot be
  // mistaken for the message's framing.
  return !id.empty() && kShow.size() + 1 + id.size() + 1 <= kHandOverBytes &&
         std::ranges::all_of(id, [](char c) { return c >= 0x20 && c < 0x7f; });
}

// "show\n" then, when there is one, the startup id and "\n".
std::string hand_over_message(std::string_view startup_id) {
  std::string message = std::string(kShow) + "\n";
  // An id that cannot be passed on is left out, and the launch is still handed over without it.
  if (usable_startup_id(startup_id)) message.append(startup_id).append("\n");
  return message;
}

// The startup id of a well-formed message ("" for none), or nullopt.
std::optional<std::string> read_hand_over(std::string_view message) {
  // "show\n" gives an empty id and "show\nabc\n" gives "abc". "show\nabc" is refused for its
  // missing end, and "show\n\n" because an id that is present may not be empty.
  if (!message.starts_with(kShow) || message.size() < kShow.size() + 1 || message[kShow.size()] != '\n') {
    return std::nullopt;
  }
  std::string_view rest = message.substr(kShow.size() + 1);
  if (rest.empty()) return std::string();
  if (!rest.ends_with('\n')) return std::nullopt;
  rest.remove_suffix(1);
  if (!usable_startup_id(rest)) return std::nullopt;
  return std::string(rest);
}

}  // namespace

std::expected<fs::path, std::string> instance_folder(const EnvLookup& env, uid_t uid) {
  fs::path folder;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    folder = fs::path(*runtime) / "kavri-veveruv";
  } else {
    folder = fs::path("/tmp") / ("kavri-veveruv-" + std::to_string(uid));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(folder.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(folder.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700) {
    return std::unexpected(folder.string() + ": not a directory of this user with mode 0700");
  }
  return folder;
}

// The first copy's side: the listening socket's source and the launches
// being read, all on one main context.
struct InstanceGuard::Server {
  // One accepted connection, with its descriptor, the bytes read so far and its two event sources.
  // The sources' callbacks hold its address, so it must not move; a std::list keeps elements in
  // place while others come and go.
  struct Launch {
    Server* server;
    int fd;
    std::string bytes;
    GSource* io = nullptr;
    GSource* timer = nullptr;
  };

  GMainContext* context = nullptr;
  int listen_fd = -1;
  std::function<void(std::string)> on_launch;
  GSource* accepting = nullptr;
  GSource* backing_off = nullptr;
  guint back_off_ms = kFirstBackOffMs;
  std::list<Launch> launches;

  // The callbacks hold pointers to this object and its launches, so every source is destroyed
  // before the memory goes.
  ~Server() {
    stop_accepting();
    if (backing_off != nullptr) {
      g_source_destroy(backing_off);
      g_source_unref(backing_off);
    }
    while (!launches.empty()) drop(launches.begin());
  }

  void start_accepting() {
    // The context takes its own reference when the source is attached. The one kept here lets the
    // source be destroyed later, and is released separately.
    accepting = g_unix_fd_source_new(listen_fd, G_IO_IN);
    g_source_set_callback(accepting, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
                            return static_cast<Server*>(self)->accept_all();
                          }),
                          this, nullptr);
    g_source_attach(accepting, context);
  }

  void stop_accepting() {
    if (accepting == nullptr) return;
    g_source_destroy(accepting);
    g_source_unref(accepting);
    accepting = nullptr;
  }

  // Accepts until no connection is waiting, so one wake-up can serve several launches.
  gboolean accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // One accepted connection shows that the trouble is over, so the next back-off starts
        // short again.
        back_off_ms = kFirstBackOffMs;
        take(fd);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
      // Out of descriptors or memory, or an aborted connection: wait a
      // little (longer each time) rather than spin or stop for good.
      back_off();
      return G_SOURCE_CONTINUE;
    }
  }

  void back_off() {
    stop_accepting();
    backing_off = g_timeout_source_new(back_off_ms);
    back_off_ms = std::min(back_off_ms * 2, kLastBackOffMs);
    g_source_set_callback(
        backing_off,
        +[](gpointer self) -> gboolean {
          auto* s = static_cast<Server*>(self);
          g_source_unref(s->backing_off);
          s->backing_off = nullptr;
          s->start_accepting();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(backing_off, context);
  }

  void take(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
      ::close(fd);
      return;
    }
    launches.push_back(Launch{this, fd, {}});
    Launch& launch = launches.back();
    launch.io = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(launch.io, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                            auto* l = static_cast<Launch*>(data);
                            l->server->read_from(*l);
                            return G_SOURCE_CONTINUE;
                          }),
                          &launch, nullptr);
    g_source_attach(launch.io, context);
    launch.timer = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(kReadLimit).count()));
    g_source_set_callback(
        launch.timer,
        +[](gpointer data) -> gboolean {
          auto* l = static_cast<Launch*>(data);
          l->server->drop(l->server->find(*l));
          return G_SOURCE_CONTINUE;  // already destroyed by drop
        },
        &launch, nullptr);
    g_source_attach(launch.timer, context);
  }

  std::list<Launch>::iterator find(const Launch& launch) {
    return std::ranges::find_if(launches, [&](const Launch& l) { return &l == &launch; });
  }

  // Ends a launch whatever its state. References to it are dangling afterwards, so callers must
  // not touch the launch again.
  void drop(std::list<Launch>::iterator it) {
    for (GSource* source : {it->io, it->timer}) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    ::close(it->fd);
    launches.erase(it);
  }

  // Reads what has arrived and returns to the main loop when there is no more for now. The end of
  // the stream marks a complete message; an overlong or malformed one, or a read error, leaves the
  // loop and drops the launch unanswered.
  void read_from(Launch& launch) {
    char chunk[kHandOverBytes + 1];
    for (;;) {
      const ssize_t n = ::recv(launch.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        launch.bytes.append(chunk, static_cast<std::size_t>(n));
        if (launch.bytes.size() > kHandOverBytes) break;  // too long: dropped
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
      if (n == 0) {
        // The whole message is in.
        if (auto startup_id = read_hand_over(launch.bytes)) {
          (void)::send(launch.fd, kOk.data(), kOk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          drop(find(launch));
          // The callback runs last, with the connection already closed and the id held in a local
          // variable, so it does not depend on the launch's entry.
          on_launch(std::move(*startup_id));
          return;
        }
      }
      break;
    }
    drop(find(launch));
  }
};

std::expected<std::unique_ptr<InstanceGuard>, std::string> InstanceGuard::acquire(const fs::path& folder) {
  std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
  const fs::path lock_path = folder / "instance.lock";
  guard->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard->lock_fd_ < 0) return std::unexpected(lock_path.string() + ": " + errno_text(errno));
  int rc = 0;
  while ((rc = ::flock(guard->lock_fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  guard->socket_path_ = folder / "instance.sock";
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return guard;  // another copy runs
    return std::unexpected(lock_path.string() + ": " + errno_text(errno));
  }

  // The first copy: a socket left by a copy that was killed goes first.
  sockaddr_un addr{};
  if (!fill_address(guard->socket_path_, addr))
    return std::unexpected(guard->socket_path_.string() + ": path too long");
  ::unlink(guard->socket_path_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(guard->socket_path_.string() + ": " + errno_text(err));
  }
  guard->listen_fd_ = fd;
  return guard;
}

InstanceGuard::~InstanceGuard() {
  // The server's sources watch the listening descriptor, so they go before it is closed.
  server_.reset();
  if (listen_fd_ >= 0) {
    // Still holding the lock, so the socket is ours to remove.
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  // The lock goes last: released earlier, it would let a new copy bind its socket just before this
  // one unlinked the path.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Call this on the copy that holds the listening socket. Launches that connected before this call
// wait in the socket's backlog and are accepted once the context runs.
void InstanceGuard::serve(GMainContext* context, std::function<void(std::string)> on_launch) {
  server_ = std::make_unique<Server>();
  server_->context = context;
  server_->listen_fd = listen_fd_;
  server_->on_launch = std::move(on_launch);
  server_->start_accepting();
}

// Blocks the calling thread while it connects and waits. It reports no result, so the caller
// cannot tell a delivered request from a failed one.
void InstanceGuard::hand_over(std::string_view startup_id, HandOverTimes times) const {
  sockaddr_un addr{};
  if (!fill_address(socket_path_, addr)) return;
  using Clock = std::chrono::steady_clock;
  const auto connect_until = Clock::now() + times.connect;
  int fd = -1;
  for (;;) {
    // Each attempt uses a new socket, a blocking one unlike the listener's. The send limit below
    // splits the answer time into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // A first copy whose backlog is full would hold connect() and send().
    timeval limit{.tv_sec = times.answer.count() / 1000, .tv_usec = (times.answer.count() % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    // The first copy holds the lock but may not listen yet.
    if (Clock::now() >= connect_until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string message = hand_over_message(startup_id);
  // Closing the writing half after a full send is what tells the first copy that the message is
  // complete; without it, it would wait until its time limit and drop the launch.
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
    ::shutdown(fd, SHUT_WR);
    const auto answer_until = Clock::now() + times.answer;
    std::string answer;
    char buf[16];
    for (;;) {
      // The time left is worked out again on each round, so interruptions and partial answers do
      // not extend the total wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answer_until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the first copy closed the connection without a further answer, as it does
      // with a message it refuses.
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.size() >= kOk.size()) break;
    }
  }
  ::close(fd);
}

}  // namespace kv
