/*
 * Opens the API's loopback listener and, independently of that, names the program that occupies a
 * port. Binding walks the list and keeps the first acceptor that passes every step. The owner
 * lookup is a chain through the proc file system, from port to socket inode, from inode to process
 * directory and from there to the executable's name; the first link that gives nothing ends it.
 */
#include "server/ports.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.h"

namespace kv {

namespace {

using tcp = asio::ip::tcp;

// Each step runs only if `ec` is still clear, so the first failure skips the rest. The order
// matters: the address reuse option has to be set before bind to have an effect on it.
std::optional<tcp::acceptor> listen_on(asio::io_context& io, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return std::nullopt;  // the acceptor closes with it
  return acceptor;
}

std::optional<std::string> read_link(const std::filesystem::path& p) {
  char buf[4096];
  const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
  // readlink cuts a long target short without an error and adds no terminator. A result that fills
  // the buffer may be cut, so it counts as a failure; the longest target accepted is 4095 bytes.
  if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The inode of the first row of a /proc/net/tcp{,6} table whose local port
// is `port`: 0 when that row has none, nullopt when no row has the port.
std::optional<std::uint64_t> first_row_inode(const std::filesystem::path& table, std::uint16_t port) {
  std::ifstream in(table);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    // The local column is address:port, both in hexadecimal. In "0100007F:1F90" the part after the
    // colon is 1F90, which is port 8080.
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned row_port = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    if (auto [end, ec] = std::from_chars(first, last, row_port, 16); ec != std::errc() || end != last) continue;
    if (row_port != port) continue;
    std::uint64_t value = 0;
    const char* ifirst = inode.data();
    const char* ilast = inode.data() + inode.size();
    // The inode, unlike the port, is decimal. One that does not parse gives 0 rather than nullopt,
    // which also keeps find_port_owner from going on to the tcp6 table.
    if (auto [end, ec] = std::from_chars(ifirst, ilast, value); ec != std::errc() || end != ilast) return 0;
    return value;
  }
  return std::nullopt;
}

bool is_pid(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The process that has the socket open.
std::optional<std::filesystem::path> process_with_socket(const std::filesystem::path& proc, std::uint64_t inode) {
  // The text the kernel gives as the target of a socket's descriptor link, for example
  // "socket:[48213]" for inode 48213.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_pid(it->path().filename().string())) continue;
    // Kept apart from `ec`: a process that has just ended, or whose descriptors this user may not
    // list, is skipped and the outer scan goes on.
    std::error_code fd_ec;
    for (std::filesystem::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      // A link that cannot be read is an empty optional, which never equals `wanted`, so it is
      // passed over.
      if (read_link(fd->path()) == wanted) return it->path();
    }
  }
  return std::nullopt;
}

// Invalid UTF-8 becomes U+FFFD, a sequence at a time.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t at = i;
    if (const auto c = next_code_point(bytes, i)) {
      append_utf8(out, *c);
    } else {
      append_utf8(out, U'\uFFFD');
      i = at + 1;
    }
  }
  return out;
}

}  // namespace

std::optional<BoundPort> bind_local_port(asio::io_context& io, std::span<const std::uint16_t> ports) {
  for (const std::uint16_t port : ports) {
    auto listener = listen_on(io, port);
    if (!listener) continue;
    boost::system::error_code ec;
    // Asked of the socket rather than copied from the list, since port 0 is only resolved by the
    // bind. If this fails, the listener closes at the end of the iteration and the next port is
    // tried.
    const auto bound = listener->local_endpoint(ec);
    if (ec) continue;
    return BoundPort{std::move(*listener), bound.port()};
  }
  return std::nullopt;
}

std::optional<std::string> find_port_owner(std::uint16_t port, const std::filesystem::path& proc) {
  std::optional<std::uint64_t> inode = first_row_inode(proc / "net/tcp", port);
  if (!inode) inode = first_row_inode(proc / "net/tcp6", port);
  if (!inode || *inode == 0) return std::nullopt;
  const auto process = process_with_socket(proc, *inode);
  if (!process) return std::nullopt;
  auto exe = read_link(*process / "exe");
  if (!exe) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this suffix once the running executable's file is gone, as after an update.
  // "/opt/app/station (deleted)" ends up as "station".
  if (exe->ends_with(kDeleted)) exe->resize(exe->size() - kDeleted.size());
  const std::size_t slash = exe->rfind('/');
  return lossy_utf8(slash == std::string::npos ? std::string_view(*exe)
                                               : std::string_view(*exe).substr(slash + 1));
}

}  // namespace kv
